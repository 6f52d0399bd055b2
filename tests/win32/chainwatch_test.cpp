// chainwatch.auf in the reference host: its record and table box, the table's figures from a
// scripted counter, the sample filters of known time, filters the host adds, removes and moves
// while it is on, what switch-off writes, hookwatch on the same filter, a host saving output,
// passes on threads of their own and a chain longer than it holds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "samples/spin_wait.h"
#include "tests/cases/plugin_texts.h"
#include "tests/win32/test_filter.h"

namespace {

const int TABLE_ID = 2235;
const int HOOKWATCH_STATUS_ID = 2234;
// The table is composed on a 250 ms timer: one wait of this long lets it run once.
const DWORD TIMER_WAIT_MS = 320;
const std::string LINE_END = "\r\n";

// --- test filters ----------------------------------------------------------------------------

// Calls of each probe filter, by the tag in its name's index; any thread.
volatile LONG g_calls[64];

template <int Tag>
int HOST_CDECL probe_proc(FilterRecord*, ProcRecord*)
{
    InterlockedIncrement(&g_calls[Tag]);
    return 1;
}

// A filter of 64 probes, each its own callback, so that a call tells which filter ran.
template <int... Tags>
constexpr FuncProc probe_at(int tag, std::integer_sequence<int, Tags...>)
{
    FuncProc procs[] = {probe_proc<Tags>...};
    return procs[tag];
}
FuncProc probe(int tag) { return probe_at(tag, std::make_integer_sequence<int, 64>()); }

std::string g_names[64];
FilterRecord g_probes[64];

FilterRecord* probe_record(int tag)
{
    g_names[tag] = "P" + std::to_string(tag);
    g_probes[tag] = test_filter(g_names[tag].c_str(), probe(tag));
    return &g_probes[tag];
}

LONG calls(int tag) { return g_calls[tag]; }

// Another party's callback that calls nothing it saved.
int HOST_CDECL other_proc(FilterRecord*, ProcRecord*) { return 1; }

// Another party's hook: calls what it saved in the record's word.
FuncProc g_party_saved;
int HOST_CDECL party_proc(FilterRecord* filter, ProcRecord* proc)
{
    return g_party_saved(filter, proc);
}

// Counter reads logged since the log was cleared.
int counter_reads()
{
    int n = 0;
    for (const refhost::LogEntry& e : refhost::log()) n += e.kind == refhost::LOG_COUNTER;
    return n;
}

// --- the table -------------------------------------------------------------------------------

struct Row {
    int index;  // -1: the sum
    std::string name;
    std::string last, median, maximum, share;
};

struct Table {
    std::string text;
    std::vector<std::string> lines;
    std::vector<Row> rows;  // the filters, then the sum
    std::string untimed;    // the not-timed line, or empty
    bool well_formed = false;

