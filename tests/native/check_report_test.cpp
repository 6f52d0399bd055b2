// Native tests of timing-check's portable part: the sums (median, largest, the counter's
// backward steps, the median pass taken apart) and the report's text, its encoding, the
// sentences chosen from the figures and chainwatch's table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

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
    f.median_pass.reading = 0.008996;
    f.median_pass.filters = 0.007003;
    f.median_pass.lap_point = 0.00131;
    f.median_pass.text_box = 0.00068;
    f.median_pass.loop = 0.000003;
    f.table = {"単位 ms、直近 100 パス (パス 1～100)",
               "  # フィルタ                      直近    中央値      最大   割合",
               "  1 spin 2ms                     2.001     2.000     2.126  28.6%",
               "    合計                         7.001     7.001     7.146 100.0%"};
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
        "プロセッサの数:     2 (このチェックで使えたのは 2 個)", "Processors:        2 (the check could use 2)",
        "MMX:                あり", "MMX:               yes",
        "毎秒 3,579,545 カウント (1 カウント = 279.365 ns)",
        "3,579,545 ticks per second (one tick = 279.365 ns)",
        "0.800 µs (中央値)", "0.800 µs (median)",
        "中央値 0.760 ms、最大 1.234 ms (200 回)", "median 0.760 ms, max 1.234 ms (200 calls)",
        "中央値 0.680 ms、最大 0.900 ms (100 回)", "median 0.680 ms, max 0.900 ms (100 calls)",
        "    ID 0  ペルナモ：○", "    ID 1  spin 2ms：○",
        "100 パスの中央値", "medians of 100 passes",
        "読み取り値 8.996 ms / 公称 7.000 ms / フィルタの実測 7.003 ms / ウィンドウ更新とホストのループ 1.993 ms",
        "reading 8.996 ms / nominal 7.000 ms / the filters as the host measured them 7.003 ms / window work and the host's loop 1.993 ms",
        "reading 5.001 ms / nominal 5.000 ms / its filter's call alone",
        "ラップポイント 1 つにつき約 1.310 ms", "each lap point adds about 1.310 ms",
        "hookwatch adds about 0.680 ms",
        "ペルナモ3 は 8.996 ms を示しました: フィルタ 7.003 ms (公称 7 ms) + ペルナモ2 1.310 ms + hookwatch 0.680 ms + 呼び出しの間のホストのループ 0.003 ms",
        "ペルナモ3 showed 8.996 ms here: 7.003 ms of filters (7 ms nominal) + 1.310 ms for ペルナモ2 + 0.680 ms for hookwatch + 0.003 ms for the host's loop",
    };
    for (const char* e : expected) EXPECT_TRUE(has(r, e)) << "missing: " << e << "\nin:\n" << r;
    EXPECT_FALSE(has(r, "wine")) << "no wine line on Windows";
    check::Findings f = sample_findings();
    f.wine = "8.0";
    r = check::compose_report(f);
    EXPECT_TRUE(has(r, "(wine 8.0 の上で実行しました。以下の数値は wine のもので"));
    EXPECT_TRUE(has(r, "(run under wine 8.0: the figures below are wine's"));
}

// chainwatch's table stands in each language's session part as the window showed it, line for
// line, between its heading and its note; a session without one says so.
TEST(Report, ChainwatchTableInBothLanguages)
{
    const check::Findings f = sample_findings();
    std::string block;
    for (const std::string& l : f.table) block += "    " + l + "\r\n";
    const std::string headings[] = {
        "  chainwatch (チェーンの最後、hookwatch より先にオン) の表、最後のパスの後:\r\n",
        "  chainwatch (last in the chain, switched on before hookwatch): its table after the last "
        "pass, in ms, as its window shows it (# index, フィルタ filter, 直近 last call, 中央値 median, "
        "最大 maximum, 割合 share, 合計 sum; 最も遅いパス the slowest pass against the median pass, "
        "filter by filter):\r\n"};
    const std::string notes[] = {"  (どの値もフィルタの呼び出しだけです。", "  (each figure is a filter's own call; "};
    std::string r = check::compose_report(f);
    for (int l = 0; l < 2; ++l)
        EXPECT_TRUE(has(r, headings[l] + block + notes[l])) << "language " << l << ":\n" << r;
    for (const char* chain : {"ラップポイント chainlap3.auf、hookwatch.auf、chainwatch.auf\r\n",
                              "lap point chainlap3.auf, hookwatch.auf, chainwatch.auf\r\n"})
        EXPECT_TRUE(has(r, chain)) << chain;

    check::Findings none = f;
    none.table.clear();
    r = check::compose_report(none);
    EXPECT_TRUE(has(r, headings[0] + "    (chainwatch は表を表示しませんでした)\r\n" + notes[0])) << r;
    EXPECT_TRUE(has(r, headings[1] + "    (chainwatch showed no table)\r\n" + notes[1])) << r;
}

