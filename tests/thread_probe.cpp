// A program of one thread that writes to its standard output until it is
// killed: started under an emulator, the threads the system then shows for it
// beyond that one are the emulator's own.
#include <unistd.h>

int main()
{
    static const char k_block[4096] = {};
    while (write(1, k_block, sizeof k_block) > 0) {
    }
    return 1;
}
