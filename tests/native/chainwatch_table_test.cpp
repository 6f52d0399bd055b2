// chainwatch's table from a copy of its pass history, natively with the sanitizers: names cut at
// a character's end, and every row's figures against a slow exact oracle over random passes
// (rows not called in some, negative times, times far past 32 bits, counters from 1 kHz to
// 4 GHz), plus the cases a table must not get wrong.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "chainwatch/table.h"

namespace {

// --- names ------------------------------------------------------------------------------------

TEST(ChainwatchTable, NamesCutAtTheEndOfACharacterWithAnEllipsis)
{
    const std::string dbcs = "\x83\x74";  // フ
    const std::string ellipsis = "\x81\x63";  // …
    struct Case {
        const char* label;
        std::string name, shown;
    } cases[] = {
        {"short", "Blur", "Blur"},
        {"24 bytes", std::string(24, 'a'), std::string(24, 'a')},
        {"25 bytes: cut, and ended with the ellipsis", std::string(25, 'a'),
         std::string(22, 'a') + ellipsis},
        {"23 bytes, then a double-byte character", std::string(23, 'a') + dbcs + "b",
         std::string(22, 'a') + ellipsis},
        {"21 bytes, then a double-byte character: the ellipsis after a whole one",
         std::string(21, 'a') + dbcs + "bb", std::string(21, 'a') + ellipsis},
        {"20 bytes and a double-byte character", std::string(20, 'a') + dbcs + "bbb",
         std::string(20, 'a') + dbcs + ellipsis},
        {"twelve double-byte characters, whole", [&] {
             std::string s;
             for (int i = 0; i < 12; ++i) s += dbcs;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 12; ++i) s += dbcs;
             return s;
         }()},
        {"twelve double-byte characters and one more", "" + [&] {
             std::string s;
             for (int i = 0; i < 13; ++i) s += dbcs;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 11; ++i) s += dbcs;
             return s + ellipsis;
         }()},
        {"a lead byte last", "ab\x83", "ab\x83"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        char out[NAME_SIZE + 8];
        memset(out, '-', sizeof out);
        copy_name(out, c.name.c_str());
        EXPECT_EQ(c.shown, std::string(out)) << c.label;
        EXPECT_EQ('-', out[NAME_SIZE]) << c.label << ": written past the name";
    }
    char out[NAME_SIZE];
    copy_name(out, nullptr);
    EXPECT_EQ("", std::string(out));
}

// --- a table from passes ---------------------------------------------------------------------

TableRow row(int32_t index, bool own, const char* name)
{
    TableRow r;
    r.index = index;
    r.own = own;
    copy_name(r.name, name);
    return r;
}

struct Parsed {
    std::vector<std::string> lines;
    // Each row's figures as written: last, median, maximum, share; the sum row last.
    std::vector<std::vector<std::string>> figures;
    std::string text;
    const std::string& text_of() const { return text; }
};

Parsed parse(const std::string& text)
{
    Parsed p;
    p.text = text;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        p.lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // The rows of the first part, up to its sum's.
    for (size_t i = 2; i < p.lines.size(); ++i) {
        const std::string& line = p.lines[i];
        if (line.size() < 28) continue;
        bool sum = line.compare(4, 4, "\x8D\x87\x8C\x76") == 0;
        std::vector<std::string> words;
        size_t k = 28;
        while (k < line.size()) {
            while (k < line.size() && line[k] == ' ') ++k;
            size_t start = k;
            while (k < line.size() && line[k] != ' ') ++k;
            if (k > start) words.push_back(line.substr(start, k - start));
        }
        p.figures.push_back(words);
        if (sum) break;
    }
    return p;
}

std::string table_of(const TableInput& in)
{
    static char out[TABLE_TEXT_SIZE];
    memset(out, '#', sizeof out);
    write_table(out, &in);
    return out;
}

TableInput input(const std::vector<TableRow>& rows, const std::vector<int64_t>& values,
                 uint32_t frequency)
{
    TableInput in = {};
    in.rows = rows.data();
    in.row_count = (int32_t)rows.size();
    in.values = values.data();
    in.passes = rows.empty() ? 0 : (uint32_t)(values.size() / rows.size());
    in.first_pass = 1;
    in.unit_frequency = frequency;
    return in;
}

