// Whole-run statistics of one timed filter (or of the sum row): exact count, total and maximum,
// and the median and other percentiles from a fixed histogram. Portable C++ for GCC and Clang,
// built into the plug-in: no heap, no exceptions, no C library, no floating point, no 64-by-64
// division (on 32-bit x86, one instruction of inline assembly, a 64-by-32-bit division).
#pragma once

#include <stdint.h>

// The histogram: 64 linear sub-buckets for each power of two, and one bucket per value below 128.
//   A value v (0 <= v < 2^46) has e = floor(log2 v) and the shift s = max(0, e - 6); its bucket
//   is (s << 6) + (v >> s). Below 128 that is v itself (s = 0, one value a bucket). From 128 on,
//   m = v >> s lies in [64, 128), so a bucket holds the 2^s values [m 2^s, (m + 1) 2^s).
//   Error bound: a bucket's value is its middle, m 2^s + 2^(s-1); no value of the bucket lies
//   farther than 2^(s-1) from it, and every value is at least m 2^s >= 64 2^s, so the error is
//   at most 2^(s-1) / (64 2^s) = 1/128 (0.79%) of the true value, and 0 below 128.
//   Range: samples are counter ticks. 2^46 ticks are 6.5 hours at 3 GHz, 81 days at 10 MHz:
//   above the sum of a pass of 32 filters of 300 s each at any counter of our hosts. A larger
//   64-bit value counts in the top bucket and keeps its exact total and maximum.
//   Buckets: s runs to 39 (e = 45), so the top index is 39 * 64 + 127 = 2623.
// Negative samples (a counter read on one processor, then on another one behind it) are exact
// in the total, the mean and the maximum, where the opposite error of other samples cancels them
// out, and count in the histogram at 0, the nearest time a call can take; `negative` counts them.
enum : uint32_t {
    RUN_STATS_SUB_BITS = 6,  // 2^6 sub-buckets per power of two: 1/128 relative error
    RUN_STATS_RANGE_BITS = 46,
    RUN_STATS_TOP_SHIFT = RUN_STATS_RANGE_BITS - 1 - RUN_STATS_SUB_BITS,
    RUN_STATS_BUCKETS = (RUN_STATS_TOP_SHIFT << RUN_STATS_SUB_BITS) + (2u << RUN_STATS_SUB_BITS),
};
static_assert(RUN_STATS_BUCKETS == 2624, "the bucket count derived above");

// One record, one thread's: the caller folds and reads it on one thread or under a lock of its
// own. All zero (a zeroed static, or run_stats_reset) is the empty record. Fields are
// read through the queries below; tests may set them up, keeping sum(buckets) == calls.
// Bucket counts are 64-bit, so no count wraps however long the run: 32-bit counts would halve
// the memory but wrap after 2^32 samples in one bucket.
struct RunStats {
    uint64_t calls;     // samples folded (lost ones not among them)
    uint64_t total;     // sum of the samples, two's complement: read as int64_t
    uint64_t max_key;   // maximum sample with its sign bit flipped, so that 0 is below all
    uint64_t low_key;   // the same of the minimum, inverted: 0 is above all
    uint64_t lost;      // samples the caller could not fold
    uint64_t negative;  // samples below zero, counted at 0 in the histogram
    uint64_t buckets[RUN_STATS_BUCKETS];
};

// Memory: 6 * 8 + 2624 * 8 = 21,040 bytes a record; 33 records (32 filters and the sum row)
// times 2 (since switch-on, and the saved output) = 66 records = 1,388,640 bytes (1.3 MiB),
// zeroed memory that a plug-in keeps in .bss, none of it in the file. Folds and resets touch
// only the pages their buckets lie in; a merge touches the whole record.
enum : uint32_t {
    RUN_STATS_RECORD_BYTES = 21040,
    RUN_STATS_PLUGIN_RECORDS = 33 * 2,
    RUN_STATS_PLUGIN_BYTES = RUN_STATS_RECORD_BYTES * RUN_STATS_PLUGIN_RECORDS,
};
static_assert(sizeof(RunStats) == RUN_STATS_RECORD_BYTES, "the size stated above");

