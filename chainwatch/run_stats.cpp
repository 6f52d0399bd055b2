// Whole-run statistics: the folds, the merge and the queries of run_stats.h, in integer
// arithmetic only. Portable C++; on 32-bit x86 the 64-by-32 division is one instruction.
#include "chainwatch/run_stats.h"

#include "common/wide_division.h"

namespace {

const uint64_t SIGN_BIT = 1ull << 63;
const uint32_t TOP_BUCKET = RUN_STATS_BUCKETS - 1;

inline uint32_t bucket_of_32(uint32_t v)
{
    return run_stats_bucket_32(v);
}

inline uint32_t bucket_of_64(uint64_t v)
{
    return run_stats_bucket_64(v);
}

// The order of int64_t values as an order of unsigned keys, INT64_MIN at key 0.
inline uint64_t max_key_of(int64_t value)
{
    return (uint64_t)value ^ SIGN_BIT;
}

// count samples of one value; a count of 0 leaves the record as it was.
void fold_count(RunStats* stats, int64_t value, uint64_t count)
{
    if (count == 0) return;
    const bool below = value < 0;
    stats->buckets[below ? 0 : bucket_of_64((uint64_t)value)] += count;
    stats->calls += count;
    stats->negative += below ? count : 0;
    stats->total += (uint64_t)value * count;  // modulo 2^64, as count additions would be
    const uint64_t key = max_key_of(value);
    if (key > stats->max_key) stats->max_key = key;
    if (~key > stats->low_key) stats->low_key = ~key;
}

}  // namespace

void run_stats_reset(RunStats* stats)
{
    if (stats->calls != 0) {
        // Every sample lies between the smallest and the largest, and so does its bucket.
        const int64_t low = run_stats_minimum(stats), high = run_stats_maximum(stats);
        const uint32_t first = low < 0 ? 0 : bucket_of_64((uint64_t)low);
        const uint32_t last = high < 0 ? 0 : bucket_of_64((uint64_t)high);
        for (uint32_t i = first; i <= last; ++i) {
            // An opaque index: the compiler would make the loop a call of memset, which the
            // plug-in's link lacks.
            __asm__("" : "+r"(i));
            stats->buckets[i] = 0;
        }
    }
    stats->calls = 0;
    stats->total = 0;
    stats->max_key = 0;
    stats->low_key = 0;
    stats->lost = 0;
    stats->negative = 0;
}

void run_stats_fold(RunStats* stats, int32_t sample)
{
    // Branch-free: a negative sample (below = 1) counts in bucket 0.
    const uint32_t below = (uint32_t)sample >> 31;
    stats->buckets[bucket_of_32((uint32_t)sample & (below - 1))] += 1;
    stats->calls += 1;
    stats->negative += below;
    stats->total += (uint64_t)(int64_t)sample;
    const uint64_t key = max_key_of(sample);
    if (key > stats->max_key) stats->max_key = key;
    if (~key > stats->low_key) stats->low_key = ~key;
}

void run_stats_fold_batch(RunStats* stats, const int32_t* samples, uint32_t count)
{
    // The record's scalars stay in registers through the loop; only buckets go to memory.
    uint64_t total = stats->total, max_key = stats->max_key, low_key = stats->low_key;
    uint32_t negative = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t sample = samples[i];
        const uint32_t below = (uint32_t)sample >> 31;
        stats->buckets[bucket_of_32((uint32_t)sample & (below - 1))] += 1;
        negative += below;
        total += (uint64_t)(int64_t)sample;
        const uint64_t key = max_key_of(sample);
        if (key > max_key) max_key = key;
        if (~key > low_key) low_key = ~key;
    }
    stats->calls += count;
    stats->negative += negative;
    stats->total = total;
    stats->max_key = max_key;
    stats->low_key = low_key;
}

void run_stats_fold_wide(RunStats* stats, int64_t value)
{
    run_stats_fold_one(stats, value);
}

void run_stats_fold_repeat(RunStats* stats, int64_t value, uint64_t count)
{
    fold_count(stats, value, count);
}

void run_stats_add_lost(RunStats* stats, uint64_t count)
{
    stats->lost += count;
}