// ms with three decimals, rounded half away from zero: units * 1000 / frequency.
std::string ms_text(__int128 units_twice, uint32_t frequency)
{
    __int128 us = units_twice * 500000;
    bool negative = us < 0;
    if (negative) us = -us;
    us = (us + frequency / 2) / frequency;
    char text[64];
    snprintf(text, sizeof text, "%s%lld.%03lld", negative && us != 0 ? "-" : "", (long long)(us / 1000),
             (long long)(us % 1000));
    return text;
}

std::string share_text(int64_t part, int64_t whole)
{
    if (whole <= 0) return "-";
    while (whole >= (int64_t)1 << 31) {
        whole >>= 1;
        part >>= 1;
    }
    bool negative = part < 0;
    int64_t magnitude = negative ? -part : part;
    int64_t q = (magnitude * 1000 + whole / 2) / whole;
    char text[64];
    snprintf(text, sizeof text, "%s%lld.%lld%%", negative && q ? "-" : "", (long long)(q / 10),
             (long long)(q % 10));
    return text;
}

std::vector<std::string> figures_of(std::vector<int64_t> v, int64_t last, int64_t total,
                                    uint32_t frequency)
{
    if (v.empty()) return {"-", "-", "-", "-"};
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    __int128 median_twice = n % 2 ? 2 * (__int128)v[n / 2] : (__int128)v[n / 2 - 1] + v[n / 2];
    int64_t sum = 0;
    for (int64_t x : v) sum += x;
    return {ms_text(2 * (__int128)last, frequency), ms_text(median_twice, frequency),
            ms_text(2 * (__int128)v.back(), frequency), share_text(sum, total)};
}

// Random passes over a table of rows, against the oracle.
TEST(ChainwatchTable, RandomPassesAgainstAnExactOracle)
{
    std::mt19937 random(20261218);
    for (int round = 0; round < 300; ++round) {
        const uint32_t frequency = round % 10 == 0 ? 4000000000u : 1 + random() % 20000000;
        const int count = 1 + random() % 8;
        std::vector<TableRow> rows;
        for (int r = 0; r < count; ++r) rows.push_back(row(r, true, "F"));
        const uint32_t passes = 1 + random() % PASSES_MAX;
        std::vector<int64_t> values((size_t)passes * count);
        for (int64_t& v : values) {
            uint32_t kind = random() % 16;
            v = kind < 3   ? TABLE_NOT_CALLED
                : kind < 4 ? -(int64_t)(random() % 1000)
                : kind < 5 ? (int64_t)random() << (random() % 20)
                           : (int64_t)(random() % 100000);
        }
        // The oracle: each row's times in the passes it was called in, the sums of each pass.
        std::vector<std::vector<int64_t>> times(count);
        std::vector<int64_t> last(count, 0), sums;
        int64_t last_sum = 0, total = 0;
        for (uint32_t k = 0; k < passes; ++k) {
            bool any = false;
            int64_t sum = 0;
            for (int r = 0; r < count; ++r) {
                int64_t v = values[(size_t)k * count + r];
                if (v == TABLE_NOT_CALLED) continue;
                times[r].push_back(v);
                last[r] = v;
                sum += v;
                total += v;
                any = true;
            }
            if (any) {
                sums.push_back(sum);
                last_sum = sum;
            }
        }
        Parsed t = parse(table_of(input(rows, values, frequency)));
        ASSERT_EQ(rows.size() + 1, t.figures.size()) << "round " << round;
        for (int r = 0; r < count; ++r)
            EXPECT_EQ(figures_of(times[r], last[r], total, frequency), t.figures[r])
                << "round " << round << ", row " << r << " of " << count;
        EXPECT_EQ(figures_of(sums, last_sum, total, frequency), t.figures.back())
            << "round " << round << ", the sum";
    }
}