// A tick's length in the unit that keeps it below 1000, a whole number without decimals.
TEST(Report, TickLength)
{
    struct Case {
        int64_t frequency;
        const char* tick;
    } cases[] = {
        {10000000, "100 ns"},       // 10 MHz
        {3579545, "279.365 ns"},    // the ACPI timer's 3,579,545 Hz
        {1000, "1 ms"},             // 1 kHz
        {3000000000LL, "0.333 ns"}, // 3 GHz, the processor's own clock
        {2500, "400 µs"},
    };
    for (const Case& c : cases) {
        check::Findings f = sample_findings();
        f.frequency = c.frequency;
        std::string r = check::compose_report(f);
        EXPECT_TRUE(has(r, std::string("(one tick = ") + c.tick + ")\r\n")) << c.frequency << " Hz:\n" << r;
        EXPECT_TRUE(has(r, std::string("(1 カウント = ") + c.tick + ")\r\n")) << c.frequency << " Hz";
    }
}

// What the counter check means is chosen from what it saw (the PC's processors, those the check
// could use, the backward steps), and only that sentence shows.
TEST(Report, CounterMeaningFollowsTheTour)
{
    const std::string trusted = "The counter can be trusted", differs = "differs between processors";
    struct Case {
        const char* name;
        int processors, visited;
        std::vector<int64_t> reads;
        std::vector<std::string> shown, not_shown;
    } cases[] = {
        {"two processors, never back", 2, 2, {1, 2, 3},
         {"逆行:               なし (3 回の読み取り、2 個のプロセッサを 4 巡)",
          "Ran backwards:     no (3 reads, over 2 processors, 4 rounds)",
          "whichever processor read it", trusted + ": a reading is good to about one read (0.800 µs)"},
         {"this PC has one processor", differs, "not compared"}},
        {"one processor", 1, 1, {1, 2, 3},
         {"Processors:        1 (the check could use 1)", "over 1 processor, 4 rounds",
          "this PC has one processor", "プロセッサが 1 つなので", trusted},
         {"whichever processor read it", differs, "not compared"}},
        // Run with its affinity cut to one of the PC's processors: nothing was compared.
        {"one of 15 processors usable", 15, 1, {1, 2, 3},
         {"Processors:        15 (the check could use 1)", "プロセッサの数:     15 (このチェックで使えたのは 1 個)",
          "over 1 processor, 4 rounds", "1 個のプロセッサを 4 巡",
          "so the counter was not compared between processors", "プロセッサの間でカウンタを比べていません",
          "The counter was not compared between processors", "カウンタはプロセッサの間で比べていません"},
         {"readings on this PC can be trusted", trusted, "信頼できます", "this PC has one processor", differs}},
        // 3579545 ticks per second: 358 ticks are 100.013 µs.
        {"backwards by 358 ticks", 2, 2, {1000, 1100, 742, 800, 799},
         {"逆行:               あり: 2 回、最大 358 カウント (100.013 µs)",
          "Ran backwards:     yes: 2 times, by up to 358 ticks (100.013 µs) (5 reads, over 2 processors, 4 rounds)",
          "a reading can be off by up to 100.013 µs", "読み取り値は最大 100.013 µs ずれ",
          "run the host on one processor", "otherwise do not trust differences below 100.013 µs",
          "[関係の設定]"},
         {"can be trusted", "信頼できます"}},
        {"exactly one step back", 4, 4, {500, 600, 590, 700},
         {"Ran backwards:     yes: 1 time, by up to 10 ticks", "逆行:               あり: 1 回、最大 10 カウント",
          "The counter differs between processors: run the host on one processor",
          "カウンタがプロセッサごとにずれています"},
         {"can be trusted", "信頼できます", "1 times"}},
        {"back on one processor", 1, 1, {500, 600, 590, 700},
         {"yes: 1 time", "the counter went back even on one processor",
          "goes back even on one processor: do not trust differences below 2.794 µs",
          "1 つのプロセッサの上でもカウンタが戻りました"},
         {"can be trusted", "信頼できます", differs}},
    };
    for (const Case& c : cases) {
        check::Findings f = sample_findings();
        f.processors = c.processors;
        f.processors_visited = c.visited;
        f.watch = check::CounterWatch();
        for (int64_t r : c.reads) f.watch.read(r);
        std::string r = check::compose_report(f);
        for (const std::string& s : c.shown) EXPECT_TRUE(has(r, s)) << c.name << ": missing " << s;
        for (const std::string& s : c.not_shown) EXPECT_FALSE(has(r, s)) << c.name << ": shows " << s;
    }
}