void run_stats_merge(RunStats* target, const RunStats* source)
{
    target->calls += source->calls;
    target->total += source->total;
    target->lost += source->lost;
    target->negative += source->negative;
    if (source->max_key > target->max_key) target->max_key = source->max_key;
    if (source->low_key > target->low_key) target->low_key = source->low_key;
    for (uint32_t i = 0; i < RUN_STATS_BUCKETS; ++i)
        target->buckets[i] += source->buckets[i];
}

uint64_t run_stats_calls(const RunStats* stats)
{
    return stats->calls;
}

int64_t run_stats_total(const RunStats* stats)
{
    return (int64_t)stats->total;
}

uint64_t run_stats_lost(const RunStats* stats)
{
    return stats->lost;
}

uint64_t run_stats_negative(const RunStats* stats)
{
    return stats->negative;
}

int64_t run_stats_maximum(const RunStats* stats)
{
    return stats->calls == 0 ? 0 : (int64_t)(stats->max_key ^ SIGN_BIT);
}

int64_t run_stats_minimum(const RunStats* stats)
{
    return stats->calls == 0 ? 0 : (int64_t)(~stats->low_key ^ SIGN_BIT);
}

int64_t run_stats_mean(const RunStats* stats)
{
    const uint64_t calls = stats->calls;
    if (calls == 0) return 0;
    const int64_t total = (int64_t)stats->total;
    // |total| <= 2^63 and calls / 2 < 2^63: the sum stays below 2^64.
    const uint64_t magnitude = total < 0 ? 0 - stats->total : stats->total;
    const uint64_t rounded = divide_by_64(magnitude + calls / 2, calls);
    return (int64_t)(total < 0 ? 0 - rounded : rounded);  // -2^63 included
}

int64_t run_stats_percentile(const RunStats* stats, uint32_t per_mille)
{
    const uint64_t calls = stats->calls;
    if (calls == 0) return 0;
    if (per_mille > 1000) per_mille = 1000;
    // Step 1: rank = ceil(per_mille * calls / 1000), from calls = 1000 q + r so that no product
    // passes calls: per_mille * q + ceil(per_mille * r / 1000).
    uint32_t r;
    const uint64_t q = divide_by_32(calls, 1000, &r);
    uint64_t rank = per_mille * q + (per_mille * r + 999) / 1000;
    if (rank == 0) rank = 1;
    // Step 2: the largest sample is known exactly.
    const int64_t maximum = run_stats_maximum(stats);
    const int64_t ceiling = maximum < 0 ? 0 : maximum;
    if (rank == calls) return ceiling;
    // Step 3: the bucket that holds that sample, counted from whichever end is nearer: from
    // the largest sample's bucket down for a rank in the upper half (the 99th percentile reads
    // a few buckets), else from bucket 0 up.
    uint32_t bucket = 0;
    if (rank > calls / 2) {
        const uint64_t above = calls - rank + 1;  // samples at or above the one asked for
        bucket = maximum < 0 ? 0 : bucket_of_64((uint64_t)maximum);
        uint64_t seen = 0;
        for (;;) {
            seen += stats->buckets[bucket];
            if (seen >= above || bucket == 0) break;
            --bucket;
        }
    } else {
        uint64_t seen = 0;
        while (bucket < TOP_BUCKET) {
            seen += stats->buckets[bucket];
            if (seen >= rank) break;
            ++bucket;
        }
    }
    // Step 4: the bucket's value, kept between the smallest and the largest sample, which the
    // sample lies between.
    const int64_t minimum = run_stats_minimum(stats);
    const int64_t floor = minimum < 0 ? 0 : minimum;
    const int64_t value = (int64_t)run_stats_bucket_value(bucket);
    return value > ceiling ? ceiling : value < floor ? floor : value;
}

uint32_t run_stats_bucket_of(uint64_t value)
{
    return bucket_of_64(value);
}

uint64_t run_stats_bucket_value(uint32_t bucket)
{
    if (bucket >= RUN_STATS_BUCKETS) bucket = TOP_BUCKET;
    if (bucket < (2u << RUN_STATS_SUB_BITS)) return bucket;
    const uint32_t shift = (bucket >> RUN_STATS_SUB_BITS) - 1;
    const uint32_t sub = 1u << RUN_STATS_SUB_BITS;
    const uint64_t low = (uint64_t)((bucket & (sub - 1)) | sub) << shift;
    return low + (1ull << (shift - 1));
}
