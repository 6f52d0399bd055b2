// The seconds-conversion workload, shared by the Win32 and the native benchmark so that both time
// the same values in the same loops: format_scientific against a C runtime snprintf with "%.6E".
// Portable: the caller brings the clock and the snprintf.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "common/seconds_text.h"

namespace bench {

// Enough values to defeat branch prediction on the digits, few enough to stay in the L1 cache.
enum { CONVERSION_VALUES = 4096 };
// The snprintf buffer: "%.6E" of a double is at most 15 bytes with a three-digit exponent.
enum { CONVERSION_BUFFER_SIZE = 32 };
static_assert((int)SCIENTIFIC_TEXT_SIZE <= (int)CONVERSION_BUFFER_SIZE,
              "both conversions write into one buffer size");

typedef int (*SnprintfFn)(char* buf, size_t size, const char* format, ...);

// Readings as a plug-in shows them: tick counts from 0 to 2^32 spread over every order of
// magnitude (a random 32-bit value shifted right by a random 0..31), over a 10 MHz counter.
inline std::vector<double> conversion_values()
{
    std::vector<double> values(CONVERSION_VALUES);
    uint32_t state = 0x2545F491u;
    for (double& v : values) {
        state = state * 1664525u + 1013904223u;
        uint32_t shift = state >> 27;
        state = state * 1664525u + 1013904223u;
        v = (double)(state >> shift) / 1e7;
    }
    return values;
}

inline double median_of(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct ConversionResult {
    double ours_ns;       // median nanoseconds per format_scientific
    double theirs_ns;     // median nanoseconds per snprintf "%.6E"
    int same_digits;      // values whose mantissa digits (the text before 'E') agree
};

// Where the conversions' lengths go, so that no compiler can drop a conversion as unused.
inline volatile unsigned conversion_sink;

// Mantissa digits are what both must agree on; C runtimes differ in exponent width.
inline bool same_mantissa(const char* a, const char* b)
{
    const char* ea = strchr(a, 'E');
    const char* eb = strchr(b, 'E');
    if (!ea || !eb || ea - a != eb - b) return false;
    return memcmp(a, b, (size_t)(ea - a)) == 0;
}

// `rounds` timed rounds over every value, the two conversions in alternating order so that
// neither always runs on a warmer cache; `now_ns` reads a clock in nanoseconds.
template <class Clock>
ConversionResult time_conversions(Clock now_ns, SnprintfFn theirs, int rounds)
{
    const std::vector<double> values = conversion_values();
    ConversionResult result = {0.0, 0.0, 0};
    char ours_text[CONVERSION_BUFFER_SIZE];
    char theirs_text[CONVERSION_BUFFER_SIZE];
    for (double v : values) {
        format_scientific(ours_text, v, 6);
        theirs(theirs_text, sizeof theirs_text, "%.6E", v);
        if (same_mantissa(ours_text, theirs_text)) result.same_digits++;
    }

    std::vector<double> ours_times, theirs_times;
    unsigned sink = 0;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms up and is not kept
        double ours = 0.0, theirs_time = 0.0;
        for (int half = 0; half < 2; ++half) {
            bool ours_now = (half == 0) == (round % 2 == 0);
            double t0 = now_ns();
            if (ours_now) {
                for (double v : values) sink += (unsigned)format_scientific(ours_text, v, 6);
            } else {
                for (double v : values)
                    sink += (unsigned)theirs(theirs_text, sizeof theirs_text, "%.6E", v);
            }
            double elapsed = now_ns() - t0;
            (ours_now ? ours : theirs_time) = elapsed / CONVERSION_VALUES;
        }
        if (round >= 0) {
            ours_times.push_back(ours);
            theirs_times.push_back(theirs_time);
        }
    }
    result.ours_ns = median_of(ours_times);
    result.theirs_ns = median_of(theirs_times);
    conversion_sink = sink;
    return result;
}

// Section 4's column heading and rows, printed by both programs into one table.
inline void print_conversion_columns()
{
    printf("   %-44s %17s %11s %7s %12s\n", "build and C runtime", "format_scientific",
           "snprintf", "ratio", "same digits");
}

inline void print_conversion_row(const char* label, const ConversionResult& r)
{
    printf("   %-44s %14.1f ns %8.1f ns %7.2f %7d/%d\n", label, r.ours_ns, r.theirs_ns,
           r.theirs_ns > 0 ? r.ours_ns / r.theirs_ns : 0.0, r.same_digits, (int)CONVERSION_VALUES);
}

}  // namespace bench
