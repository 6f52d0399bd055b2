// chainwatch's table from its rings, natively with the sanitizers: names cut at a character's
// end, and every row's figures against a slow exact oracle over random rings (samples of other
// hooks, of other rows' records, of records in no row, being written, outside the passes asked
// for, overwritten by a full ring, in both ring sets), plus the cases a table must not get wrong.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "chainwatch/table.h"

namespace {

// --- names ------------------------------------------------------------------------------------

TEST(ChainwatchTable, NamesCutAtTheEndOfACharacter)
{
    const std::string dbcs = "\x83\x74";  // フ
    struct Case {
        const char* label;
        std::string name, shown;
    } cases[] = {
        {"short", "Blur", "Blur"},
        {"24 bytes", std::string(24, 'a'), std::string(24, 'a')},
        {"30 bytes", std::string(30, 'a'), std::string(24, 'a')},
        {"23 bytes, then a double-byte character", std::string(23, 'a') + dbcs + "b",
         std::string(23, 'a')},
        {"22 bytes, then a double-byte character", std::string(22, 'a') + dbcs + "b",
         std::string(22, 'a') + dbcs},
        {"twelve double-byte characters and one more", "" + [&] {
             std::string s;
             for (int i = 0; i < 13; ++i) s += dbcs;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 12; ++i) s += dbcs;
             return s;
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

// --- a table from rings -----------------------------------------------------------------------

RingSet g_rings[RING_SETS];
uint32_t g_context[MAX_PLACES];

void clear_rings()
{
    memset(g_rings, 0, sizeof g_rings);
    memset(g_context, 0, sizeof g_context);
}

TableRow row(int32_t index, uint32_t record, int32_t place, bool home, const char* name)
{
    TableRow r;
    r.index = index;
    r.record = record;
    r.place = place;
    r.home = home;
    copy_name(r.name, name);
    return r;
}

struct Parsed {
    std::vector<std::string> lines;
    // Each row's figures as written: last, median, maximum, share; the sum row last.
    std::vector<std::vector<std::string>> figures;
};

Parsed parse(const std::string& text)
{
    Parsed p;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        p.lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    for (size_t i = 2; i < p.lines.size(); ++i) {
        const std::string& line = p.lines[i];
        if (line.size() < 28) continue;
        std::vector<std::string> words;
        size_t k = 28;
        while (k < line.size()) {
            while (k < line.size() && line[k] == ' ') ++k;
            size_t start = k;
            while (k < line.size() && line[k] != ' ') ++k;
            if (k > start) words.push_back(line.substr(start, k - start));
        }
        p.figures.push_back(words);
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

TableInput input(const std::vector<TableRow>& rows, uint32_t from, uint32_t to, uint32_t frequency)
{
    TableInput in = {};
    in.rings = g_rings;
    in.sets = (1u << RING_SETS) - 1;
    in.newest_set = 0;
    in.place_context = g_context;
    in.rows = rows.data();
    in.row_count = (int32_t)rows.size();
    in.from = from;
    in.to = to;
    in.passes_shown = (int32_t)(to - from);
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
    snprintf(text, sizeof text, "%s%lld.%03lld", negative ? "-" : "", (long long)(us / 1000),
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

// One ring's sample as the oracle knows it.
struct Made {
    uint32_t set, place, claim, context, pass, record;
    int32_t value;
    bool torn;
};

struct Expected {
    std::vector<int64_t> values;
    bool has_latest = false;
    uint32_t age = 0, newer = 0, claim = 0;
    int64_t last = 0;
};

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

// Random rings over a table of rows, some sharing a place, against the oracle.
TEST(ChainwatchTable, RandomRingsAgainstAnExactOracle)
{
    std::mt19937 random(20261218);
    for (int round = 0; round < 300; ++round) {
        clear_rings();
        const uint32_t frequency = 1 + random() % 20000000;
        const int places = 1 + random() % 6;
        std::vector<TableRow> rows;
        for (int p = 0; p < places; ++p) {
            g_context[p] = (uint32_t)((1 + random() % 1000) << PLACE_BITS) | (uint32_t)p;
            rows.push_back(row((int)rows.size(), 0x1000 + 0x100 * (uint32_t)p, p, true, "F"));
            if (random() % 3 == 0)  // a copy of the record, sharing the place
                rows.push_back(row((int)rows.size(), 0x9000 + 0x100 * (uint32_t)p, p, false, "C"));
        }
        const uint32_t to = 5000 + random() % 100000, span = 1 + random() % PASSES_MAX;
        const uint32_t from = to - span;
        std::vector<Made> made;
        for (uint32_t set = 0; set < RING_SETS; ++set) {
            for (int p = 0; p < places; ++p) {
                int calls = random() % (random() % 4 == 0 ? 1500 : 300);
                for (int k = 0; k < calls; ++k) {
                    Made m;
                    m.set = set;
                    m.place = (uint32_t)p;
                    m.claim = g_rings[set].heads[p].claims;
                    m.context = random() % 10 == 0 ? g_context[p] + (1u << PLACE_BITS) : g_context[p];
                    m.pass = from - 50 + random() % (span + 100);
                    uint32_t which = random() % 10;
                    m.record = which < 6   ? 0x1000 + 0x100 * (uint32_t)p
                               : which < 8 ? 0x9000 + 0x100 * (uint32_t)p
                               : which < 9 ? 0x1000 + 0x100 * (uint32_t)(random() % 6)
                                           : 0x50000 + random() % 100;  // a record in no row
                    m.value = random() % 8 == 0 ? (int32_t)random() : (int32_t)(random() % 100000) - 100;
                    m.torn = random() % 50 == 0;
                    store_call(&g_rings[set], (uint32_t)p, m.context, m.pass, m.record, m.value);
                    if (m.torn) g_rings[set].slots[m.claim % RING_SLOTS][p].tag = 0;
                    made.push_back(m);
                }
            }
        }
        TableInput in = input(rows, from, to, frequency);
        in.newest_set = random() % RING_SETS;
        if (random() % 4 == 0) in.sets = 1u << (random() % RING_SETS);

        // The oracle: the samples the rings still hold, whole, of the place's hook, of the
        // passes asked for; a row's own record, else the home row for a record in no row.
        std::vector<Expected> expected(rows.size());
        // The picture's values: each row's calls in each pass, negative ones as 0, at most
        // INT32_MAX; none for a pass without a call of the row.
        std::vector<int64_t> row_pass((size_t)span * rows.size(), -1);
        std::vector<int64_t> pass_sums(span, 0);
        std::vector<bool> called(span, false);
        for (const Made& m : made) {
            if (!(in.sets & (1u << m.set)) || m.torn || m.context != g_context[m.place]) continue;
            if (g_rings[m.set].heads[m.place].claims - m.claim > (uint32_t)RING_SLOTS) continue;
            uint32_t age = m.pass - from;
            if (age >= span) continue;
            int r = -1;
            bool other_row = false;
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i].record == m.record) {
                    if (rows[i].place == (int32_t)m.place) r = (int)i;
                    else other_row = true;
                }
            }
            if (r < 0 && !other_row)
                for (size_t i = 0; i < rows.size(); ++i)
                    if (rows[i].place == (int32_t)m.place && rows[i].home) r = (int)i;
            if (r < 0) continue;
            Expected& e = expected[r];
            e.values.push_back(m.value);
            uint32_t newer = m.set == in.newest_set;
            bool later = !e.has_latest || age > e.age || (age == e.age && newer > e.newer) ||
                         (age == e.age && newer == e.newer && m.claim > e.claim);
            if (later) {
                e.has_latest = true;
                e.age = age;
                e.newer = newer;
                e.claim = m.claim;
                e.last = m.value;
            }
            int64_t& v = row_pass[(size_t)age * rows.size() + r];
            v = std::min<int64_t>(INT32_MAX, std::max<int64_t>(v, 0) + std::max(m.value, 0));
            pass_sums[age] += m.value;
            called[age] = true;
        }
        int64_t total = 0;
        for (const Expected& e : expected)
            for (int64_t v : e.values) total += v;
        std::vector<int64_t> sums;
        int64_t last_sum = 0;
        for (uint32_t k = 0; k < span; ++k)
            if (called[k]) {
                sums.push_back(pass_sums[k]);
                last_sum = pass_sums[k];
            }

        std::vector<int32_t> pass_values(PASSES_MAX * MAX_ROWS, 12345);
        in.pass_values = pass_values.data();
        Parsed t = parse(table_of(in));
        ASSERT_EQ(rows.size() + 1, t.figures.size()) << "round " << round;
        ASSERT_EQ(span, table_passes(&in));
        for (size_t k = 0; k < row_pass.size(); ++k) {
            const int32_t want = row_pass[k] < 0 ? PASS_NOT_CALLED : (int32_t)row_pass[k];
            ASSERT_EQ(want, pass_values[k]) << "round " << round << ", pass " << k / rows.size()
                                            << ", row " << k % rows.size();
        }
        for (size_t r = 0; r < rows.size(); ++r)
            EXPECT_EQ(figures_of(expected[r].values, expected[r].last, total, frequency), t.figures[r])
                << "round " << round << ", row " << r << " of " << rows.size();
        EXPECT_EQ(figures_of(sums, last_sum, total, frequency), t.figures.back())
            << "round " << round << ", the sum";
    }
}

// A slot being written is never read; the table asks
// for no more than the latest PASSES_MAX passes; a large total still shares out to 100%.
TEST(ChainwatchTable, WhatATableMustNotGetWrong)
{
    clear_rings();
    g_context[0] = 1u << PLACE_BITS;
    std::vector<TableRow> rows = {row(0, 0x1000, 0, true, "A")};
    store_call(&g_rings[0], 0, g_context[0], 10, 0x1000, 1000);
    // A slot claimed and being written: marked, its words half there.
    uint32_t n = __atomic_fetch_add(&g_rings[0].heads[0].claims, 1, __ATOMIC_RELAXED);
    EXPECT_EQ(1u, n);
    g_rings[0].slots[1][0].tag = 0;
    g_rings[0].slots[1][0].pass = 11;
    g_rings[0].slots[1][0].record = 0x1000;
    Parsed t = parse(table_of(input(rows, 0, 20, 1000000)));
    ASSERT_EQ(2u, t.figures.size());
    EXPECT_EQ((std::vector<std::string>{"1.000", "1.000", "1.000", "100.0%"}), t.figures[0]);

    // Asked for more passes than a table covers: the latest ones.
    clear_rings();
    g_context[0] = 1u << PLACE_BITS;
    store_call(&g_rings[0], 0, g_context[0], 100, 0x1000, 9000);
    store_call(&g_rings[0], 0, g_context[0], 1500, 0x1000, 1000);
    t = parse(table_of(input(rows, 0, 2000, 1000000)));
    EXPECT_EQ((std::vector<std::string>{"1.000", "1.000", "1.000", "100.0%"}), t.figures[0]);

    // Two filters of 3 * 10^9 units at 1 MHz, a pass each.
    clear_rings();
    rows.push_back(row(1, 0x2000, 1, true, "B"));
    g_context[0] = 1u << PLACE_BITS;
    g_context[1] = (2u << PLACE_BITS) | 1;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        store_call(&g_rings[0], 0, g_context[0], pass, 0x1000, 1500000000);
        store_call(&g_rings[0], 1, g_context[1], pass, 0x2000, 1500000000);
    }
    t = parse(table_of(input(rows, 0, 10, 1000000)));
    ASSERT_EQ(3u, t.figures.size());
    EXPECT_EQ("50.0%", t.figures[0][3]);
    EXPECT_EQ("50.0%", t.figures[1][3]);
    EXPECT_EQ((std::vector<std::string>{"3000000.000", "3000000.000", "3000000.000", "100.0%"}),
              t.figures[2]);

    // No rows: the headings and an empty sum; nothing written past the buffer.
    static char out[TABLE_TEXT_SIZE + 16];
    memset(out, '#', sizeof out);
    TableInput empty = input({}, 0, 0, 1);
    empty.passes_shown = 100;
    write_table(out, &empty);
    EXPECT_EQ('#', out[TABLE_TEXT_SIZE]);
    t = parse(out);
    ASSERT_EQ(3u, t.lines.size());
    EXPECT_EQ((std::vector<std::string>{"-", "-", "-", "-"}), t.figures[0]);
}

// The second part: each row's calls, total seconds, mean, 99th percentile, maximum and share,
// the sum row, and the calls not counted; counts past 2^32 and a ten-hour total.
TEST(ChainwatchTable, SecondPartOfTheWholeRun)
{
    clear_rings();
    std::vector<TableRow> rows = {row(0, 0x1000, 0, true, "A"), row(1, 0x2000, 1, true, "B"),
                                  row(2, 0x3000, 1, false, "B copy")};
    RunFigures figures[3] = {{true, 5000000000ULL, 36000000000LL, 7200, 7300, 9000},
                             {true, 500, 2500000, 5000, 5100, 6000},
                             {false, 0, 0, 0, 0, 0}};
    RunPart run = {true, 700, figures, {true, 500, 36002500000LL, 72005000, 72006000, 72010000}, 17};
    TableInput in = input(rows, 0, 10, 1000000);
    in.run = &run;
    Parsed t = parse(table_of(in));
    // The first part, an empty line, then the second.
    ASSERT_GE(t.lines.size(), 13u);
    EXPECT_EQ("", t.lines[6]);
    EXPECT_EQ("\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD: 700 \x83\x70\x83\x58", t.lines[7]);
    EXPECT_EQ(88u, t.lines[8].size()) << t.lines[8];
    const std::vector<std::vector<std::string>> expected = {
        {"5000000000", "36000.000", "7.200", "7.300", "9.000", "100.0%"},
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
    run = {false, 3, figures, {true, 0, 0, 0, 0, 0}, 0};
    t = parse(table_of(in));
    ASSERT_EQ(13u, t.lines.size());
    EXPECT_EQ("\x83\x49\x83\x93\x82\xA9\x82\xE7: 3 \x83\x70\x83\x58", t.lines[7]);
    EXPECT_NE(std::string::npos, t.lines[10].find("           0          -")) << t.lines[10];
}

}  // namespace