    const Row* row(const std::string& name) const
    {
        for (const Row& r : rows)
            if (r.name == name && r.index >= 0) return &r;
        return nullptr;
    }
    const Row* sum() const { return rows.empty() || rows.back().index >= 0 ? nullptr : &rows.back(); }
};

std::vector<std::string> words_of(const std::string& s)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

std::string trimmed(const std::string& s)
{
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// A figure as the table writes it: "-", or ms with three decimals.
bool figure(const std::string& s)
{
    if (s == "-") return true;
    size_t at = s[0] == '-' ? 1 : 0, point = s.find('.');
    if (point == std::string::npos || point == at || s.size() != point + 4) return false;
    for (size_t i = at; i < s.size(); ++i)
        if (i != point && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

bool share(const std::string& s)
{
    return s == "-" || (s.size() >= 4 && s.back() == '%' && figure(s.substr(0, s.size() - 1) + "00"));
}

// The table as the box holds it: heading lines, a row a filter (index, 24 bytes of name, four
// figures), the sum row and, when the chain holds more than chainwatch times, the not-timed line.
Table parse(const std::string& text)
{
    Table t;
    t.text = text;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(LINE_END, at);
        if (end == std::string::npos) end = text.size();
        t.lines.push_back(text.substr(at, end - at));
        at = end + LINE_END.size();
    }
    if (t.lines.size() < 3 || t.lines[0].compare(0, plugin_texts::kTableUnit.size(), plugin_texts::kTableUnit) != 0 ||
        t.lines[1] != plugin_texts::kTableColumns)
        return t;
    for (size_t i = 2; i < t.lines.size(); ++i) {
        const std::string& line = t.lines[i];
        if (line.compare(0, plugin_texts::kTableUntimed.size(), plugin_texts::kTableUntimed) == 0) {
            if (i + 1 != t.lines.size()) return t;
            t.untimed = line.substr(plugin_texts::kTableUntimed.size());
            break;
        }
        if (line.size() < 28) return t;
        Row r;
        std::string index = trimmed(line.substr(0, 3));
        r.index = index.empty() ? -1 : atoi(index.c_str());
        r.name = trimmed(line.substr(4, 24));
        std::vector<std::string> w = words_of(line.substr(28));
        if (w.size() != 4 || !figure(w[0]) || !figure(w[1]) || !figure(w[2]) || !share(w[3]))
            return t;
        r.last = w[0];
        r.median = w[1];
        r.maximum = w[2];
        r.share = w[3];
        t.rows.push_back(r);
        if (r.index < 0 && (r.name != plugin_texts::kTableSum || i + 2 < t.lines.size())) return t;
    }
    t.well_formed = t.sum() != nullptr;
    return t;
}

double ms(const std::string& figure) { return atof(figure.c_str()); }

std::string describe(const Table& t) { return "table:\n" + refhost::utf8_from_cp932(t.text); }

// --- fixture ---------------------------------------------------------------------------------

class Chainwatch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fresh()); }
    void TearDown() override { refhost::shutdown(); }

    bool fresh(const refhost::HostOptions& options = refhost::HostOptions())
    {
        for (int i = 0; i < 64; ++i) g_calls[i] = 0;
        cw = -1;
        return refhost::start(options) &&
               refhost::install_built("chainwatch.auf", "chainwatch.auf") &&
               refhost::install_built("hookwatch.auf", "hookwatch.auf");
    }
    // chainwatch first, then the probe filters with these tags.
    void chain(std::initializer_list<int> tags, bool windows = true)
    {
        cw = refhost::load("chainwatch.auf");
        ASSERT_EQ(0, cw);
        refhost::LoadOptions options;
        options.window = windows;
        for (int tag : tags) ASSERT_GE(refhost::add_builtin(probe_record(tag), options), 0);
    }
    void switch_on() { refhost::set_enabled(cw, true); }
    void switch_off() { refhost::set_enabled(cw, false); }
    void set_passes(int n) { refhost::set_track(cw, 0, n); }
    static void passes(int n)
    {
        for (int i = 0; i < n; ++i) refhost::run_pass();
    }
    // Lets the timer pick up the chain and compose the table.
    static void wait_for_timer()
    {
        Sleep(TIMER_WAIT_MS);
        refhost::pump_messages();
    }
    std::string text() { return refhost::child_text(cw, TABLE_ID); }
    // The table composed now, shown by the next pass: chainwatch runs first in it, so the
    // table holds no call of that pass.
    Table table()
    {
        wait_for_timer();
        refhost::run_pass();
        return parse(text());
    }

    int cw = -1;
};

// --- record and box --------------------------------------------------------------------------

