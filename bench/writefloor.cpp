// The least writing a rename can do: one 16-byte positional write per bank
// name field, at the offsets given, and nothing else.
//   vlq_writefloor FILE FIRST STEP COUNT   writes fields at FIRST + k * STEP
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::printf("usage: vlq_writefloor FILE FIRST STEP COUNT\n");
        return 2;
    }
    const long long first = std::atoll(argv[2]), step = std::atoll(argv[3]), count = std::atoll(argv[4]);
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Stored order of GRAND, as the renaming run writes it.
    const unsigned char name[16] = {'R', 'G', 'N', 'A', 0, 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    long long written = 0;
    for (long long k = 0; k < count; ++k)
        if (pwrite(fd, name, sizeof name, static_cast<off_t>(first + k * step)) == 16)
            ++written;
    if (close(fd) != 0)
        return 1;
    std::printf("%lld fields written\n", written);
    return written == count ? 0 : 1;
}
