/*
 * Works out by brute force what a patched file must hold and compares it with what patch_file
 * really leaves. check_fuzz_input splits the input, marks the fields with literal_fields and
 * replaces them in a copy in memory. The same content goes through the file at IN_path, with the
 * patcher's settings passed in its globals, and is read back.
 */
#include "literal_check.h"

#include <cstdio>
#include <cstring>

#include "file_patcher.h"

namespace {

// Written out here rather than taken from the tool, so that a wrong constant
// there cannot hide.
const unsigned char k_volume_bytes[16] = {'o', 'V', 'u', 'l', 'e', 'm', 0, '3'};
// PIANO with the two bytes of each pair swapped: P I, A N, O 0 becomes I P, N A, 0 O. The bytes
// not listed are zero.
const unsigned char k_old[16] = {'I', 'P', 'N', 'A', 0, 'O'};
const unsigned char k_new[16] = {'R', 'G', 'N', 'A', 0, 'D'};

int write_file(const char* IN_path, const std::string& IN_bytes)
{
    std::FILE* f = std::fopen(IN_path, "wb");
    if (f == nullptr)
        return -1;
    const bool written = std::fwrite(IN_bytes.data(), 1, IN_bytes.size(), f) == IN_bytes.size();
    // The close comes first so that it happens after a failed write too; it can also fail itself
    // when buffered bytes cannot be written.
    return std::fclose(f) == 0 && written ? 0 : -1;
}

int read_file(const char* IN_path, std::string* IN_out)
{
    std::FILE* f = std::fopen(IN_path, "rb");
    if (f == nullptr)
        return -1;
    IN_out->clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        IN_out->append(buf, n);
    // Taken before fclose, after which the stream may no longer be asked.
    const bool failed = std::ferror(f) != 0;
    return std::fclose(f) == 0 && !failed ? 0 : -1;
}

} // namespace

std::vector<std::size_t> literal_fields(const unsigned char* IN_bytes, std::size_t IN_size, int IN_all,
                                        const unsigned char* IN_old)
{
    std::vector<std::size_t> found;
    // Content under 32 bytes gives no field; exactly 32 bytes gives the single position 16.
    for (std::size_t zz = 16; zz + 16 <= IN_size; ++zz)
        if (std::memcmp(IN_bytes + zz - 16, k_volume_bytes, 16) == 0 &&
            (IN_all == 1 || std::memcmp(IN_bytes + zz, IN_old, 16) == 0))
            found.push_back(zz);
    return found;
}

int check_fuzz_input(const std::uint8_t* IN_data, std::size_t IN_size, const char* IN_path,
                     std::string* IN_why)
{
    if (IN_size < 3)
        return 0;
    const int all = (IN_data[0] & 1) != 0 ? 1 : 0;
    // From 1 to 4096, never 0: bytes 0x0F 0xFF give 4096, and 0x10 0x00 wraps round to 1.
    const std::size_t chunk = 1 + ((std::size_t{IN_data[1]} << 8 | IN_data[2]) % 4096);
    const std::string before(reinterpret_cast<const char*>(IN_data) + 3, IN_size - 3);

    const std::vector<std::size_t> fields =
        literal_fields(reinterpret_cast<const unsigned char*>(before.data()), before.size(), all, k_old);
    std::string expected = before;
    for (std::size_t zz : fields)
        expected.replace(zz, 16, reinterpret_cast<const char*>(k_new), 16);

    if (write_file(IN_path, before) != 0) {
        *IN_why = std::string("cannot write ") + IN_path;
        return -1;
    }
    // Set again for each input, since these globals keep their values between calls.
    std::memcpy(scr_oldname, k_old, 16);
    std::memcpy(scr_newname, k_new, 16);
    mode_ALL = all;
    const int count = patch_file(IN_path, chunk);
    std::string after;
    if (read_file(IN_path, &after) != 0) {
        *IN_why = std::string("cannot read ") + IN_path + " back";
        return -1;
    }
    const std::string size_and_chunk =
        ", size " + std::to_string(before.size()) + ", chunk " + std::to_string(chunk);
    if (count != static_cast<int>(fields.size())) {
        *IN_why = "patched " + std::to_string(count) + " fields, not " + std::to_string(fields.size()) +
                  size_and_chunk;
        return -1;
    }
    if (after != expected) {
        std::size_t at = 0;
        // Stops at the shorter length, so a cut or lengthened file is reported at the point where
        // one of the two ends.
        while (at < after.size() && at < expected.size() && after[at] == expected[at])
            ++at;
        *IN_why = "bytes differ from offset " + std::to_string(at) + size_and_chunk;
        return -1;
    }
    return 0;
}
