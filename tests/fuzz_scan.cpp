// libFuzzer target: the patcher on a file built from the input, against the
// literal comparison at every field position. Input: one byte of flags (bit 0:
// rewrite every field), two bytes of chunk size, then the file's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "file_patcher.h"

namespace {

const unsigned char k_old[16] = {'I', 'P', 'N', 'A', 0, 'O'};
const unsigned char k_new[16] = {'R', 'G', 'N', 'A', 0, 'D'};

int memory_file()
{
    static int fd = memfd_create("vlq-fuzz", 0);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* IN_data, std::size_t IN_size)
{
    if (IN_size < 3)
        return 0;
    const bool all = (IN_data[0] & 1) != 0;
    const std::size_t chunk = 1 + ((std::size_t{IN_data[1]} << 8 | IN_data[2]) % 4096);
    const std::string before(reinterpret_cast<const char*>(IN_data) + 3, IN_size - 3);

    std::string expected = before;
    int count = 0;
    for (std::size_t zz = 16; zz + 16 <= before.size(); ++zz) {
        if (std::memcmp(before.data() + zz - 16, data_Volume3, 16) == 0 &&
            (all || std::memcmp(before.data() + zz, k_old, 16) == 0)) {
            expected.replace(zz, 16, reinterpret_cast<const char*>(k_new), 16);
            ++count;
        }
    }

    int fd = memory_file();
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, before.data(), before.size(), 0) != static_cast<ssize_t>(before.size()))
        std::abort();
    std::memcpy(scr_oldname, k_old, 16);
    std::memcpy(scr_newname, k_new, 16);
    mode_ALL = all ? 1 : 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (patch_file(path.c_str(), chunk) != count)
        std::abort();
    std::string after(before.size(), '\0');
    if (pread(fd, &after[0], after.size(), 0) != static_cast<ssize_t>(after.size()) || after != expected)
        std::abort();
    return 0;
}
