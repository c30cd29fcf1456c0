#include "report.h"

#include <cstdint>

#include "platform.h"
#include "text_chars.h"

namespace {

bool g_terminal = false;

void add_escape(std::string* IN_line, unsigned char IN_byte)
{
    static const char k_hex[] = "0123456789abcdef";
    IN_line->push_back('\\');
    switch (IN_byte) {
    case '\a':
        IN_line->push_back('a');
        break;
    case '\b':
        IN_line->push_back('b');
        break;
    case '\t':
        IN_line->push_back('t');
        break;
    case '\n':
        IN_line->push_back('n');
        break;
    case '\v':
        IN_line->push_back('v');
        break;
    case '\f':
        IN_line->push_back('f');
        break;
    case '\r':
        IN_line->push_back('r');
        break;
    default:
        IN_line->push_back('x');
        IN_line->push_back(k_hex[IN_byte >> 4]);
        IN_line->push_back(k_hex[IN_byte & 0xF]);
    }
}

} // namespace

void report_start()
{
    g_terminal = output_setup() == 1;
}

void report_add_name(std::string* IN_line, const char* IN_name)
{
    if (!g_terminal) {
        IN_line->append(IN_name);
        return;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(IN_name);
    std::size_t left = 0;
    while (bytes[left] != '\0')
        ++left;
    while (left > 0) {
        std::uint32_t value;
        int len = utf8_char(bytes, left, &value);
        // A byte that begins no character is shown as it is unless a terminal
        // reading bytes one by one takes it for a C1 control (0x9B is CSI).
        if (len < 0) {
            len = 1;
            value = bytes[0];
        }
        // A bidirectional control would reorder the rest of the line.
        const bool escaped = char_is_control(value) == 1 || char_reorders(value) == 1;
        for (int i = 0; i < len; ++i) {
            if (escaped)
                add_escape(IN_line, bytes[i]);
            else
                IN_line->push_back(static_cast<char>(bytes[i]));
        }
        bytes += len;
        left -= static_cast<std::size_t>(len);
    }
}

void report_write(const std::string& IN_line)
{
    output_write(IN_line.data(), IN_line.size());
}