// The bucket of v below 2^32: the shift is floor(log2 v) - 6, and 0 for v below 128 (v | 64
// has its top bit at 6 there, and the same top bit as v above).
static inline uint32_t run_stats_bucket_32(uint32_t v)
{
    const uint32_t shift = 25 - (uint32_t)__builtin_clz(v | 64);
    return (shift << RUN_STATS_SUB_BITS) + (v >> shift);
}

// The bucket of a non-negative value; values of 2^46 and above share the top bucket.
static inline uint32_t run_stats_bucket_64(uint64_t v)
{
    const uint32_t high = (uint32_t)(v >> 32);
    if (high == 0) return run_stats_bucket_32((uint32_t)v);
    if (high >> (RUN_STATS_RANGE_BITS - 32) != 0) return RUN_STATS_BUCKETS - 1;
    const uint32_t shift = 57 - (uint32_t)__builtin_clz(high);  // floor(log2 v) - 6
    return (shift << RUN_STATS_SUB_BITS) + (uint32_t)(v >> shift);
}

// Folds one value of any length (a call in ticks, a pass's sum): inline, for a caller that folds
// once a call; the same record as run_stats_fold_wide.
static inline void run_stats_fold_one(RunStats* stats, int64_t value)
{
    const bool below = value < 0;
    stats->buckets[below ? 0 : run_stats_bucket_64((uint64_t)value)] += 1;
    stats->calls += 1;
    stats->negative += below;
    stats->total += (uint64_t)value;
    // The order of int64_t values as an order of unsigned keys, INT64_MIN at key 0.
    const uint64_t key = (uint64_t)value ^ (1ull << 63);
    if (key > stats->max_key) stats->max_key = key;
    if (~key > stats->low_key) stats->low_key = ~key;
}

// Empties the record: its scalars, and the buckets between its smallest and its largest sample
// (no other bucket holds any), so that a record of calls of one kind empties in a few stores.
void run_stats_reset(RunStats* stats);

// Folds one sample in counter units; a few instructions and one 64-bit bucket increment.
void run_stats_fold(RunStats* stats, int32_t sample);

// Folds samples[0 .. count-1] in order; the same record as count calls of run_stats_fold.
void run_stats_fold_batch(RunStats* stats, const int32_t* samples, uint32_t count);

// Folds one 64-bit value: a call of any length in ticks, or a pass's sum.
void run_stats_fold_wide(RunStats* stats, int64_t value);

// Folds `count` samples of the same value at once (the record of count calls of
// run_stats_fold_wide): a caller's run of equal samples, and tests of counts past 2^32.
void run_stats_fold_repeat(RunStats* stats, int64_t value, uint64_t count);

// Adds `count` samples that could not be folded (a ring that overran).
void run_stats_add_lost(RunStats* stats, uint64_t count);

// Adds source's samples to target's: the record of folding both streams into one.
void run_stats_merge(RunStats* target, const RunStats* source);

// Queries. Units are counter units. The total wraps modulo 2^64 only past 2^63 units, which a
// run of int32 samples reaches after 2^32 samples of the largest value.
uint64_t run_stats_calls(const RunStats* stats);
int64_t run_stats_total(const RunStats* stats);
uint64_t run_stats_lost(const RunStats* stats);
uint64_t run_stats_negative(const RunStats* stats);

// The largest and the smallest sample, exact; 0 for an empty record.
int64_t run_stats_maximum(const RunStats* stats);
int64_t run_stats_minimum(const RunStats* stats);

// total / calls rounded to the nearest unit, halves away from zero; 0 for an empty record.
int64_t run_stats_mean(const RunStats* stats);

// The per_mille-th percentile (500 the median, 990 the 99th percentile; above 1000 taken as
// 1000), nearest rank: the sample of rank ceil(per_mille * calls / 1000), at least 1, in
// ascending order. Returned as its bucket's value, within 1/128 of that sample (exact below
// 128; a sample of 2^36 or more reads as the top bucket), and never outside the smallest and
// the largest sample, which it lies between (so 1000 gives the maximum, and calls that all fall
// in one bucket never read below the fastest of them). A negative sample reads 0. 0 for an
// empty record.
int64_t run_stats_percentile(const RunStats* stats, uint32_t per_mille);

// The bucket a non-negative value falls in, and the value a bucket reads as (its middle, or the
// value itself below 128): the scheme above, for tests and benchmarks.
uint32_t run_stats_bucket_of(uint64_t value);
uint64_t run_stats_bucket_value(uint32_t bucket);