// The number right after each marker in turn, each marker looked for after the one before; as
// many as were found in that order.
std::vector<std::string> numbers_after(const std::string& text, const std::vector<const char*>& markers)
{
    std::vector<std::string> numbers;
    size_t at = 0;
    for (const char* marker : markers) {
        at = text.find(marker, at);
        if (at == std::string::npos) break;
        at += strlen(marker);
        size_t end = text.find_first_not_of("-0123456789.", at);
        numbers.push_back(text.substr(at, end - at));
    }
    return numbers;
}

// A pass of the session: ペルナモ2's and ペルナモ3's readings, hookwatch's, and the host's timing of
// the 2 ms filter, the 5 ms one (hookwatch's call), ペルナモ2's and ペルナモ3's calls; milliseconds.
check::Pass pass_ms(double lap2, double lap3, double hooked, double spin_2ms, double spin_5ms,
                    double lap2_call, double lap3_call)
{
    check::Pass p;
    p.reading[check::READ_LAP_2] = lap2 / 1e3;
    p.reading[check::READ_LAP_3] = lap3 / 1e3;
    p.reading[check::READ_HOOKWATCH] = hooked / 1e3;
    p.spin_2ms = spin_2ms / 1e3;
    p.spin_5ms = spin_5ms / 1e3;
    p.lap_2 = lap2_call / 1e3;
    p.lap_3 = lap3_call / 1e3;
    return p;
}