// A table asked for more passes than the history holds covers the latest; a large total still
// shares out to 100%; a row never called reads "-".
TEST(ChainwatchTable, WhatATableMustNotGetWrong)
{
    std::vector<TableRow> rows = {row(0, true, "A")};
    std::vector<int64_t> values(PASSES_MAX + 5, 1000);
    values[0] = 9000;
    TableInput in = input(rows, values, 1000000);
    Parsed t = parse(table_of(in));
    ASSERT_EQ(2u, t.figures.size());
    EXPECT_EQ((std::vector<std::string>{"1.000", "1.000", "1.000", "100.0%"}), t.figures[0]);

    // Two filters of 3 * 10^9 ticks at 1 MHz, and of 300 s at 3 GHz: no product outgrows 64 bits.
    rows.push_back(row(1, true, "B"));
    values = {1500000000, 1500000000, 1500000000, 1500000000};
    t = parse(table_of(input(rows, values, 1000000)));
    ASSERT_EQ(3u, t.figures.size());
    EXPECT_EQ("50.0%", t.figures[0][3]);
    EXPECT_EQ("50.0%", t.figures[1][3]);
    EXPECT_EQ((std::vector<std::string>{"3000000.000", "3000000.000", "3000000.000", "100.0%"}),
              t.figures[2]);
    values = {900000000000LL, 900000000000LL, 900000000000LL, TABLE_NOT_CALLED};
    t = parse(table_of(input(rows, values, 3000000000u)));
    EXPECT_EQ((std::vector<std::string>{"300000.000", "300000.000", "300000.000", "66.7%"}),
              t.figures[0]);
    EXPECT_EQ((std::vector<std::string>{"300000.000", "300000.000", "300000.000", "33.3%"}),
              t.figures[1]);
    EXPECT_EQ("600000.000", t.figures[2][2]);

    // No rows: the headings and an empty sum; nothing written past the buffer.
    static char out[TABLE_TEXT_SIZE + 16];
    memset(out, '#', sizeof out);
    TableInput empty = input({}, {}, 1);
    write_table(out, &empty);
    EXPECT_EQ('#', out[TABLE_TEXT_SIZE]);
    t = parse(out);
    ASSERT_EQ(3u, t.lines.size());
    EXPECT_EQ((std::vector<std::string>{"-", "-", "-", "-"}), t.figures[0]);
}

// The heading says what the first part covers: the passes it holds, their numbers since
// switch-on, and whether they are the saved output's.
TEST(ChainwatchTable, HeadingSaysWhatThePartCovers)
{
    const std::string unit = "\x92\x50\x88\xCA ms\x81\x41", recent = "\x92\xBC\x8B\xDF ";
    const std::string saved = "\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD ";
    const std::string passes = " \x83\x70\x83\x58", from = " (\x83\x70\x83\x58 ", to = "\x81\x60";
    const struct {
        const char* label;
        uint32_t passes, first;
        bool saved;
        std::string heading;
    } cases[] = {
        {"16 passes since switch-on", 16, 1, false, unit + recent + "16" + passes + from + "1" + to + "16)"},
        {"more than a table covers: the latest 1000", 1200, 5, false,
         unit + recent + "1000" + passes + from + "205" + to + "1204)"},
        {"the saved output", 99, 102, true, unit + saved + "99" + passes + from + "102" + to + "200)"},
        {"none yet", 0, 0, false, unit + recent + "0" + passes},
    };
    std::vector<TableRow> rows = {row(0, true, "A")};
    for (const auto& c : cases) {
        std::vector<int64_t> values(c.passes, 1000);
        TableInput in = input(rows, values, 1000000);
        in.first_pass = c.first;
        in.saved = c.saved;
        EXPECT_EQ(c.heading, parse(table_of(in)).lines[0]) << c.label;
    }
}

// A figure in ms with three decimals as whole microseconds: "+4.567" is 4567.
int64_t us_of(const std::string& figure)
{
    std::string digits;
    for (char c : figure)
        if (c != '.' && c != '+') digits += c;
    return atoll(digits.c_str());
}

