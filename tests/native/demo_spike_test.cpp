// The demo's spike line: the largest reading against the median one, part by part.
#include <gtest/gtest.h>

#include "demo/spike.h"

namespace {

// Parts: the sample filters, ペルナモ2's call, hookwatch's text box, the host's loop (µs).
demo::PassSplit pass(long n, int64_t filters, int64_t title, int64_t box, int64_t loop)
{
    return {n, filters + title + box + loop, {filters, title, box, loop}};
}

struct Case {
    const char* name;
    std::vector<demo::PassSplit> passes;
    long top, median;
    int64_t excess;
    int64_t growth[demo::SPIKE_PARTS];
    int largest;
};

TEST(DemoSpike, PartsAddUpToTheLargestReadingsExcessOverTheMedianOne)
{
    const Case cases[] = {
        // Set against its own median (1.400 ms, from pass 1), the title grew by 0.100 while the
        // whole reading grew by 0.050: a part larger than the whole. Against the median pass's
        // own parts they add up.
        {"a part's own median from another pass",
         {pass(1, 7000, 1400, 100, 3), pass(2, 7000, 900, 700, 3), pass(3, 7000, 1500, 150, 3)},
         3, 2, 50, {0, 600, -550, 0}, 1},
        // An even count: the lower of the two middle readings.
        {"even count",
         {pass(1, 7000, 900, 400, 3), pass(2, 7001, 900, 400, 3), pass(3, 7000, 900, 400, 5),
          pass(4, 7000, 4000, 400, 5)},
         4, 2, 3101, {-1, 3100, 0, 2}, 1},
        {"one pass", {pass(7, 7000, 900, 400, 3)}, 7, 7, 0, {0, 0, 0, 0}, 0},
        {"the host's loop grew most",
         {pass(1, 7000, 900, 400, 3), pass(2, 7000, 900, 400, 4), pass(3, 7000, 950, 380, 2500)},
         3, 2, 2526, {0, 50, -20, 2496}, 3},
    };
    for (const Case& c : cases) {
        demo::Spike s;
        ASSERT_TRUE(demo::split_spike(c.passes, &s)) << c.name;
        EXPECT_EQ(c.top, s.top->pass) << c.name;
        EXPECT_EQ(c.median, s.median->pass) << c.name;
        EXPECT_EQ(c.excess, s.excess) << c.name;
        EXPECT_EQ(s.top->reading - s.median->reading, s.excess) << c.name;
        int64_t sum = 0;
        for (int k = 0; k < demo::SPIKE_PARTS; ++k) {
            EXPECT_EQ(c.growth[k], s.growth[k]) << c.name << ", part " << k;
            sum += s.growth[k];
        }
        EXPECT_EQ(s.excess, sum) << c.name << ": the parts' growth does not add up to the excess";
        EXPECT_EQ(c.largest, s.largest) << c.name;
    }
    demo::Spike none;
    EXPECT_FALSE(demo::split_spike({}, &none));
}

}  // namespace
