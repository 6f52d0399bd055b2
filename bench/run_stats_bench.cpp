// Figures of chainwatch's run statistics: nanoseconds per fold, merge, query and reset, and the
// memory of the records. Natively (built without sanitizers) and as a Win32 program under wine,
// where it times the object compiled with the plug-in's options. Figures, not a test.
//   run_stats_bench [--quick]
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "chainwatch/run_stats.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#error "run_stats_bench times code: build it without sanitizers"
#endif

namespace {

// Nanoseconds from an arbitrary start, so only differences between two readings mean anything.
// per_operation takes one on each side of a run.
double now_ns()
{
#if defined(_WIN32)
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    // The count becomes a double before the scaling: at 10 MHz, count times 1e9 would overflow a
    // signed 64-bit integer after about 922 seconds of counting.
    return (double)count.QuadPart * 1e9 / (double)frequency.QuadPart;
#else
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
#endif
}

// Samples as chainwatch sees them: a 2 ms filter at 10 MHz with jitter, a 60 ms stutter every
// 30th call, and now and then a counter that ran backwards.
const uint32_t kSamples = 4096;
// Filled once by make_samples before the first timing and only read afterwards, so every round
// works on the same data.
int32_t samples[kSamples];
int64_t sums[kSamples];

void make_samples()
{
    // A fixed seed gives the same samples in every run. It must not be zero, since the shifts and
    // xors below would then yield zero for ever.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t i = 0; i < kSamples; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int32_t jitter = (int32_t)(x % 2000);
        // In ticks of 0.1 us: a stutter is 600000 to 649975, an ordinary call 20000 to 21999. The
        // backward counter gives 0 to -1999, at i = 5, 1002, 1999, 2996 and 3993.
        samples[i] = i % 30 == 29 ? 600000 + jitter * 25 : i % 997 == 5 ? -jitter : 20000 + jitter;
        // The sample is widened before the multiplication; x >> 40 leaves 24 bits, so at most
        // 16777215 is added.
        sums[i] = 32 * (int64_t)samples[i] + (int64_t)(x >> 40);
    }
}

// Static storage, so all start zeroed, and main folds into them without a reset first.
RunStats records[3];
// Volatile, so each query's result has to be stored and the query loops cannot be dropped as
// unused.
volatile int64_t sink;

// The median over `rounds` of the nanoseconds per operation of `run`, which does `operations`.
template <typename Run>
double per_operation(int rounds, uint32_t operations, Run run)
{
    std::vector<double> figures;
    for (int r = 0; r < rounds; ++r) {
        const double start = now_ns();
        run();
        // Clock reads and loop overhead are included; dividing by many operations makes the
        // clock's share small.
        figures.push_back((now_ns() - start) / operations);
    }
    std::sort(figures.begin(), figures.end());
    // Needs at least one round, or this would index an empty vector. With main's 3 or 21 rounds it
    // is the true middle, index 1 or 10.
    return figures[figures.size() / 2];
}

int usage(const char* argument)
{
    fprintf(stderr, "run_stats_bench: unknown argument '%s'\nusage: run_stats_bench [--quick]\n",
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
    const int rounds = quick ? 3 : 21;
    const uint32_t laps = quick ? 16 : 1024;  // laps of the 4096 samples a round
    // At most 1024 * 4096 = 4194304, well within 32 bits.
    const uint32_t folds = laps * kSamples;
    make_samples();
    RunStats* const a = &records[0];
    RunStats* const b = &records[1];
    RunStats* const c = &records[2];

    // Nothing is reset between rounds, so a full run folds 21 * 4194304 samples into this record.
    // The queries below need it filled, so this measurement comes first.
    const double fold = per_operation(rounds, folds, [&] {
        for (uint32_t lap = 0; lap < laps; ++lap)
            for (uint32_t i = 0; i < kSamples; ++i) run_stats_fold(a, samples[i]);
    });
    const double batch = per_operation(rounds, folds, [&] {
        for (uint32_t lap = 0; lap < laps; ++lap) run_stats_fold_batch(b, samples, kSamples);
    });
    const double wide = per_operation(rounds, folds, [&] {
        for (uint32_t lap = 0; lap < laps; ++lap)
            for (uint32_t i = 0; i < kSamples; ++i) run_stats_fold_wide(c, sums[i]);
    });
    const uint32_t queries = quick ? 100 : 10000;
    // The percentile is given in thousandths: 500 is the median, 990 the 99th.
    const double median = per_operation(rounds, queries, [&] {
        for (uint32_t i = 0; i < queries; ++i) sink = run_stats_percentile(a, 500);
    });
    const double p99 = per_operation(rounds, queries, [&] {
        for (uint32_t i = 0; i < queries; ++i) sink = run_stats_percentile(a, 990);
    });
    const double mean = per_operation(rounds, queries, [&] {
        for (uint32_t i = 0; i < queries; ++i) sink = run_stats_mean(a);
    });
    const double merge = per_operation(rounds, queries, [&] {
        for (uint32_t i = 0; i < queries; ++i) run_stats_merge(c, a);
    });
    // Only the first call meets the record the batches filled; the others reset one that is
    // already reset. The record queried for the check line is a different one.
    const double reset = per_operation(rounds, queries, [&] {
        for (uint32_t i = 0; i < queries; ++i) run_stats_reset(b);
    });

#if defined(_WIN32)
    printf("build: Win32, the object compiled with the plug-in's options\n");
#else
    printf("build: native, no sanitizers\n");
#endif
    printf("%u folds a round, median of %d rounds\n", folds, rounds);
    printf("fold, one sample a call        %8.2f ns\n", fold);
    printf("fold, batches of %u           %8.2f ns a sample\n", kSamples, batch);
    printf("fold, 64-bit sum-row value     %8.2f ns\n", wide);
    printf("median query                   %8.1f ns\n", median);
    printf("99th percentile query          %8.1f ns\n", p99);
    printf("mean query                     %8.1f ns\n", mean);
    printf("merge of one record            %8.1f ns\n", merge);
    printf("reset of one record            %8.1f ns\n", reset);
    printf("memory: %u bytes a record, %u records %u bytes\n", (unsigned)sizeof(RunStats),
           (unsigned)RUN_STATS_PLUGIN_RECORDS, (unsigned)(sizeof(RunStats) * RUN_STATS_PLUGIN_RECORDS));
    // These values come from the fixed samples, not from the clock, so they show what the timed
    // folds produced.
    printf("check: median %lld, p99 %lld, max %lld units over %llu calls\n",
           (long long)run_stats_percentile(a, 500), (long long)run_stats_percentile(a, 990),
           (long long)run_stats_maximum(a), (unsigned long long)run_stats_calls(a));
    return 0;
}
