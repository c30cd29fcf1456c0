// What the processor offers, for every system the tool runs on.
#include "platform.h"

int avx2_usable(unsigned IN_leaf1_ecx, unsigned IN_leaf7_ebx, unsigned IN_xcr0)
{
    // The system must save the vector registers on a switch (OSXSAVE, then
    // XCR0 bits 1 and 2 for the XMM and YMM states), or AVX instructions
    // fault or lose their upper halves.
    const unsigned osxsave = 1u << 27, avx = 1u << 28, avx2 = 1u << 5, xmm_ymm = 6u;
    if ((IN_leaf1_ecx & osxsave) == 0 || (IN_leaf1_ecx & avx) == 0)
        return 0;
    if ((IN_xcr0 & xmm_ymm) != xmm_ymm)
        return 0;
    return (IN_leaf7_ebx & avx2) != 0 ? 1 : 0;
}

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

int cpu_has_avx2()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return 0;
    const unsigned leaf1_ecx = c;
    // XGETBV itself faults where the system has not turned it on.
    unsigned xcr0_low = 0, xcr0_high = 0;
    if ((leaf1_ecx & (1u << 27)) != 0)
        __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return 0;
    return avx2_usable(leaf1_ecx, b, xcr0_low);
}

#else

int cpu_has_avx2()
{
    return 0;
}

#endif