// The summary explains ペルナモ3's median reading with amounts that make it: the filters, ペルナモ2's
// call, hookwatch's text box and the host's loop add up to the reading within the report's
// rounding, the lap point's and hookwatch's amounts are those the sentence before names, and
// the reading is the one the session lists. Sets of passes where a lap point's calls differ
// (the first window update of a pass costs more), with spikes, of one pass and of an even count.
TEST(Report, SummaryAddsUpToTheReading)
{
    struct Case {
        const char* name;
        std::vector<check::Pass> passes;
    } cases[] = {
        {"one pass", {pass_ms(2.004, 8.665, 5.002, 2.002, 5.331, 1.328, 0.488)}},
        {"lap points' calls differ",
         {pass_ms(2.006, 7.881, 5.002, 2.002, 5.334, 0.498, 0.321),
          pass_ms(2.005, 7.950, 5.002, 2.003, 5.290, 0.610, 0.330),
          pass_ms(2.006, 7.802, 5.001, 2.002, 5.351, 0.401, 0.302)}},
        {"spikes in the window work",
         {pass_ms(2.004, 18.310, 5.002, 2.002, 15.800, 0.460, 0.300),
          pass_ms(2.004, 7.830, 5.002, 2.002, 5.360, 0.420, 0.910),
          pass_ms(2.013, 12.910, 5.002, 2.011, 5.340, 5.510, 0.300),
          pass_ms(2.004, 7.790, 5.003, 2.002, 5.310, 0.440, 0.320),
          pass_ms(2.005, 7.845, 5.002, 2.003, 5.302, 0.500, 0.330)}},
        {"an even count: the middle two",
         {pass_ms(2.004, 8.001, 5.002, 2.002, 5.400, 0.560, 0.300),
          pass_ms(2.004, 8.222, 5.002, 2.002, 5.349, 0.830, 0.310),
          pass_ms(2.004, 8.100, 5.002, 2.002, 5.351, 0.700, 0.320),
          pass_ms(2.004, 8.500, 5.002, 2.002, 5.650, 0.800, 0.330)}},
        {"halves to round", {pass_ms(2.0045, 7.0035, 5.0005, 2.0015, 5.0015, 0.0005, 0.0005)}},
    };
    // Each sentence's numbers, found after the words before them.
    struct Language {
        const char* name;
        std::vector<const char*> adds, so;
    } languages[] = {
        {"English", {"each lap point adds about ", "hookwatch adds about "},
         {"That is why ペルナモ3 showed ", " here: ", " ms of filters (7 ms nominal) + ", " ms for ペルナモ2 + ",
          " ms for hookwatch + "}},
        {"Japanese", {"ラップポイント 1 つにつき約 ", "ラップポイントに約 "},
         {"ペルナモ3 は ", " ms を示しました: フィルタ ", " ms (公称 7 ms) + ペルナモ2 ", " ms + hookwatch ",
          " ms + 呼び出しの間のホストのループ "}},
    };
    const double rounding = 5 * 0.0005 + 1e-9;  // five figures shown to 0.001 ms
    for (const Case& c : cases) {
        check::Findings f = sample_findings();
        check::sum_up(c.passes, 0.002, 0.005, &f);
        std::string r = check::compose_report(f);
        std::vector<std::string> listed = numbers_after(r, {"ペルナモ3's title (chainlap3.auf; span: the 2 ms and 5 ms filters)\r\n      reading "});
        ASSERT_EQ(1u, listed.size()) << c.name << ":\n" << r;
        for (const Language& l : languages) {
            std::vector<std::string> adds = numbers_after(r, l.adds), so = numbers_after(r, l.so);
            ASSERT_EQ(2u, adds.size()) << c.name << ", " << l.name << ":\n" << r;
            ASSERT_EQ(5u, so.size()) << c.name << ", " << l.name << ":\n" << r;
            double reading = atof(so[0].c_str()), filters = atof(so[1].c_str()),
                   lap = atof(so[2].c_str()), box = atof(so[3].c_str()), loop = atof(so[4].c_str());
            EXPECT_NEAR(reading, filters + lap + box + loop, rounding)
                << c.name << ", " << l.name << ": " << so[0] << " = " << so[1] << " + " << so[2]
                << " + " << so[3] << " + " << so[4];
            EXPECT_EQ(listed[0], so[0]) << c.name << ", " << l.name << ": the reading listed";
            EXPECT_EQ(adds[0], so[2]) << c.name << ", " << l.name << ": the lap point's amount";
            EXPECT_EQ(adds[1], so[3]) << c.name << ", " << l.name << ": hookwatch's amount";
        }
    }
}

// One pass is no median, and one call no spread.
TEST(Report, OnePassIsNoMedian)
{
    check::Findings f = sample_findings();
    check::sum_up({pass_ms(2.004, 8.665, 5.002, 2.002, 5.331, 1.328, 0.488)}, 0.002, 0.005, &f);
    std::string r = check::compose_report(f);
    for (const char* shown : {"timing the 5 ms filter; one pass:", "5 ms のフィルタを計測、1 パスの値:",
                              "hookwatch's text-box update:     0.329 ms (one call)",
                              "hookwatch のテキストボックス更新:   0.329 ms (1 回)"})
        EXPECT_TRUE(has(r, shown)) << "missing " << shown << " in:\n" << r;
    for (const char* not_shown : {"medians of", "パスの中央値", "1 calls"})
        EXPECT_FALSE(has(r, not_shown)) << "shows " << not_shown;
}

}  // namespace
