#include "text_chars.h"

int utf8_char(const unsigned char* IN_bytes, std::size_t IN_len, std::uint32_t* IN_value)
{
    const unsigned char lead = IN_bytes[0];
    if (lead < 0x80) {
        *IN_value = lead;
        return 1;
    }
    std::size_t len;
    std::uint32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        value = lead & 0x07u;
    } else {
        return -1; // a continuation byte, or a lead that only overlong or too large values have
    }
    if (len > IN_len)
        return -1;
    for (std::size_t i = 1; i < len; ++i) {
        if ((IN_bytes[i] & 0xC0u) != 0x80u)
            return -1;
        value = value << 6 | (IN_bytes[i] & 0x3Fu);
    }
    // Only the shortest form of a value counts: any other would show the
    // same character for other bytes.
    static const std::uint32_t k_least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < k_least[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return -1;
    *IN_value = value;
    return static_cast<int>(len);
}

int char_is_control(std::uint32_t IN_value)
{
    return IN_value < 0x20 || (IN_value >= 0x7F && IN_value <= 0x9F) ? 1 : 0;
}