TEST_F(Chainwatch, RecordAndTableBox)
{
    chain({});
    FilterRecord* r = refhost::record(cw);
    auto get = (GetFilterTableFn)(void*)GetProcAddress(refhost::module(cw), "GetFilterTable");
    ASSERT_NE(nullptr, get);
    FilterRecord* own = get();
    EXPECT_EQ(0x00044000u, own->flags);
    EXPECT_EQ(plugin_texts::kChainwatchName, own->display_name) << refhost::hex(own->display_name);
    ASSERT_EQ(1, own->track_count);
    EXPECT_STREQ("passes", own->track_names[0]);
    EXPECT_EQ(100, own->track_defaults[0]);
    EXPECT_EQ(10, own->track_minima[0]);
    EXPECT_EQ(1000, own->track_maxima[0]);
    EXPECT_EQ(0, own->check_count);
    EXPECT_NE(nullptr, own->func_proc);
    EXPECT_NE(nullptr, own->func_message);
    std::string info = own->information ? own->information : "";
    EXPECT_EQ(0u, info.find("chainwatch: ")) << info;
    EXPECT_EQ(", ver1.1", info.substr(info.size() - 8)) << info;
    const uint32_t* words = (const uint32_t*)own;
    for (int w : {10, 11, 13, 14, 15, 17, 18, 19, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                  33, 34})
        EXPECT_EQ(0u, words[w]) << "word " << w;

    // A read-only multi-line box inside the window, holding the headings and an empty sum.
    const refhost::CreateWindowCall* box = nullptr;
    for (const refhost::CreateWindowCall& c : refhost::create_window_calls())
        if (c.id == (HMENU)TABLE_ID) box = &c;
    ASSERT_NE(nullptr, box);
    EXPECT_EQ("EDIT", box->class_name);
    DWORD wanted = WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY;
    EXPECT_EQ(wanted, box->style & (wanted | WS_DISABLED)) << std::hex << box->style;
    EXPECT_EQ(r->filter_window, box->parent);
    EXPECT_LE(box->x + box->width, own->window_width);
    EXPECT_LE(box->y + box->height, own->window_height);
    EXPECT_GE(box->y, 37) << "below the host's on/off box and track";
    Table t = parse(text());
    EXPECT_TRUE(t.well_formed) << describe(t);
    EXPECT_EQ(plugin_texts::kTableUnit + "100" + plugin_texts::kTablePasses, t.lines[0]);
    EXPECT_EQ(1u, t.rows.size()) << describe(t);
}

// The longest table (every row timed, a name of 24 bytes, the not-timed line) is seen whole in
// the box: as many lines as the box shows, and no line wider than it.
TEST_F(Chainwatch, LongestTableFitsTheBox)
{
    chain({});
    refhost::LoadOptions no_window;
    no_window.window = false;
    static std::string long_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static FilterRecord named = test_filter(long_name.c_str(), probe(0));
    ASSERT_GE(refhost::add_builtin(&named, no_window), 0);
    for (int tag = 1; tag < 40; ++tag) ASSERT_GE(refhost::add_builtin(probe_record(tag), no_window), 0);
    switch_on();
    passes(3);
    Table t = table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_EQ(33u, t.rows.size());
    ASSERT_FALSE(t.untimed.empty());
    EXPECT_EQ(long_name.substr(0, 24), t.rows[0].name);

    HWND box = refhost::child(cw, TABLE_ID);
    RECT area;
    SendMessageA(box, EM_GETRECT, 0, (LPARAM)&area);
    HDC dc = GetDC(box);
    HGDIOBJ old = SelectObject(dc, (HGDIOBJ)SendMessageA(box, WM_GETFONT, 0, 0));
    TEXTMETRICA metrics;
    GetTextMetricsA(dc, &metrics);
    int widest = 0;
    for (const std::string& line : t.lines) {
        SIZE size;
        GetTextExtentPoint32A(dc, line.c_str(), (int)line.size(), &size);
        widest = size.cx > widest ? size.cx : widest;
    }
    SelectObject(dc, old);
    ReleaseDC(box, dc);
    EXPECT_LE((int)t.lines.size() * metrics.tmHeight, area.bottom - area.top)
        << t.lines.size() << " lines of " << metrics.tmHeight << " pixels";
    EXPECT_LE(widest, area.right - area.left);
    EXPECT_EQ(0, SendMessageA(box, EM_GETFIRSTVISIBLELINE, 0, 0));
}

// --- figures ---------------------------------------------------------------------------------

struct Figures {
    std::string last, median, maximum, share;
};

bool operator==(const Figures& f, const Row& r)
{
    return f.last == r.last && f.median == r.median && f.maximum == r.maximum && f.share == r.share;
}

std::string shown(const Row* r)
{
    return r ? r->last + " " + r->median + " " + r->maximum + " " + r->share : "(no row)";
}

struct FigureCase {
    const char* label;
    int64_t frequency;
    int passes;                       // the track's value
    std::vector<int64_t> p0, p1;      // ticks of each call, oldest first
    Figures p0_row, p1_row, sum_row;  // ms; the sum's median and maximum are over each pass's sum
};

