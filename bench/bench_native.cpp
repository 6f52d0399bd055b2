// Native half of the benchmark: the seconds conversion against the C library's snprintf "%.6E",
// built without sanitizers. Prints the build note and its row of the conversion figure.
//   bench_native [--quick]
#include <gnu/libc-version.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bench/conversion_bench.h"

#if defined(__SANITIZE_ADDRESS__)
#error "bench_native times code: build it without sanitizers"
#endif

#ifndef BENCH_BUILD_TYPE
#define BENCH_BUILD_TYPE "unknown"
#endif

#if defined(__clang__)
#define COMPILER "clang++"
#else
#define COMPILER "g++"
#endif

namespace {

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int usage(const char* argument)
{
    fprintf(stderr, "bench_native: unknown argument '%s'\nusage: bench_native [--quick]\n",
            argument);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            return usage(argv[i]);
    }
    int rounds = quick ? 3 : 51;

    char label[96];
    snprintf(label, sizeof label, "native, glibc %s snprintf", gnu_get_libc_version());
    bench::ConversionResult r = bench::time_conversions(now_ns, snprintf, rounds);
    printf("native build: " COMPILER " %s, " BENCH_BUILD_TYPE ", no sanitizers\n", __VERSION__);
    bench::print_conversion_row(label, r);
    return 0;
}
