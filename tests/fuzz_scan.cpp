// libFuzzer target: the patcher on a file built from the input, against the
// literal comparison at every field position. Input: one byte of flags (bit 0:
// rewrite every field), two bytes of chunk size, then the file's content (see
// check_fuzz_input; the suite replays tests/fuzz_corpus through it too).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>

#include "literal_check.h"

namespace {

// A file in memory, named through the descriptor: no disk in the loop.
const std::string& memory_file()
{
    static const std::string path = [] {
        int fd = memfd_create("vlq-fuzz", 0);
        return fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* IN_data, std::size_t IN_size)
{
    const std::string& path = memory_file();
    std::string why;
    if (path.empty() || check_fuzz_input(IN_data, IN_size, path.c_str(), &why) != 0) {
        std::fprintf(stderr, "fuzz_scan: %s\n", path.empty() ? "no file in memory" : why.c_str());
        std::abort();
    }
    return 0;
}