const FigureCase FIGURE_CASES[] = {
    {"ticks of a microsecond, an odd number of passes", 1000000, 10,
     {2000, 1000, 3000, 1500, 2500}, {500, 500, 500, 500, 500},
     {"2.500", "2.000", "3.000", "80.0%"}, {"0.500", "0.500", "0.500", "20.0%"},
     {"3.000", "2.500", "3.500", "100.0%"}},
    {"an even number: the mean of the two middle ones, half a microsecond rounded up", 1000000, 10,
     {999, 1002, 1000, 1001}, {1, 1, 1, 1},
     {"1.001", "1.001", "1.002", "99.9%"}, {"0.001", "0.001", "0.001", "0.1%"},
     {"1.002", "1.002", "1.003", "100.0%"}},
    {"the last 10 passes of 15", 1000000, 10,
     {9000, 9000, 9000, 9000, 9000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {"1.000", "1.000", "1.000", "100.0%"}, {"0.000", "0.000", "0.000", "0.0%"},
     {"1.000", "1.000", "1.000", "100.0%"}},
    {"a 3 GHz counter: 2 ms and a call of 10 s", 3000000000LL, 20,
     {6000000, 30000000000LL}, {3000000, 3000000},
     {"10000.000", "5001.000", "10000.000", "100.0%"}, {"1.000", "1.000", "1.000", "0.0%"},
     {"10001.000", "5002.000", "10001.000", "100.0%"}},
    {"a 10 GHz counter, above 32 bits: a call of 100 s", 10000000000LL, 100,
     {1000000000000LL}, {20000000},
     {"100000.000", "100000.000", "100000.000", "100.0%"}, {"2.000", "2.000", "2.000", "0.0%"},
     {"100002.000", "100002.000", "100002.000", "100.0%"}},
    {"the counter ran backwards: a negative reading", 1000000, 10,
     {1000, 1000, -50}, {1000, 1000, 1000},
     {"-0.050", "1.000", "1.000", "39.4%"}, {"1.000", "1.000", "1.000", "60.6%"},
     {"0.950", "2.000", "2.000", "100.0%"}},
    {"a call beyond 2^31 units is held at the largest", 1000000, 10,
     {3000000000LL}, {0},
     {"2147483.647", "2147483.647", "2147483.647", "100.0%"}, {"0.000", "0.000", "0.000", "0.0%"},
     {"2147483.647", "2147483.647", "2147483.647", "100.0%"}},
};

// The counter is scripted: each call's two reads differ by the case's ticks.
TEST_F(Chainwatch, FiguresOfTheLastPasses)
{
    for (const FigureCase& c : FIGURE_CASES) {
        ASSERT_TRUE(fresh()) << c.label;
        chain({0, 1});
        refhost::script_counter(true);
        refhost::frequency_set(c.frequency);
        set_passes(c.passes);
        switch_on();
        const int64_t base = 1000000000000LL;
        for (size_t pass = 0; pass < c.p0.size(); ++pass) {
            for (int64_t ticks : {c.p0[pass], c.p1[pass]}) {
                refhost::counter_queue(base);
                refhost::counter_queue(base + ticks);
            }
            refhost::run_pass();
        }
        Table t = table();
        ASSERT_TRUE(t.well_formed) << c.label << "\n" << describe(t);
        EXPECT_EQ(plugin_texts::kTableUnit + std::to_string(c.passes) + plugin_texts::kTablePasses,
                  t.lines[0]) << c.label;
        ASSERT_EQ(3u, t.rows.size()) << c.label << "\n" << describe(t);
        EXPECT_EQ(1, t.rows[0].index) << c.label;
        EXPECT_EQ(2, t.rows[1].index) << c.label;
        EXPECT_TRUE(c.p0_row == t.rows[0]) << c.label << ": P0 " << shown(&t.rows[0]);
        EXPECT_TRUE(c.p1_row == t.rows[1]) << c.label << ": P1 " << shown(&t.rows[1]);
        EXPECT_TRUE(c.sum_row == t.rows[2]) << c.label << ": sum " << shown(&t.rows[2]);
    }
}

}  // namespace
