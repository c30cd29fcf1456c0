// What the processor offers, for every system the tool runs on.
#include "platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

int cpu_has_avx2()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return 0;
    // The system must save the vector registers on a switch (OSXSAVE, then
    // XCR0 bits 1 and 2), or AVX instructions fault.
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    if ((c & osxsave) == 0 || (c & avx) == 0)
        return 0;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6u) != 6u)
        return 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return 0;
    return (b & (1u << 5)) != 0 ? 1 : 0;
}

#else

int cpu_has_avx2()
{
    return 0;
}

#endif
