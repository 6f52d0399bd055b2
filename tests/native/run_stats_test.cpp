// Tests of chainwatch's whole-run statistics: the bucket scheme's bound over its whole range,
// every query against a slow exact oracle (a sorted copy) on fixed-seed inputs, counts past
// 2^32, and merging. Built natively with sanitizers, and for Win32 with the plug-in's options.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "chainwatch/run_stats.h"

namespace {

// Records are 16 KB: tests keep them on the heap, zeroed as a plug-in's statics are.
std::unique_ptr<RunStats> new_record()
{
    std::unique_ptr<RunStats> r(new RunStats);
    memset(r.get(), 0, sizeof(RunStats));
    return r;
}

bool same_record(const RunStats& a, const RunStats& b)
{
    return memcmp(&a, &b, sizeof(RunStats)) == 0;
}

const uint32_t kPerMilles[] = {0, 1, 10, 100, 250, 500, 750, 900, 950, 990, 999, 1000, 1001, 5000};

// The exact answers from the samples themselves.
struct Oracle {
    std::vector<int64_t> sorted;
    int64_t total = 0;
    uint64_t negative = 0;

    explicit Oracle(const std::vector<int64_t>& samples) : sorted(samples)
    {
        std::sort(sorted.begin(), sorted.end());
        for (int64_t v : samples) {
            total += v;
            negative += v < 0;
        }
    }
    int64_t mean() const
    {
        const uint64_t n = sorted.size();
        const uint64_t magnitude = total < 0 ? -(uint64_t)total : (uint64_t)total;
        uint64_t q = magnitude / n;
        if (2 * (magnitude % n) >= n) ++q;  // halves away from zero
        return total < 0 ? -(int64_t)q : (int64_t)q;
    }
    // Nearest rank, with negatives read as 0.
    int64_t percentile(uint32_t per_mille) const
    {
        const uint64_t n = sorted.size(), p = std::min<uint32_t>(per_mille, 1000);
        const uint64_t rank = std::max<uint64_t>(1, (p * n + 999) / 1000);
        return std::max<int64_t>(0, sorted[rank - 1]);
    }
};

void expect_matches_oracle(const RunStats& s, const std::vector<int64_t>& samples,
                           const char* name)
{
    const Oracle o(samples);
    EXPECT_EQ(samples.size(), run_stats_calls(&s)) << name;
    EXPECT_EQ(o.total, run_stats_total(&s)) << name;
    EXPECT_EQ(o.sorted.back(), run_stats_maximum(&s)) << name;
    EXPECT_EQ(o.sorted.front(), run_stats_minimum(&s)) << name;
    EXPECT_EQ(o.mean(), run_stats_mean(&s)) << name;
    EXPECT_EQ(o.negative, run_stats_negative(&s)) << name;
    for (uint32_t p : kPerMilles) {
        const int64_t expected = o.percentile(p), got = run_stats_percentile(&s, p);
        // 1/128 of the exact value: inside the 1% asked of the histogram.
        EXPECT_LE(std::abs(got - expected), expected / 128)
            << name << ", per mille " << p << ": expected " << expected << " within 1/128, got "
            << got;
        EXPECT_LE(got, std::max<int64_t>(0, o.sorted.back())) << name << ", per mille " << p;
        EXPECT_GE(got, std::max<int64_t>(0, o.sorted.front())) << name << ", per mille " << p;
    }
}

uint64_t prime_stride_value(uint64_t k)
{
    return k * 70368721;  // the largest prime below 2^46 / 10^6: a million steps span the range
}

TEST(RunStatsBuckets, EveryBucketReadsAsAValueOfItsOwnInAscendingOrder)
{
    uint64_t previous = 0;
    for (uint32_t b = 0; b < RUN_STATS_BUCKETS; ++b) {
        const uint64_t v = run_stats_bucket_value(b);
        EXPECT_EQ(b, run_stats_bucket_of(v)) << "bucket " << b << " reads " << v;
        if (b > 0) {
            EXPECT_GT(v, previous) << "bucket " << b;
        }
        previous = v;
    }
}

TEST(RunStatsBuckets, ValuesReadWithin1Over128AcrossTheRange)
{
    std::vector<uint64_t> values;
    for (uint64_t v = 0; v < 65536; ++v) values.push_back(v);
    for (uint32_t e = 16; e < RUN_STATS_RANGE_BITS; ++e)
        for (uint64_t d = 0; d < 3; ++d) values.push_back((1ull << e) - 1 + d);
    for (uint64_t k = 1; prime_stride_value(k) < (1ull << RUN_STATS_RANGE_BITS); ++k)
        values.push_back(prime_stride_value(k));
    std::sort(values.begin(), values.end());
    uint32_t previous_bucket = 0;
    int failures = 0;
    for (uint64_t v : values) {
        const uint32_t b = run_stats_bucket_of(v);
        const uint64_t read = run_stats_bucket_value(b);
        const uint64_t error = read > v ? read - v : v - read;
        const bool ok = b < RUN_STATS_BUCKETS && b >= previous_bucket &&
                        (v < 128 ? error == 0 : error * 128 <= v);
        if (!ok && ++failures <= 5)
            ADD_FAILURE() << "value " << v << ": bucket " << b << " (after " << previous_bucket
                          << ") reads " << read;
        previous_bucket = b;
    }
    EXPECT_EQ(RUN_STATS_BUCKETS - 1, run_stats_bucket_of((1ull << RUN_STATS_RANGE_BITS) - 1));
    EXPECT_EQ(RUN_STATS_BUCKETS - 1, run_stats_bucket_of(1ull << RUN_STATS_RANGE_BITS));
    EXPECT_EQ(RUN_STATS_BUCKETS - 1, run_stats_bucket_of(UINT64_MAX));
}

TEST(RunStats, ResetEmptiesAFoldedRecordToTheZeroedOne)
{
    // Each set leaves buckets at the ends of its range that a reset too narrow would keep.
    const struct {
        const char* label;
        std::vector<int64_t> samples;
    } cases[] = {
        {"one value", {5000}},
        {"below 128 and far above", {0, 1, 127, 128, 1ll << 30}},
        {"negative only", {-5, -1}},
        {"negative and large", {-7, 3, 1ll << 40}},
        {"the top bucket", {1ll << 50, 1000}},
        {"a run of one value", {}},
    };
    auto zero = new_record();
    for (const auto& c : cases) {
        auto s = new_record();
        for (int64_t v : c.samples) run_stats_fold_wide(s.get(), v);
        if (c.samples.empty()) run_stats_fold_repeat(s.get(), 777777, 5);
        run_stats_add_lost(s.get(), 2);
        run_stats_reset(s.get());
        EXPECT_TRUE(same_record(*zero, *s)) << c.label;
    }
}

TEST(RunStats, EmptyRecordAnswersZero)
{
    auto s = new_record();
    run_stats_add_lost(s.get(), 3);
    EXPECT_EQ(0u, run_stats_calls(s.get()));
    EXPECT_EQ(0, run_stats_total(s.get()));
    EXPECT_EQ(0, run_stats_maximum(s.get()));
    EXPECT_EQ(0, run_stats_mean(s.get()));
    EXPECT_EQ(3u, run_stats_lost(s.get()));
    for (uint32_t p : kPerMilles) EXPECT_EQ(0, run_stats_percentile(s.get(), p)) << p;
}

// One call: every percentile is the sample itself (its rank is the last), 0 when negative.
TEST(RunStats, OneCallAnswersItsSample)
{
    const int64_t cases[] = {0, 1, 127, 128, 12345, 1000003, INT32_MAX, -1, INT32_MIN,
                             1ll << 40, INT64_MAX, INT64_MIN};
    for (int64_t v : cases) {
        auto s = new_record();
        if (v == (int32_t)v)
            run_stats_fold(s.get(), (int32_t)v);
        else
            run_stats_fold_wide(s.get(), v);
        EXPECT_EQ(1u, run_stats_calls(s.get())) << v;
        EXPECT_EQ(v, run_stats_total(s.get())) << v;
        EXPECT_EQ(v, run_stats_maximum(s.get())) << v;
        EXPECT_EQ(v, run_stats_mean(s.get())) << v;
        EXPECT_EQ(v < 0 ? 1u : 0u, run_stats_negative(s.get())) << v;
        for (uint32_t p : kPerMilles)
            EXPECT_EQ(std::max<int64_t>(v, 0), run_stats_percentile(s.get(), p))
                << v << ", per mille " << p;
    }
}

TEST(RunStats, MeanRoundsHalvesAwayFromZero)
{
    struct Case {
        std::vector<int64_t> samples;
        int64_t mean;
    } cases[] = {
        {{1, 2}, 2},   {{-1, -2}, -2}, {{0, 1}, 1},   {{0, -1}, -1},  {{1, 2, 2}, 2},
        {{1, 1, 2}, 1}, {{-5, 4}, -1}, {{-5, 6}, 1}, {{3, 4, 4, 4}, 4}, {{-3, 3}, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        auto s = new_record();
        for (int64_t v : cases[i].samples) run_stats_fold(s.get(), (int32_t)v);
        EXPECT_EQ(cases[i].mean, run_stats_mean(s.get())) << "case " << i;
    }
}

// Fixed-seed inputs: random, skewed, constant, with negatives, and the sum row's wide sums.
std::vector<int64_t> make_input(int kind, std::mt19937_64& rng)
{
    std::vector<int64_t> v;
    switch (kind) {
    case 0:  // small uniform values, inside the exact buckets and just past them
        for (int i = 0; i < 1000; ++i) v.push_back((int64_t)(rng() % 1000));
        break;
    case 1:  // log-uniform over every power of two of a 32-bit sample
        for (int i = 0; i < 100000; ++i) {
            const uint32_t e = rng() % 31;
            v.push_back((int64_t)((1ull << e) | (rng() & ((1ull << e) - 1))));
        }
        break;
    case 2:  // a 2 ms filter at 10 MHz with a 60 ms stutter every 30th call
        for (int i = 0; i < 30000; ++i)
            v.push_back(i % 30 == 29 ? 600000 + (int64_t)(rng() % 50000)
                                     : 20000 + (int64_t)(rng() % 500));
        break;
    case 3:  // constant, below the middle of its bucket: read as the maximum
        v.assign(5000, 123000);
        break;
    case 4:  // constant in the exact buckets
        v.assign(777, 5);
        break;
    case 5:  // a counter that ran backwards on one call in ten
        for (int i = 0; i < 20000; ++i)
            v.push_back(i % 10 == 3 ? -1 - (int64_t)(rng() % 50) : 1000 + (int64_t)(rng() % 1000));
        break;
    case 6:  // all negative
        for (int i = 0; i < 10; ++i) v.push_back(-3 - i);
        break;
    case 7:  // two samples far apart: the median is the lower one
        v = {1000000, 5};
        break;
    case 8:  // the sum row: per-pass sums of 32 samples of up to 2^31 - 1
        for (int i = 0; i < 20000; ++i) {
            int64_t sum = 0;
            for (int f = 0; f < 32; ++f) sum += (int64_t)(rng() & 0x7FFFFFFF) >> (rng() % 24);
            v.push_back(sum);
        }
        break;
    case 9:  // the sum row at its top: 32 samples near 2^31 - 1
        for (int i = 0; i < 1000; ++i) v.push_back(32 * (int64_t)INT32_MAX - (int64_t)(rng() % 100000));
        break;
    case 10:  // a 5 ms filter at 10 MHz: every call in the upper half of one bucket, whose
              // middle lies below the fastest call
        for (int i = 0; i < 2000; ++i) v.push_back(50000 + (int64_t)(rng() % 30));
        break;
    }
    return v;
}

const char* const kInputNames[] = {"uniform below 1000", "log-uniform", "stutter every 30th",
                                   "constant", "constant below 128", "backwards one in ten",
                                   "all negative", "two far apart", "wide sums", "wide sums at top",
                                   "one bucket's upper half"};
const int kInputKinds = sizeof kInputNames / sizeof kInputNames[0];

TEST(RunStats, QueriesMatchTheSortedCopy)
{
    std::mt19937_64 rng(20261218);
    for (int kind = 0; kind < kInputKinds; ++kind) {
        const std::vector<int64_t> samples = make_input(kind, rng);
        auto wide = new_record();
        for (int64_t v : samples) run_stats_fold_wide(wide.get(), v);
        expect_matches_oracle(*wide, samples, kInputNames[kind]);
        if (kind >= 8) continue;  // sums are no int32 samples
        // One at a time and in batches of assorted sizes: the same record.
        auto single = new_record(), batched = new_record();
        std::vector<int32_t> narrow(samples.begin(), samples.end());
        for (int32_t v : narrow) run_stats_fold(single.get(), v);
        for (size_t at = 0; at < narrow.size();) {
            const uint32_t n = std::min<size_t>(narrow.size() - at, rng() % 700);
            run_stats_fold_batch(batched.get(), narrow.data() + at, n);
            at += n;
        }
        EXPECT_TRUE(same_record(*wide, *single)) << kInputNames[kind];
        EXPECT_TRUE(same_record(*wide, *batched)) << kInputNames[kind];
    }
}

// 2^34 + 2 calls, folded as runs of equal samples: counts, total, mean and ranks stay exact.
TEST(RunStats, CountsPast2To32)
{
    auto s = new_record();
    const uint64_t thousands = 3ull << 32, millions = (1ull << 32) + 1;
    run_stats_fold(s.get(), 7);
    run_stats_fold_repeat(s.get(), 1000, thousands);
    run_stats_fold_repeat(s.get(), 5000000, millions);
    run_stats_fold_repeat(s.get(), 9, 0);  // no samples: no change
    const uint64_t calls = 1 + thousands + millions;
    const uint64_t total = 7 + 1000 * thousands + 5000000 * millions;  // about 2^54
    EXPECT_EQ(calls, run_stats_calls(s.get()));
    EXPECT_EQ((int64_t)total, run_stats_total(s.get()));
    EXPECT_EQ((int64_t)((total + calls / 2) / calls), run_stats_mean(s.get()));
    EXPECT_EQ(5000000, run_stats_maximum(s.get()));
    // Sorted: 7 at rank 1, 1000 up to rank 3 * 2^32 + 1, 5,000,000 from rank 3 * 2^32 + 2,
    // which is exactly rank ceil(750 * calls / 1000).
    const struct {
        uint32_t per_mille;
        int64_t exact;
    } ranks[] = {{0, 7}, {1, 1000}, {500, 1000}, {749, 1000}, {750, 5000000}, {990, 5000000}};
    for (const auto& r : ranks) {
        const int64_t got = run_stats_percentile(s.get(), r.per_mille);
        EXPECT_LE(std::abs(got - r.exact), r.exact / 128)
            << "per mille " << r.per_mille << ": expected " << r.exact << ", got " << got;
    }
    // A negative total over more than 2^32 calls.
    auto n = new_record();
    run_stats_fold_repeat(n.get(), -3, (1ull << 33) + 1);
    run_stats_fold_repeat(n.get(), 2, 1ull << 33);
    EXPECT_EQ(-(int64_t)(1ull << 33) - 3, run_stats_total(n.get()));
    EXPECT_EQ(-1, run_stats_mean(n.get()));  // -0.5 and a little more
    EXPECT_EQ((1ull << 33) + 1, run_stats_negative(n.get()));
    EXPECT_EQ(0, run_stats_percentile(n.get(), 500));
    EXPECT_EQ(2, run_stats_percentile(n.get(), 501));
    // The most negative total: 2^32 samples of -2^31, a quotient of 2^31 by a divisor of 2^32.
    auto lowest = new_record();
    run_stats_fold_repeat(lowest.get(), INT32_MIN, 1ull << 32);
    EXPECT_EQ(INT64_MIN, run_stats_total(lowest.get()));
    EXPECT_EQ(INT32_MIN, run_stats_mean(lowest.get()));
}

TEST(RunStats, MergeEqualsFoldingBothStreams)
{
    std::mt19937_64 rng(27);
    for (int kind_a = 0; kind_a < 8; ++kind_a) {
        const int kind_b = (kind_a * 3 + 1) % 8;
        const std::vector<int64_t> a = make_input(kind_a, rng), b = make_input(kind_b, rng);
        auto ra = new_record(), rb = new_record(), both = new_record(), empty = new_record();
        for (int64_t v : a) run_stats_fold(ra.get(), (int32_t)v);
        for (int64_t v : b) run_stats_fold(rb.get(), (int32_t)v);
        for (int64_t v : a) run_stats_fold(both.get(), (int32_t)v);
        for (int64_t v : b) run_stats_fold(both.get(), (int32_t)v);
        run_stats_add_lost(ra.get(), 2);
        run_stats_add_lost(rb.get(), 5);
        run_stats_add_lost(both.get(), 7);
        auto into_empty = new_record();
        run_stats_merge(into_empty.get(), ra.get());
        EXPECT_TRUE(same_record(*ra, *into_empty)) << kInputNames[kind_a] << " into an empty one";
        run_stats_merge(ra.get(), empty.get());
        EXPECT_TRUE(same_record(*into_empty, *ra)) << "an empty one into " << kInputNames[kind_a];
        run_stats_merge(ra.get(), rb.get());
        EXPECT_TRUE(same_record(*both, *ra)) << kInputNames[kind_a] << " and " << kInputNames[kind_b];
    }
}

TEST(RunStats, LostCountsApartFromTheCalls)
{
    auto s = new_record();
    run_stats_fold(s.get(), 40);
    run_stats_add_lost(s.get(), 1ull << 40);
    run_stats_add_lost(s.get(), 1);
    EXPECT_EQ((1ull << 40) + 1, run_stats_lost(s.get()));
    EXPECT_EQ(1u, run_stats_calls(s.get()));
    EXPECT_EQ(40, run_stats_mean(s.get()));
}

// Beyond the histogram's range the total and maximum stay exact.
TEST(RunStats, WideValuesPastTheRangeKeepTheirTotalAndMaximum)
{
    auto s = new_record();
    run_stats_fold_wide(s.get(), 1ll << 50);
    run_stats_fold_wide(s.get(), (1ll << 50) + 3);
    run_stats_fold_wide(s.get(), 10);
    EXPECT_EQ((1ll << 51) + 13, run_stats_total(s.get()));
    EXPECT_EQ((1ll << 50) + 3, run_stats_maximum(s.get()));
    EXPECT_EQ(10, run_stats_percentile(s.get(), 0));
    EXPECT_EQ((1ll << 50) + 3, run_stats_percentile(s.get(), 1000));
}

}  // namespace