// Under the first part: the slowest pass against the median pass (the lower of the two middle
// ones, equal sums in pass order), its parts largest first and adding up, as shown, to the
// difference shown; and the passes over the frame budget with the filter that took the most
// time in the most of them. Random passes, against a slow oracle.
TEST(ChainwatchTable, SlowestPassTakenApartAndTheFrameBudget)
{
    const std::string slowest_head = "\x8D\xC5\x82\xE0\x92\x78\x82\xA2\x83\x70\x83\x58 ";
    const std::string against = "\x81\x41\x92\x86\x89\x9B\x92\x6C\x82\xCC\x83\x70\x83\x58 ";
    const std::string by = " \x82\xE6\x82\xE8 ", comma = "\x81\x41", others = "\x82\xD9\x82\xA9";
    const std::string over_head = "\x96\xDA\x95\x57\x92\xB4\x82\xA6: ", mostly = "\x81\x41\x8E\xE5\x82\xC9 ";
    std::mt19937 random(20261220);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const uint32_t frequency = round % 3 == 0 ? 1000 : 1 + random() % 20000000;
        const int count = 1 + random() % 6;
        std::vector<TableRow> rows;
        std::vector<std::string> names;
        for (int r = 0; r < count; ++r) {
            // Some rounds with names as long as a row holds, for a line too narrow for them.
            const size_t pad = round % 4 == 1 ? NAME_CELLS - 2 : random() % 12;
            names.push_back(std::string("F") + std::to_string(r) + std::string(pad, 'x'));
            rows.push_back(row(r, true, names.back().c_str()));
        }
        const uint32_t passes = 2 + random() % 60;
        std::vector<int64_t> values((size_t)passes * count);
        // Few distinct values, so that sums tie.
        for (int64_t& v : values) {
            uint32_t kind = random() % 10;
            v = kind < 2   ? (int64_t)TABLE_NOT_CALLED
                : kind < 3 ? -(int64_t)(random() % 5)
                           : (int64_t)(random() % 4) * 1000 + random() % 3;
        }
        const uint32_t first = 1 + random() % 500, fps = random() % 3 ? 1 + random() % 240 : 0;
        TableInput in = input(rows, values, frequency);
        in.first_pass = first;
        in.fps = fps;
        static char out[TABLE_TEXT_SIZE];
        const int32_t returned = write_table(out, &in);
        Parsed t = parse(out);

        // The oracle: the passes with a call, stable-sorted by sum.
        struct P {
            uint32_t k;
            int64_t sum;
        };
        std::vector<P> called;
        for (uint32_t k = 0; k < passes; ++k) {
            int64_t sum = 0;
            bool any = false;
            for (int r = 0; r < count; ++r) {
                int64_t v = values[(size_t)k * count + r];
                if (v == TABLE_NOT_CALLED) continue;
                sum += v;
                any = true;
            }
            if (any) called.push_back({k, sum});
        }
        auto value = [&](uint32_t k, int r) {
            int64_t v = values[(size_t)k * count + r];
            return v == TABLE_NOT_CALLED ? 0 : v;
        };
        auto us = [&](int64_t ticks) {  // rounded half away from zero
            __int128 n = (__int128)ticks * 1000000;
            __int128 q = ((n < 0 ? -n : n) + frequency / 2) / frequency;
            return (int64_t)(n < 0 ? -q : q);
        };
        std::string line;
        for (const std::string& l : t.lines)
            if (l.compare(0, slowest_head.size(), slowest_head) == 0) line = l;
        if (called.size() < 2) {
            EXPECT_EQ(-1, returned);
            EXPECT_EQ("", line);
        } else {
            std::vector<P> order = called;
            std::stable_sort(order.begin(), order.end(), [](const P& a, const P& b) { return a.sum < b.sum; });
            const P top = order.back(), median = order[(order.size() - 1) / 2];
            EXPECT_EQ((int32_t)top.k, returned);
            ASSERT_NE("", line) << "no line of the slowest pass";
            // "最も遅いパス N: X ms、中央値のパス M より +E ms = ..."
            size_t at = slowest_head.size(), colon = line.find(": ", at);
            EXPECT_EQ(std::to_string(first + top.k), line.substr(at, colon - at)) << line;
            size_t ms_end = line.find(" ms", colon);
            EXPECT_EQ(us(top.sum), us_of(line.substr(colon + 2, ms_end - colon - 2))) << line;
            size_t m_at = line.find(against, ms_end) + against.size(), m_end = line.find(by, m_at);
            EXPECT_EQ(std::to_string(first + median.k), line.substr(m_at, m_end - m_at)) << line;
            size_t e_at = m_end + by.size(), e_end = line.find(" ms", e_at);
            const int64_t shown_excess = us_of(line.substr(e_at, e_end - e_at));
            EXPECT_EQ(us(top.sum) - us(median.sum), shown_excess) << line;
            // The parts: names in the order of their growth, largest first, then perhaps the rest.
            std::vector<std::pair<int64_t, int>> growth;
            for (int r = 0; r < count; ++r) {
                int64_t g = value(top.k, r) - value(median.k, r);
                if (g != 0) growth.push_back({g, r});
            }
            std::stable_sort(growth.begin(), growth.end(),
                             [](const std::pair<int64_t, int>& a, const std::pair<int64_t, int>& b) {
                                 return a.first > b.first;
                             });
            std::string rest = e_end + 3 < line.size() ? line.substr(e_end + 3) : "";
            ASSERT_EQ(growth.empty(), rest.empty()) << line;
            if (!rest.empty()) {
                ASSERT_EQ(0u, rest.compare(0, 3, " = ")) << line;
                rest = rest.substr(3);
            }
            int64_t parts_sum = 0;
            size_t named = 0;
            bool lumped = false;
            while (!rest.empty()) {
                size_t end = rest.find(comma);
                std::string piece = rest.substr(0, end);
                rest = end == std::string::npos ? "" : rest.substr(end + comma.size());
                size_t space = piece.rfind(' ');
                std::string name = piece.substr(0, space);
                parts_sum += us_of(piece.substr(space + 1));
                ASSERT_FALSE(lumped) << "a part after the rest: " << line;
                if (name == others) {
                    lumped = true;
                    continue;
                }
                ASSERT_LT(named, growth.size()) << line;
                // The name whole, or (the largest only) cut and ending in "…".
                const std::string& full = names[growth[named].second];
                const std::string ellipsis = "\x81\x63";
                if (name != full) {
                    EXPECT_EQ(0u, named) << "a part's name cut that is not the largest: " << line;
                    ASSERT_GT(name.size(), ellipsis.size()) << line;
                    EXPECT_EQ(ellipsis, name.substr(name.size() - ellipsis.size())) << line;
                    EXPECT_EQ(0u, full.compare(0, name.size() - ellipsis.size(), name, 0,
                                               name.size() - ellipsis.size()))
                        << line;
                }
                ++named;
            }
            EXPECT_EQ(shown_excess, parts_sum) << "the parts do not add up: " << line;
            EXPECT_EQ(named < growth.size(), lumped) << line;
            EXPECT_LE(line.size(), (size_t)RUN_LINE_CELLS) << line;
        }

        // The frame budget.
        std::string over;
        for (const std::string& l : t.lines)
            if (l.compare(0, over_head.size(), over_head) == 0) over = l;
        if (fps == 0) {
            EXPECT_EQ("", over);
            continue;
        }
        uint64_t expected = 0;
        std::vector<int> leads(count, 0);
        for (const P& p : called) {
            if (p.sum * (int64_t)fps <= (int64_t)frequency) continue;
            ++expected;
            int lead = 0;
            for (int r = 1; r < count; ++r)
                if (value(p.k, r) > value(p.k, lead)) lead = r;
            ++leads[lead];
        }
        int lead = 0;
        for (int r = 1; r < count; ++r)
            if (leads[r] > leads[lead]) lead = r;
        char budget_ms[32];  // 1000 / fps ms, rounded half up to the microsecond
        const uint32_t budget_us = (2000000 + fps) / (2 * fps);
        snprintf(budget_ms, sizeof budget_ms, "%u.%03u", budget_us / 1000, budget_us % 1000);
        std::string want = over_head + std::to_string(expected) + " \x83\x70\x83\x58 (" + std::to_string(fps) +
                           " fps = " + budget_ms + " ms)";
        if (expected > 0)
            want += mostly + names[lead] + " (" + std::to_string(leads[lead]) + " \x83\x70\x83\x58)";
        EXPECT_EQ(want, over);
    }
}

