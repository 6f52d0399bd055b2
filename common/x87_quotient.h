// Seconds from counter readings, computed on the x87 unit whatever modes the host left it in.
// A plug-in runs inside the host's process: the host's precision, rounding and exception masks
// are in force when a callback starts, and the host expects them back unchanged.
#pragma once

#include <stdint.h>
#include <string.h>

// Each call saves the host's x87 environment, clears its exception flags for the duration,
// works under all exceptions masked, 53-bit precision and rounding to nearest, and loads the
// saved environment back: control word, status flags and tags are as they were, and no
// floating-point exception can be raised. MXCSR is never touched.
// Results are the bits of a double, handed back in integer registers: a double result would
// pass through st(0), and every x87 load or store outside the bracket can change the status word.

// value converted to the nearest double (ties to even).
uint64_t x87_double_bits_of_int64(int64_t value);

// (double)ticks / (double)frequency, each conversion and the quotient rounded to the nearest
// double. A frequency of 0 takes no division: +INF for positive ticks, -INF for negative
// ticks, NaN for 0 ticks.
uint64_t x87_seconds_bits(int64_t ticks, int64_t frequency);

// (double)ticks / *frequency, the same way. A zero frequency (either sign) takes no division:
// an infinity of the quotient's sign, or NaN for 0 ticks. The frequency is read through a
// pointer so that no x87 load outside the bracket ever carries it.
uint64_t x87_seconds_bits_per(int64_t ticks, const double* frequency);

static inline double double_from_bits(uint64_t bits)
{
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}
