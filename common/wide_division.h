// Divisions of 64-bit numbers by 32-bit ones without the compiler's library routine for them,
// which the plug-ins' link does not have: on 32-bit x86 one hardware division a 32-bit digit.
// Portable C++ for GCC and Clang.
#pragma once

#include <stdint.h>

// floor(n / d) and n % d for n < d * 2^32, so that the quotient fits 32 bits. Inlined where it
// is used: as a call, with the values passed in memory, it costs about as much as the division.
static inline __attribute__((always_inline)) uint32_t divide_64_by_32(uint64_t n, uint32_t d,
                                                                      uint32_t* remainder)
{
#if defined(__i386__)
    uint32_t quotient;
    __asm__("divl %4" : "=a"(quotient), "=d"(*remainder)
            : "a"((uint32_t)n), "d"((uint32_t)(n >> 32)), "rm"(d) : "cc");
    return quotient;
#else
    *remainder = (uint32_t)(n % d);
    return (uint32_t)(n / d);
#endif
}

// floor(n / d) and n % d for any n and d > 0: two 32-bit digits, the high one first.
static inline uint64_t divide_by_32(uint64_t n, uint32_t d, uint32_t* remainder)
{
    uint32_t rest;
    const uint32_t high = divide_64_by_32(n >> 32, d, &rest);
    const uint32_t low = divide_64_by_32(((uint64_t)rest << 32) | (uint32_t)n, d, remainder);
    return ((uint64_t)high << 32) | low;
}

// floor(n / d) for any n and d > 0. A divisor of 2^32 or more leaves a quotient below 2^32, taken
// one bit at a time.
static inline uint64_t divide_by_64(uint64_t n, uint64_t d)
{
    if ((d >> 32) == 0) {
        uint32_t rest;
        return divide_by_32(n, (uint32_t)d, &rest);
    }
    uint64_t quotient = 0;
    for (int bit = 31; bit >= 0; --bit) {
        // n < d * 2^(bit + 1) here, so each bit of the quotient is 0 or 1.
        if ((n >> bit) >= d) {
            n -= d << bit;
            quotient |= 1ull << bit;
        }
    }
    return quotient;
}
