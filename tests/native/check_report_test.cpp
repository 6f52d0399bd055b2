// Native tests of timing-check's portable part: the sums (median, largest, the counter's
// backward steps) and the report's text, its encoding and the sentences chosen from the figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/report.h"

namespace {

TEST(Spread, MedianMaxAndCount)
{
    struct Case {
        std::vector<double> values;
        double median, max;
    } cases[] = {
        {{}, 0, 0},
        {{3}, 3, 3},
        {{5, 1, 4}, 4, 5},      // unsorted, odd count
        {{4, 1, 3, 2}, 2.5, 4}, // even count: the mean of the middle two
        {{2, 2, 9, 2}, 2, 9},   // one outlier leaves the median alone
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        check::Spread s = check::spread_of(cases[i].values);
        EXPECT_EQ(cases[i].median, s.median) << "case " << i;
        EXPECT_EQ(cases[i].max, s.max) << "case " << i;
        EXPECT_EQ((long)cases[i].values.size(), s.count) << "case " << i;
    }
}

TEST(CounterWatch, CountsReadsBelowTheOneBefore)
{
    struct Case {
        std::vector<int64_t> reads;
        long backward_steps;
        int64_t largest_back;
    } cases[] = {
        {{}, 0, 0},
        {{-5}, 0, 0},                        // a first read has nothing to go back from
        {{10, 11, 11, 12}, 0, 0},            // equal reads are not backwards
        {{100, 200, 150, 160}, 1, 50},       // the thread moved to a processor 50 ticks behind
        {{100, 90, 300, 100, 101}, 2, 200},  // the largest step is kept, every step counted
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        check::CounterWatch w;
        for (int64_t r : cases[i].reads) w.read(r);
        EXPECT_EQ((long)cases[i].reads.size(), w.reads) << "case " << i;
        EXPECT_EQ(cases[i].backward_steps, w.backward_steps) << "case " << i;
        EXPECT_EQ(cases[i].largest_back, w.largest_back) << "case " << i;
    }
}

check::Findings sample_findings()
{
    check::Findings f;
    f.version = "9.9";
    f.when = "2026-01-02 03:04";
    f.windows = "Windows XP 5.1.2600 Service Pack 3";
    f.processor = "Example CPU 1.00GHz";
    f.processors = 2;
    f.mmx = true;
    f.frequency = 3579545;
    f.read_seconds = 0.8e-6;
    for (int i = 0; i < 4; ++i) f.watch.read(i);
    f.processors_visited = 2;
    f.tours = 4;
    f.status_texts = {"ペルナモ：○", "spin 2ms：○"};
    f.passes = 100;
    f.title_update = {0.00076, 0.001234, 200};
    f.text_box_update = {0.00068, 0.0009, 100};
    f.reading[check::READ_LAP_2] = {0.002003, 0.0025, 100};
    f.reading[check::READ_LAP_3] = {0.008996, 0.0095, 100};
    f.reading[check::READ_HOOKWATCH] = {0.005001, 0.0051, 100};
    f.nominal[check::READ_LAP_2] = 0.002;
    f.nominal[check::READ_LAP_3] = 0.007;
    f.nominal[check::READ_HOOKWATCH] = 0.005;
    f.filters[check::READ_LAP_2] = {0.002001, 0, 100};
    f.filters[check::READ_LAP_3] = {0.007003, 0, 100};
    f.window_work[check::READ_LAP_2] = {0.000002, 0, 100};
    f.window_work[check::READ_LAP_3] = {0.001993, 0, 100};
    return f;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Report, Utf8WithMarkAndCrlfLineEnds)
{
    std::string r = check::compose_report(sample_findings());
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ("\xEF\xBB\xBF", r.substr(0, 3)) << "a byte-order mark first, for Notepad on XP";
    for (size_t at = r.find('\n'); at != std::string::npos; at = r.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && r[at - 1] == '\r') << "bare LF at byte " << at;
    EXPECT_EQ("\r\n", r.substr(r.size() - 2));
}

// Each figure shows in both parts, as the user reads it.
TEST(Report, EveryItemInBothLanguages)
{
    std::string r = check::compose_report(sample_findings());
    const char* expected[] = {
        "timing-check 9.9: この PC で読み取り値に含まれるもの",
        "timing-check 9.9: what a reading includes on this PC",
        "Windows XP 5.1.2600 Service Pack 3", "Example CPU 1.00GHz",
        "プロセッサの数:     2", "Processors:        2", "MMX:                あり", "MMX:               yes",
        "毎秒 3,579,545 カウント (1 カウント = 279.365 ns)",
        "3,579,545 ticks per second (one tick = 279.365 ns)",
        "0.800 µs (中央値)", "0.800 µs (median)",
        "中央値 0.760 ms、最大 1.234 ms (200 回)", "median 0.760 ms, max 1.234 ms (200 calls)",
        "中央値 0.680 ms、最大 0.900 ms (100 回)", "median 0.680 ms, max 0.900 ms (100 calls)",
        "    ID 0  ペルナモ：○", "    ID 1  spin 2ms：○",
        "100 パスの中央値", "medians of 100 passes",
        "読み取り値 8.996 ms / 公称 7.000 ms / フィルタの実測 7.003 ms / ウィンドウ更新 1.993 ms",
        "reading 8.996 ms / nominal 7.000 ms / the filters as the host measured them 7.003 ms / window work 1.993 ms",
        "reading 5.001 ms / nominal 5.000 ms / its filter's call alone",
        "ラップポイント 1 つにつき約 0.76 ms", "each lap point adds about 0.76 ms",
        "hookwatch adds about 0.68 ms", "ペルナモ3 は 8.996 ms を示しました (フィルタは 7 ms)",
        "ペルナモ3 showed 8.996 ms here (for 7 ms of filters)",
    };
    for (const char* e : expected) EXPECT_TRUE(has(r, e)) << "missing: " << e << "\nin:\n" << r;
    EXPECT_FALSE(has(r, "wine")) << "no wine line on Windows";
    check::Findings f = sample_findings();
    f.wine = "8.0";
    r = check::compose_report(f);
    EXPECT_TRUE(has(r, "(wine 8.0 の上で実行しました。以下の数値は wine のもので"));
    EXPECT_TRUE(has(r, "(run under wine 8.0: the figures below are wine's"));
}

// What the counter check means is chosen from what it saw, and only that sentence shows.
TEST(Report, CounterMeaningFollowsTheTour)
{
    struct Case {
        const char* name;
        int processors;
        std::vector<int64_t> reads;
        std::vector<std::string> shown, not_shown;
    } cases[] = {
        {"two processors, never back", 2, {1, 2, 3},
         {"逆行:               なし (3 回の読み取り、2 個のプロセッサを 4 巡)",
          "Ran backwards:     no (3 reads, over 2 processors, 4 rounds)",
          "whichever processor read it", "The counter can be trusted: a reading is good to about one read (0.800 µs)"},
         {"this PC has one processor", "differs between processors"}},
        {"one processor", 1, {1, 2, 3},
         {"this PC has one processor", "プロセッサが 1 つなので", "The counter can be trusted"},
         {"whichever processor read it", "differs between processors"}},
        // 3579545 ticks per second: 358 ticks are 100.013 µs.
        {"backwards by 358 ticks", 2, {1000, 1100, 742, 800, 799},
         {"逆行:               あり: 2 回、最大 358 カウント (100.013 µs)",
          "Ran backwards:     yes: 2 times, by up to 358 ticks (100.013 µs) (5 reads, over 2 processors, 4 rounds)",
          "a reading can be off by up to 100.013 µs", "読み取り値は最大 100.013 µs ずれ",
          "run the host on one processor", "otherwise do not trust differences below 100.013 µs",
          "[関係の設定]"},
         {"can be trusted", "信頼できます"}},
    };
    for (const Case& c : cases) {
        check::Findings f = sample_findings();
        f.processors = f.processors_visited = c.processors;
        f.watch = check::CounterWatch();
        for (int64_t r : c.reads) f.watch.read(r);
        std::string r = check::compose_report(f);
        for (const std::string& s : c.shown) EXPECT_TRUE(has(r, s)) << c.name << ": missing " << s;
        for (const std::string& s : c.not_shown) EXPECT_FALSE(has(r, s)) << c.name << ": shows " << s;
    }
}

}  // namespace