// The second part's 前回比: each mean against the save before's, signed, one decimal; "-" where
// the filter was not in the save before.
TEST(ChainwatchTable, MeansAgainstTheSaveBefore)
{
    std::vector<TableRow> rows = {row(0, true, "A"), row(1, true, "B"), row(2, true, "C")};
    RunFigures figures[3] = {{true, 100, 110000, 0, 0, 0, true, 50, 50000},   // 1.1 against 1.0
                             {true, 10, 10000, 0, 0, 0, true, 4, 5000},       // 1.0 against 1.25
                             {true, 3, 3000, 0, 0, 0, false, 0, 0}};          // not in it
    RunPart run = {true, 10, figures, {true, 10, 123000, 0, 0, 0, true, 5, 50000}, 0, 0, true};
    std::vector<int64_t> none(3, TABLE_NOT_CALLED);
    TableInput in = input(rows, none, 1000000);
    in.run = &run;
    Parsed t = parse(table_of(in));
    // The second part's column headings, then its rows and the sum: each line's last word.
    size_t heading = 0;
    while (heading < t.lines.size() && t.lines[heading].find("\x89\xF1\x90\x94") == std::string::npos)
        ++heading;
    ASSERT_LT(heading + 4, t.lines.size());
    const std::string compared = "\x91\x4F\x89\xF1\x94\xE4";  // 前回比
    EXPECT_EQ(compared, t.lines[heading].substr(t.lines[heading].size() - compared.size()));
    EXPECT_LE(t.lines[heading].size(), (size_t)RUN_LINE_CELLS);
    const char* expected[] = {"+10.0%", "-20.0%", "-", "+23.0%"};
    for (int i = 0; i < 4; ++i) {
        const std::string& line = t.lines[heading + 1 + i];
        EXPECT_EQ(expected[i], line.substr(line.find_last_of(' ') + 1)) << line;
        EXPECT_LE(line.size(), (size_t)RUN_LINE_CELLS) << line;
    }
    // No save before: no column.
    run.compared = false;
    t = parse(table_of(in));
    EXPECT_EQ(std::string::npos, t.text_of().find(compared));
}

// The second part: each row's calls, total seconds, mean, 99th percentile, maximum and share,
// the sum row, and the calls not counted; counts past 2^32 and a ten-hour total.
TEST(ChainwatchTable, SecondPartOfTheWholeRun)
{
    std::vector<TableRow> rows = {row(0, true, "A"), row(1, true, "B"), row(2, false, "B copy")};
    RunFigures figures[3] = {{true, 5000000000ULL, 36000000000LL, 7300, 9000},
                             {true, 500, 2500000, 5100, 6000},
                             {false, 0, 0, 0, 0}};
    RunPart run = {true, 700, figures, {true, 500, 36002500000LL, 72006000, 72010000}, 17};
    std::vector<int64_t> none(3, TABLE_NOT_CALLED);
    TableInput in = input(rows, none, 1000000);
    in.run = &run;
    Parsed t = parse(table_of(in));
    // The first part, an empty line, then the second.
    ASSERT_GE(t.lines.size(), 13u);
    EXPECT_EQ("", t.lines[6]);
    EXPECT_EQ("\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD: 700 \x83\x70\x83\x58", t.lines[7]);
    EXPECT_EQ(88u, t.lines[8].size()) << t.lines[8];
    const std::vector<std::vector<std::string>> expected = {
        {"5000000000", "36000.000", "0.007", "7.300", "9.000", "100.0%"},  // 7.2 ticks a call
        {"500", "2.500", "5.000", "5.100", "6.000", "0.0%"},
        {"-", "-", "-", "-", "-", "-"},
        {"500", "36002.500", "72005.000", "72006.000", "72010.000", "100.0%"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        std::vector<std::string> words;
        const std::string& line = t.lines[9 + i];
        for (size_t k = 28; k < line.size();) {
            while (k < line.size() && line[k] == ' ') ++k;
            size_t start = k;
            while (k < line.size() && line[k] != ' ') ++k;
            if (k > start) words.push_back(line.substr(start, k - start));
        }
        EXPECT_EQ(expected[i], words) << "line " << i << ": " << line;
        EXPECT_LE(line.size(), 88u) << line;
    }
    EXPECT_EQ("\x8C\x76\x91\xAA\x82\xC5\x82\xAB\x82\xC8\x82\xA9\x82\xC1\x82\xBD\x8C\xC4\x82\xD1\x8F\x6F\x82\xB5: 17",
              t.lines[13]);

    // Since switch-on, nothing lost: no line for it; a row with no calls reads 0 and "-".
    figures[1].calls = 0;
    run = {false, 3, figures, {true, 0, 0, 0, 0}, 0};
    t = parse(table_of(in));
    ASSERT_EQ(13u, t.lines.size());
    EXPECT_EQ("\x83\x49\x83\x93\x82\xA9\x82\xE7: 3 \x83\x70\x83\x58", t.lines[7]);
    EXPECT_NE(std::string::npos, t.lines[10].find("           0          -")) << t.lines[10];

    // The mean keeps its fraction of a tick: a 1 kHz counter, and a count past 2^44.
    const struct {
        uint64_t calls;
        int64_t total;
        uint32_t frequency;
        const char* mean;
    } means[] = {
        {4, 30, 1000, "7.500"},
        {1ull << 50, (3ll << 50) + (1ll << 49), 1000000, "0.004"},
        {3, -7, 1000, "-2.333"},
    };
    for (const auto& m : means) {
        figures[0] = {true, m.calls, m.total, 0, 0};
        run = {false, 3, figures, figures[0], 0};
        in.unit_frequency = m.frequency;
        t = parse(table_of(in));
        std::vector<std::string> words;
        const std::string& line = t.lines[9];
        for (size_t k = 28; k < line.size();) {
            while (k < line.size() && line[k] == ' ') ++k;
            size_t start = k;
            while (k < line.size() && line[k] != ' ') ++k;
            if (k > start) words.push_back(line.substr(start, k - start));
        }
        ASSERT_EQ(6u, words.size()) << line;
        EXPECT_EQ(m.mean, words[2]) << line;
    }
}

}  // namespace
