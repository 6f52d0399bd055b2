// chainwatch.auf in the reference host: its record and table box, the table's figures over the
// last passes from a scripted counter, the sample filters of known time, filters the host adds,
// removes, moves, copies and switches off while it is on, what switch-off writes, hookwatch and a
// second copy of chainwatch on the same filter in any order, code shaped like another timing
// plug-in's entry, calls in flight while a hook's place is reused, windows and records the host
// replaces, a host saving output, passes that never wait for a window, memory over many
// switch-ons, passes on threads of their own and a chain longer than it holds.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "chainwatch/chart.h"
#include "chainwatch/history.h"
#include "common/measuring_entry.h"
#include "refhost/refhost.h"
#include "samples/spin_wait.h"
#include "tests/cases/plugin_texts.h"
#include "tests/win32/entry_shapes.h"
#include "tests/win32/test_filter.h"

namespace {

const int TABLE_ID = 2235;
const int CHART_ID = 2236;
const int HOOKWATCH_STATUS_ID = 2234;
// The table is shown from a 250 ms timer: a wait of this long lets it run at least twice.
const DWORD TIMER_WAIT_MS = 600;
// How long a test waits for the next table before it calls the table frozen.
const DWORD TABLE_WAIT_MS = 30000;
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

// A row of the second part: the whole run's figures as written.
struct RunRow {
    int index;  // -1: the sum
    std::string name;
    std::string calls, total, mean, p99, maximum, share;
    std::string compared;  // against the save before, where the column is there
};

struct Table {
    std::string text;
    std::vector<std::string> lines;
    std::vector<Row> rows;  // the filters, then the sum
    std::string untimed;    // the not-timed line, or empty
    std::string first_lost; // the calls of the first part's passes not counted, when it says any
    std::string slowest;    // the line of the slowest pass, from after "最も遅いパス "
    std::string over;       // the first part's line of the frame budget, from after "目標超え: "
    std::string run_over;   // the second part's
    bool compared = false;  // the second part has the 前回比 column
    // The second part: its heading, its rows (the filters, then the sum) and the calls not
    // counted, when it says any.
    std::string run_heading;
    std::vector<RunRow> run;
    std::string lost;
    bool well_formed = false;

    const RunRow* run_row(const std::string& name) const
    {
        for (const RunRow& r : run)
            if (r.name == name && r.index >= 0) return &r;
        return nullptr;
    }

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
    size_t i = 2;
    // The lines under the rows, each by what it starts with.
    const struct {
        const std::string& head;
        std::string Table::*text;
    } under[] = {{plugin_texts::kTableUntimed, &Table::untimed},
                 {plugin_texts::kRunLost, &Table::first_lost},
                 {plugin_texts::kSlowest, &Table::slowest},
                 {plugin_texts::kOverBudget, &Table::over}};
    for (; i < t.lines.size() && !t.lines[i].empty(); ++i) {
        const std::string& line = t.lines[i];
        bool taken = false;
        for (const auto& u : under) {
            if (taken || line.compare(0, u.head.size(), u.head) != 0) continue;
            t.*u.text = line.substr(u.head.size());
            taken = true;
        }
        if (taken) continue;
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
        if (r.index < 0 && r.name != plugin_texts::kTableSum) return t;
    }
    if (t.sum() == nullptr) return t;
    if (i == t.lines.size()) {
        t.well_formed = true;
        return t;
    }
    // The second part: its heading and columns, a row a filter and the sum, perhaps the calls
    // not counted.
    if (i + 3 >= t.lines.size()) return t;
    t.run_heading = t.lines[i + 1];
    t.compared = t.lines[i + 2] == plugin_texts::kRunColumns + plugin_texts::kRunCompared;
    if (t.lines[i + 2] != plugin_texts::kRunColumns && !t.compared) return t;
    const size_t words = t.compared ? 7 : 6;
    bool ended = false;  // past the sum row: the lines of calls not counted and of the budget
    for (i += 3; i < t.lines.size(); ++i) {
        const std::string& line = t.lines[i];
        if (line.compare(0, plugin_texts::kRunLost.size(), plugin_texts::kRunLost) == 0) {
            if (!ended || !t.lost.empty()) return t;
            t.lost = line.substr(plugin_texts::kRunLost.size());
            continue;
        }
        if (line.compare(0, plugin_texts::kOverBudget.size(), plugin_texts::kOverBudget) == 0) {
            if (!ended || i + 1 != t.lines.size()) return t;
            t.run_over = line.substr(plugin_texts::kOverBudget.size());
            continue;
        }
        if (ended) return t;
        if (line.size() < 28) return t;
        RunRow r;
        std::string index = trimmed(line.substr(0, 3));
        r.index = index.empty() ? -1 : atoi(index.c_str());
        r.name = trimmed(line.substr(4, 24));
        std::vector<std::string> w = words_of(line.substr(28));
        if (w.size() != words || !figure(w[1]) || !figure(w[2]) || !figure(w[3]) || !figure(w[4]) ||
            !share(w[5]) || (t.compared && !(w[6] == "-" || share(w[6].substr(1)))))
            return t;
        r.calls = w[0];
        r.total = w[1];
        r.mean = w[2];
        r.p99 = w[3];
        r.maximum = w[4];
        r.share = w[5];
        if (t.compared) r.compared = w[6];
        t.run.push_back(r);
        if (r.index < 0) {
            if (r.name != plugin_texts::kTableSum) return t;
            ended = true;
        }
    }
    t.well_formed = !t.run.empty() && t.run.back().index < 0 && t.run.size() == t.rows.size();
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
        seen_texts = 0;
        bool started = refhost::start(options) &&
                       refhost::install_built("chainwatch.auf", "chainwatch.auf") &&
                       refhost::install_built("hookwatch.auf", "hookwatch.auf");
        refhost::capture_texts(true);
        return started;
    }
    // The probe filters with these tags, then chainwatch: last, so that its call ends each pass.
    void chain(std::initializer_list<int> tags, bool windows = true)
    {
        refhost::LoadOptions options;
        options.window = windows;
        for (int tag : tags) ASSERT_GE(refhost::add_builtin(probe_record(tag), options), 0);
        cw = refhost::load("chainwatch.auf");
        ASSERT_EQ((int)tags.size(), cw);
        skip_tables();
    }
    // The table shown at once is the chain's rows with no figures: the next one is the first
    // that covers passes.
    void switch_on()
    {
        refhost::set_enabled(cw, true);
        skip_tables();
    }
    // Switched on with the counter scripted at 1 MHz: every read 1 ms after the one before (a
    // timed call 1 ms), unless queued.
    void switch_on_scripted()
    {
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        switch_on();
        refhost::counter_set(0, 1000);
    }
    void switch_off() { refhost::set_enabled(cw, false); }
    void set_passes(int n) { refhost::set_track(cw, 0, n); }
    // Passes with no message between them: no table can come in the middle.
    static void passes(int n) { refhost::run_passes_unpumped(n); }
    static void wait_for_timer()
    {
        DWORD start = GetTickCount();
        while (GetTickCount() - start < TIMER_WAIT_MS) {
            refhost::pump_messages();
            Sleep(5);
        }
    }
    std::string text() { return refhost::child_text(cw, TABLE_ID); }
    // Forgets the tables given to the box so far.
    void skip_tables() { seen_texts = refhost::captured_text_count(); }
    // The next table the box is given, as the window thread's timer shows it; not well formed
    // when none comes within `wait_ms`.
    Table next_table(DWORD wait_ms = TABLE_WAIT_MS)
    {
        DWORD start = GetTickCount();
        for (;;) {
            HWND box = refhost::child(cw, TABLE_ID);
            std::vector<refhost::TextCall> texts = refhost::captured_texts();
            for (size_t i = seen_texts; i < texts.size(); ++i) {
                if (texts[i].window != box) continue;
                seen_texts = i + 1;
                return parse(texts[i].text);
            }
            seen_texts = texts.size();
            if (GetTickCount() - start > wait_ms) return parse("");
            refhost::pump_messages();
            Sleep(5);
        }
    }
    // The first table with `rows` rows (the filters and the sum), as the timer takes up a change
    // of the chain however late it ticks; not well formed when none comes within the wait.
    Table table_with_rows(size_t rows)
    {
        DWORD start = GetTickCount();
        for (;;) {
            Table t = next_table(TABLE_WAIT_MS);
            if ((t.well_formed && t.rows.size() == rows) || GetTickCount() - start > TABLE_WAIT_MS)
                return t;
        }
    }
    // Whether the box is given any table within the wait.
    bool any_table(DWORD wait_ms) { return next_table(wait_ms).text.size() > 0; }

    int cw = -1;
    size_t seen_texts = 0;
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
    ASSERT_EQ(2, own->track_count);
    EXPECT_STREQ("passes", own->track_names[0]);
    EXPECT_EQ(100, own->track_defaults[0]);
    EXPECT_EQ(10, own->track_minima[0]);
    EXPECT_EQ(1000, own->track_maxima[0]);
    EXPECT_EQ(plugin_texts::kFpsTrack, own->track_names[1]);
    EXPECT_EQ(0, own->track_defaults[1]) << "the frame budget is off until set";
    EXPECT_EQ(0, own->track_minima[1]);
    EXPECT_EQ(240, own->track_maxima[1]);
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
    EXPECT_EQ(plugin_texts::table_heading(plugin_texts::kTableRecent, 0, 0), t.lines[0]);
    EXPECT_EQ(1u, t.rows.size()) << describe(t);
}

// Delivers this thread's messages until `box` has been given a text after the first `seen`
// captured ones, or a timer of `window` has ticked: chainwatch shows its table from that timer,
// so after passes its next tick gives the box a table, however long a busy machine takes to
// get there.
void wait_for_table(HWND window, HWND box, size_t seen)
{
    for (;;) {
        std::vector<refhost::TextCall> texts = refhost::captured_texts();
        for (size_t i = seen; i < texts.size(); ++i)
            if (texts[i].window == box) return;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (msg.message == WM_TIMER && msg.hwnd == window) return;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// The longest table (every row timed, a name of 24 bytes, the not-timed line with more indices
// than it lists): no line is wider than the box, and what the box cannot show is scrolled to;
// both parts of a chain of 8 filters are seen whole.
TEST_F(Chainwatch, LongestTableFitsTheBox)
{
    refhost::LoadOptions no_window;
    no_window.window = false;
    static std::string long_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static FilterRecord named = test_filter(long_name.c_str(), probe(0));
    ASSERT_GE(refhost::add_builtin(&named, no_window), 0);
    for (int tag = 1; tag < 50; ++tag) ASSERT_GE(refhost::add_builtin(probe_record(tag), no_window), 0);
    cw = refhost::load("chainwatch.auf");
    switch_on();
    passes(3);
    wait_for_table(refhost::record(cw)->filter_window, refhost::child(cw, TABLE_ID), seen_texts);
    Table t = next_table(0);
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_EQ(33u, t.rows.size());
    ASSERT_FALSE(t.untimed.empty());
    EXPECT_EQ(long_name.substr(0, 22) + "\x81\x63", t.rows[0].name) << "cut, with an ellipsis";

    HWND box = refhost::child(cw, TABLE_ID);
    RECT area;
    SendMessageA(box, EM_GETRECT, 0, (LPARAM)&area);
    HDC dc = GetDC(box);
    HGDIOBJ old = SelectObject(dc, (HGDIOBJ)SendMessageA(box, WM_GETFONT, 0, 0));
    TEXTMETRICA metrics;
    GetTextMetricsA(dc, &metrics);
    int widest = 0, first_part = 0;
    while (first_part < (int)t.lines.size() && !t.lines[first_part].empty()) ++first_part;
    for (const std::string& line : t.lines) {
        SIZE size;
        GetTextExtentPoint32A(dc, line.c_str(), (int)line.size(), &size);
        widest = size.cx > widest ? size.cx : widest;
    }
    SelectObject(dc, old);
    ReleaseDC(box, dc);
    EXPECT_LE(widest, area.right - area.left);
    EXPECT_EQ(0, SendMessageA(box, EM_GETFIRSTVISIBLELINE, 0, 0));
    EXPECT_EQ(33u, t.run.size()) << describe(t);
    EXPECT_TRUE(GetWindowLongA(box, GWL_STYLE) & WS_VSCROLL);
    // 8 filters: two heading lines, 8 rows and the sum twice, the empty line between.
    EXPECT_LE(23 * metrics.tmHeight, area.bottom - area.top) << metrics.tmHeight << " pixels a line";
    EXPECT_GT(first_part * metrics.tmHeight, area.bottom - area.top) << "no scrolling to test";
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

// A pass in which the host has the filter switched off: not called.
const int64_t OFF = INT64_MIN;
const Figures NONE = {"-", "-", "-", "-"};

struct FigureCase {
    const char* label;
    int64_t frequency;
    int passes;                       // the track's value
    std::vector<int64_t> p0, p1;      // ticks of each pass's call, oldest first, or OFF
    Figures p0_row, p1_row, sum_row;  // ms; the sum's median and maximum are over each pass's sum
};

std::vector<int64_t> repeated(std::initializer_list<std::pair<int, int64_t>> runs)
{
    std::vector<int64_t> v;
    for (const auto& run : runs) v.insert(v.end(), run.first, run.second);
    return v;
}

const FigureCase FIGURE_CASES[] = {
    {"ticks of a microsecond, an odd number of passes", 1000000, 10,
     {2000, 1000, 3000, 1500, 2500}, {500, 500, 500, 500, 500},
     {"2.500", "2.000", "3.000", "80.0%"}, {"0.500", "0.500", "0.500", "20.0%"},
     {"3.000", "2.500", "3.500", "100.0%"}},
    {"an even number: the mean of the two middle ones, half a microsecond rounded up", 1000000, 10,
     {998, 1003, 1000, 1010}, {1, 1, 1, 1},
     {"1.010", "1.002", "1.010", "99.9%"}, {"0.001", "0.001", "0.001", "0.1%"},
     {"1.011", "1.003", "1.011", "100.0%"}},
    {"the last 10 passes of 15", 1000000, 10,
     repeated({{5, 9000}, {10, 1000}}), repeated({{15, 0}}),
     {"1.000", "1.000", "1.000", "100.0%"}, {"0.000", "0.000", "0.000", "0.0%"},
     {"1.000", "1.000", "1.000", "100.0%"}},
    {"switched off in the host, then on for the last passes: only the calls of the last 10 passes,"
     " and the sum of each pass", 1000000, 10,
     repeated({{10, 9000}, {5, OFF}, {5, 1000}}), repeated({{20, 2000}}),
     {"1.000", "1.000", "1.000", "20.0%"}, {"2.000", "2.000", "2.000", "80.0%"},
     {"3.000", "2.500", "3.000", "100.0%"}},
    {"not called in the last 10 passes: no figures", 1000000, 10,
     repeated({{5, 4000}, {10, OFF}}), repeated({{15, 2000}}),
     NONE, {"2.000", "2.000", "2.000", "100.0%"}, {"2.000", "2.000", "2.000", "100.0%"}},
    {"a 3 GHz counter: 2 ms and a call of 10 s", 3000000000LL, 20,
     {6000000, 30000000000LL}, {3000000, 3000000},
     {"10000.000", "5001.000", "10000.000", "100.0%"}, {"1.000", "1.000", "1.000", "0.0%"},
     {"10001.000", "5002.000", "10001.000", "100.0%"}},
    {"a 1 MHz counter, two filters of 3 * 10^9 ticks: the shares of a large total", 1000000, 10,
     {1500000000, 1500000000}, {1500000000, 1500000000},
     {"1500000.000", "1500000.000", "1500000.000", "50.0%"},
     {"1500000.000", "1500000.000", "1500000.000", "50.0%"},
     {"3000000.000", "3000000.000", "3000000.000", "100.0%"}},
    {"the counter ran backwards: a negative reading", 1000000, 10,
     {1000, 1000, -50}, {1000, 1000, 1000},
     {"-0.050", "1.000", "1.000", "39.4%"}, {"1.000", "1.000", "1.000", "60.6%"},
     {"0.950", "2.000", "2.000", "100.0%"}},
    {"a call of 3 * 10^9 ticks, past 32 bits, exact", 1000000, 10,
     {3000000000LL}, {0},
     {"3000000.000", "3000000.000", "3000000.000", "100.0%"}, {"0.000", "0.000", "0.000", "0.0%"},
     {"3000000.000", "3000000.000", "3000000.000", "100.0%"}},
};

// The counter is scripted: each call's two reads differ by the case's ticks. The heading says how
// many passes the table covers: the track's number once that many have run.
TEST_F(Chainwatch, FiguresOfTheLastPasses)
{
    for (const FigureCase& c : FIGURE_CASES) {
        ASSERT_TRUE(fresh()) << c.label;
        chain({0, 1});
        refhost::script_counter(true);
        refhost::frequency_set(c.frequency);
        set_passes(c.passes);
        switch_on();
        skip_tables();
        const int64_t base = 1000000000000LL;
        for (size_t pass = 0; pass < c.p0.size(); ++pass) {
            const int64_t ticks[2] = {c.p0[pass], c.p1[pass]};
            for (int f = 0; f < 2; ++f) {
                refhost::set_enabled(f, ticks[f] != OFF, false);
                if (ticks[f] == OFF) continue;
                refhost::counter_queue(base);
                refhost::counter_queue(base + ticks[f]);
            }
            passes(1);
        }
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << c.label << "\n" << describe(t);
        const int run = (int)c.p0.size(), covered = std::min(c.passes, run);
        EXPECT_EQ(plugin_texts::table_heading(plugin_texts::kTableRecent, covered, run - covered + 1),
                  t.lines[0]) << c.label;
        ASSERT_EQ(3u, t.rows.size()) << c.label << "\n" << describe(t);
        EXPECT_EQ(0, t.rows[0].index) << c.label;
        EXPECT_EQ(1, t.rows[1].index) << c.label;
        EXPECT_TRUE(c.p0_row == t.rows[0]) << c.label << ": P0 " << shown(&t.rows[0]);
        EXPECT_TRUE(c.p1_row == t.rows[1]) << c.label << ": P1 " << shown(&t.rows[1]);
        EXPECT_TRUE(c.sum_row == t.rows[2]) << c.label << ": sum " << shown(&t.rows[2]);
    }
}

// The picture below the table: one column a pass of the table's passes, each filter's band as
// tall as its time in that pass and in its colour, shown as a bitmap the window thread gives the
// control with each table; the bitmap it replaces is deleted.
TEST_F(Chainwatch, PictureOfTheTablesPasses)
{
    chain({0, 1});
    refhost::script_counter(true);
    refhost::frequency_set(1000000);
    set_passes(20);
    switch_on();
    skip_tables();
    // Filter 0 takes 1 ms a pass; filter 1 3 ms, and 9 ms every 5th pass.
    const int passes_run = 20;
    std::vector<int64_t> values;
    const int64_t base = 1000000000000LL;
    for (int pass = 0; pass < passes_run; ++pass) {
        const int32_t ticks[2] = {1000, pass % 5 == 4 ? 9000 : 3000};
        for (int f = 0; f < 2; ++f) {
            refhost::counter_queue(base);
            refhost::counter_queue(base + ticks[f]);
            values.push_back(ticks[f]);
        }
        passes(1);
    }
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);

    // A bitmap control below the box, inside the window.
    FilterRecord* own = refhost::record(cw);
    HWND chart = refhost::child(cw, CHART_ID);
    ASSERT_NE(nullptr, chart);
    EXPECT_EQ((LONG)SS_BITMAP, GetWindowLongA(chart, GWL_STYLE) & SS_TYPEMASK);
    RECT client, box_rect, chart_rect;
    GetClientRect(chart, &client);
    GetWindowRect(refhost::child(cw, TABLE_ID), &box_rect);
    GetWindowRect(chart, &chart_rect);
    EXPECT_GE(chart_rect.top, box_rect.bottom);
    POINT corner = {chart_rect.right, chart_rect.bottom};
    ScreenToClient(own->filter_window, &corner);
    EXPECT_LE(corner.x, own->window_width);
    EXPECT_LE(corner.y, own->window_height);
    HBITMAP bitmap = (HBITMAP)SendMessageA(chart, STM_GETIMAGE, IMAGE_BITMAP, 0);
    ASSERT_NE(nullptr, bitmap);
    DIBSECTION dib = {};
    ASSERT_EQ((int)sizeof dib, GetObjectA(bitmap, sizeof dib, &dib));
    EXPECT_EQ(client.right, dib.dsBm.bmWidth);
    EXPECT_EQ(client.bottom, dib.dsBm.bmHeight);
    ASSERT_EQ(24, dib.dsBm.bmBitsPixel);

    // Each pass's column, where the layout of the same passes puts it (numbered from 1): filter
    // 0's band at the bottom, filter 1's above it, each in a colour of its own all along and its
    // time's share of the tallest pass's height.
    const int32_t indices[2] = {0, 1};
    const char* names[2] = {"P0", "P1"};
    const ChartInput in = {2, passes_run, values.data(), indices, 1000000, names, nullptr, 1};
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    ChartLayout lay;
    chart_layout(dc, &client, &in, &lay);
    DeleteDC(dc);
    ASSERT_EQ(10000u, lay.largest_sum);
    GdiFlush();
    const uint8_t* bits = (const uint8_t*)dib.dsBm.bmBits;
    auto at = [&](int x, int y) {
        const uint8_t* p = bits + y * dib.dsBm.bmWidthBytes + x * 3;
        return RGB(p[2], p[1], p[0]);
    };
    const int width = lay.plot.right - lay.plot.left, height = lay.plot.bottom - lay.plot.top;
    ASSERT_GT(width, 2 * passes_run);
    COLORREF colours[2] = {0, 0};
    for (int pass = 0; pass < passes_run; ++pass) {
        const int x = lay.plot.left + (2 * pass + 1) * width / (2 * passes_run);
        int band[2] = {0, 0}, y = lay.plot.bottom - 1;
        for (int f = 0; f < 2; ++f) {
            if (pass == 0) colours[f] = at(x, y);
            EXPECT_EQ(colours[f], at(x, y)) << "pass " << pass << ", filter " << f << "'s colour";
            for (; y >= lay.plot.top && at(x, y) == colours[f]; --y) ++band[f];
        }
        for (int f = 0; f < 2; ++f) {
            const double expected = values[2 * pass + f] * (double)height / 10000;
            EXPECT_NEAR(expected, band[f], 1.5) << "pass " << pass << ", filter " << f;
        }
    }
    EXPECT_NE(colours[0], colours[1]);

    // The next table brings a new picture, and the one before is deleted.
    for (int pass = 0; pass < 3; ++pass)
        for (int f = 0; f < 2; ++f) {
            refhost::counter_queue(base);
            refhost::counter_queue(base + 500);
        }
    passes(3);
    ASSERT_TRUE(next_table().well_formed);
    HBITMAP next = (HBITMAP)SendMessageA(chart, STM_GETIMAGE, IMAGE_BITMAP, 0);
    EXPECT_NE(nullptr, next);
    EXPECT_NE(bitmap, next);
    EXPECT_EQ(0u, GetObjectType(bitmap)) << "the bitmap replaced is deleted";
}

// --- known times ------------------------------------------------------------------------------

// "spin 2ms" and "spin 5ms" wait that long by the counter. Each figure lies between the wait and
// what the host measured around the same calls (which holds chainwatch's entry as well).
TEST_F(Chainwatch, SampleFiltersReadTheirTimes)
{
    ASSERT_TRUE(refhost::install_built("spin-2ms.auf", "spin-2ms.auf"));
    ASSERT_TRUE(refhost::install_built("spin-5ms.auf", "spin-5ms.auf"));
    refhost::set_logging(false);  // the filters read the counter in a loop
    ASSERT_EQ(0, refhost::load_chain({"spin-2ms.auf", "spin-5ms.auf", "chainwatch.auf"}));
    cw = 2;
    switch_on();
    skip_tables();
    const int kPasses = 100;
    std::vector<double> host_ms[2];
    for (int i = 0; i < kPasses; ++i) {
        passes(1);
        for (int f = 0; f < 2; ++f)
            host_ms[f].push_back(refhost::call_ticks(f) * 1000.0 / refhost::real_frequency());
    }
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    const struct {
        const char* name;
        double ms;
    } spins[] = {{"spin 2ms", 2.0}, {"spin 5ms", 5.0}};
    double shares = 0;
    for (int f = 0; f < 2; ++f) {
        const Row* r = t.row(spins[f].name);
        ASSERT_NE(nullptr, r) << spins[f].name << "\n" << describe(t);
        std::vector<double> sorted = host_ms[f];
        std::sort(sorted.begin(), sorted.end());
        double host_median = (sorted[kPasses / 2 - 1] + sorted[kPasses / 2]) / 2;
        const double rounding = 0.0005;  // three decimals
        EXPECT_GE(ms(r->median), spins[f].ms - rounding) << spins[f].name;
        EXPECT_LE(ms(r->median), host_median + rounding) << spins[f].name;
        EXPECT_GE(ms(r->last), spins[f].ms - rounding) << spins[f].name;
        EXPECT_LE(ms(r->last), host_ms[f].back() + rounding) << spins[f].name;
        EXPECT_GE(ms(r->maximum), ms(r->median)) << spins[f].name;
        EXPECT_LE(ms(r->maximum), sorted.back() + rounding) << spins[f].name;
        shares += ms(r->share);
    }
    EXPECT_NEAR(100.0, shares, 0.11) << describe(t);
    EXPECT_GE(ms(t.sum()->median), 7.0 - 0.0005) << describe(t);
}

// --- the chain changing while on ----------------------------------------------------------------

struct ChangeCase {
    const char* label;
    refhost::HostOptions options;
    std::function<void()> change;
    std::vector<std::pair<int, std::string>> rows;  // index and name, after the change
    int departs;  // index of a filter that leaves with its record kept, or -1
};

refhost::HostOptions reusing()
{
    refhost::HostOptions o;
    o.reuse_records = true;
    return o;
}

refhost::HostOptions freeing()
{
    refhost::HostOptions o;
    o.free_departed_records = true;
    return o;
}

// The chain is P0, P1, P2, chainwatch; after the change the next table holds what the chain
// holds, in chain order, every filter timed and run once a pass.
TEST_F(Chainwatch, FiltersAddedRemovedMovedAndCopiedWhileOn)
{
    const ChangeCase cases[] = {
        {"a filter added", {}, [] {
             refhost::add_builtin(probe_record(3));
             refhost::move(4, 3);
         },
         {{0, "P0"}, {1, "P1"}, {2, "P2"}, {3, "P3"}}, -1},
        {"a filter removed, its record kept", {}, [] { refhost::remove(1); },
         {{0, "P0"}, {1, "P2"}}, 1},
        {"a filter removed, its record freed", freeing(), [] { refhost::remove(1); },
         {{0, "P0"}, {1, "P2"}}, -1},
        {"a filter moved up", {}, [] { refhost::move(2, 0); },
         {{0, "P2"}, {1, "P0"}, {2, "P1"}}, -1},
        {"a filter moved down", {}, [] { refhost::move(0, 2); },
         {{0, "P1"}, {1, "P2"}, {2, "P0"}}, -1},
        {"a copy of a record, holding its entry", {}, [] {
             refhost::duplicate(1);
             refhost::move(4, 3);
         },
         {{0, "P0"}, {1, "P1"}, {2, "P2"}, {3, "P1"}}, -1},
        {"every record moved to a new block, the old ones freed", {},
         [] { refhost::relocate_records(); }, {{0, "P0"}, {1, "P1"}, {2, "P2"}}, -1},
        {"records reused: a filter removed, the next records move down", reusing(),
         [] { refhost::remove(0); }, {{0, "P1"}, {1, "P2"}}, -1},
        {"records reused: a filter moved, the words move with it", reusing(),
         [] { refhost::move(2, 0); }, {{0, "P2"}, {1, "P0"}, {2, "P1"}}, -1},
    };
    for (const ChangeCase& c : cases) {
        ASSERT_TRUE(fresh(c.options)) << c.label;
        chain({0, 1, 2});
        switch_on();
        passes(3);
        Table before = next_table();
        ASSERT_EQ(4u, before.rows.size()) << c.label << "\n" << describe(before);
        FilterRecord* departing = c.departs >= 0 ? refhost::record(c.departs) : nullptr;

        c.change();
        cw = refhost::count() - 1;
        wait_for_timer();  // the timer picks up the change
        skip_tables();
        passes(3);
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << c.label << "\n" << describe(t);
        ASSERT_EQ(c.rows.size() + 1, t.rows.size()) << c.label << "\n" << describe(t);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(c.rows[i].first, t.rows[i].index) << c.label << " row " << i;
            EXPECT_EQ(c.rows[i].second, t.rows[i].name) << c.label << " row " << i;
            EXPECT_NE("-", t.rows[i].median) << c.label << " row " << i << "\n" << describe(t);
        }
        // Each filter of the chain runs once a pass.
        LONG before_calls[4] = {calls(0), calls(1), calls(2), calls(3)};
        refhost::run_pass();
        for (int tag = 0; tag < 4; ++tag) {
            int in_chain = 0;
            for (int i = 0; i < cw; ++i)
                in_chain += refhost::record(i)->display_name == g_names[tag];
            EXPECT_EQ(before_calls[tag] + in_chain, calls(tag)) << c.label << ": P" << tag;
        }
        // The filter that left keeps the entry, which runs it untimed.
        if (departing) {
            refhost::log_clear();
            LONG n = calls(1);
            departing->func_proc(departing, refhost::proc_record());
            EXPECT_EQ(n + 1, calls(1)) << c.label;
            EXPECT_EQ(0, counter_reads()) << c.label;
        }
        switch_off();
        for (int i = 0; i < cw; ++i)
            EXPECT_EQ(probe(refhost::record(i)->display_name[1] - '0'), refhost::record(i)->func_proc)
                << c.label << ": record " << i;
    }
}

// The user duplicates a filter, puts the copy before its original, and the copy takes 5 ms where
// the original takes 1: the copy's calls never land in the original's row. Until chainwatch takes
// the copy up, its calls are not timed and are said not to be; then it has a row and a measuring
// step of its own. Under hookwatch's entry, which the copy's record holds as well, it shares the
// original's step and counts with it.
TEST_F(Chainwatch, CopyOfARecordKeepsItsOwnRow)
{
    for (bool under_hookwatch : {false, true}) {
        const char* label = under_hookwatch ? "under hookwatch's entry" : "chainwatch's entry";
        ASSERT_TRUE(fresh()) << label;
        chain({0, 1});
        int hw = refhost::load("hookwatch.auf");
        refhost::move(hw, 2);  // P0, P1, hookwatch, chainwatch
        cw = 3;
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        switch_on();
        if (under_hookwatch) {
            refhost::set_track(2, 0, 1);
            refhost::set_enabled(2, true);
        }
        // A call's counter reads: none, chainwatch's two, or hookwatch's around them.
        auto queue = [&](int64_t ticks, int reads) {
            const int64_t base = 5000000;
            for (int i = 0; i < reads / 2; ++i) refhost::counter_queue(base);
            for (int i = 0; i < reads / 2; ++i) refhost::counter_queue(base + ticks);
        };
        const int hooked = under_hookwatch ? 4 : 2;
        for (int i = 0; i < 3; ++i) {
            queue(1000, 2);
            queue(1000, hooked);
            passes(1);
        }
        ASSERT_EQ(4, refhost::duplicate(1)) << label;
        refhost::move(4, 1);  // P0, the copy, P1, hookwatch, chainwatch
        cw = 4;
        skip_tables();
        for (int i = 0; i < 5; ++i) {
            queue(1000, 2);
            queue(5000, under_hookwatch ? 2 : 0);  // hookwatch's reads alone: the copy untimed
            queue(1000, hooked);
            passes(1);
        }
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
        ASSERT_EQ(4u, t.rows.size()) << label << "\n" << describe(t);
        EXPECT_EQ(1, t.rows[1].index);
        EXPECT_EQ("P1", t.rows[1].name);
        EXPECT_TRUE(NONE == t.rows[1]) << label << ": the copy " << shown(&t.rows[1]);
        EXPECT_EQ(2, t.rows[2].index);
        EXPECT_TRUE((Figures{"1.000", "1.000", "1.000", "50.0%"} == t.rows[2]))
            << label << ": the original " << shown(&t.rows[2]) << "\n" << describe(t);
        EXPECT_EQ("5", t.lost) << label << ": the copy's calls before it was taken up\n" << describe(t);

        for (int i = 0; i < 5; ++i) {
            queue(1000, 2);
            queue(5000, hooked);
            queue(1000, hooked);
            passes(1);
        }
        t = next_table();
        ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
        ASSERT_EQ(4u, t.rows.size()) << label << "\n" << describe(t);
        const Figures copy = under_hookwatch ? NONE : Figures{"5.000", "5.000", "5.000", "49.0%"};
        const Figures original = under_hookwatch ? Figures{"6.000", "1.000", "6.000", "74.5%"}
                                                 : Figures{"1.000", "1.000", "1.000", "25.5%"};
        EXPECT_TRUE(copy == t.rows[1]) << label << ": the copy " << shown(&t.rows[1]) << "\n"
                                       << describe(t);
        EXPECT_TRUE(original == t.rows[2])
            << label << ": the original " << shown(&t.rows[2]) << "\n" << describe(t);
        EXPECT_EQ("5", t.lost) << label;
        // hookwatch gives its saved callback back at the index it hooked, now the copy's; the
        // original keeps hookwatch's entry, which calls the filter's own callback again.
        if (under_hookwatch) refhost::set_enabled(3, false);
        switch_off();
        FuncProc word = refhost::record(2)->func_proc;
        MeasuringEntry* other = under_hookwatch ? entry_at(word) : nullptr;
        EXPECT_EQ(probe(1), other ? other->saved : word) << label;
        EXPECT_EQ(0u, refhost::message_boxes().size()) << label;
    }
}

// A copy of a record shares the original's entry while on. Switched off, both get the filter's
// callback back; switched on again, the original gets its entry again and the copy another, and
// each row has its own figures.
TEST_F(Chainwatch, CopySwitchedOnAgainGetsAnEntryOfItsOwn)
{
    chain({0});
    refhost::script_counter(true);
    refhost::frequency_set(1000000);
    refhost::counter_set(0, 1000);
    switch_on();
    FuncProc first = refhost::record(0)->func_proc;
    ASSERT_EQ(2, refhost::duplicate(0));
    refhost::move(2, 1);  // P0, the copy, chainwatch
    cw = 2;
    wait_for_timer();
    switch_off();
    ASSERT_EQ(probe(0), refhost::record(1)->func_proc);
    switch_on();
    FuncProc original = refhost::record(0)->func_proc, copy = refhost::record(1)->func_proc;
    EXPECT_EQ(first, original) << "the original's entry handed out again";
    EXPECT_NE(probe(0), copy);
    EXPECT_NE(original, copy) << "the copy got the original's entry";
    passes(3);
    Table t = next_table();
    ASSERT_EQ(3u, t.rows.size()) << describe(t);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ("1.000", t.rows[i].last) << "row " << i << "\n" << describe(t);
    LONG n = calls(0);
    refhost::run_pass();
    EXPECT_EQ(n + 2, calls(0));
    switch_off();
    EXPECT_EQ(probe(0), refhost::record(0)->func_proc);
    EXPECT_EQ(probe(0), refhost::record(1)->func_proc);
}

// --- switch-off ---------------------------------------------------------------------------------

typedef std::vector<uint32_t> Words;

Words words_of(const FilterRecord* r)
{
    const uint32_t* w = (const uint32_t*)r;
    return Words(w, w + sizeof(FilterRecord) / 4);
}

// Every word but func_proc, as it stood.
void expect_other_words(const Words& before, const FilterRecord* r, const std::string& what)
{
    Words now = words_of(r);
    for (size_t w = 0; w < now.size(); ++w) {
        if (w != 12) {
            EXPECT_EQ(before[w], now[w]) << what << ": word " << w;
        }
    }
}

// Switched off, chainwatch writes the saved callback where a record of the chain holds exactly
// one of its entries, and nothing else: a word another party set stays, a copy holding an entry
// gets the filter's callback, and a record out of the chain keeps its entry, which runs its
// filter untimed.
TEST_F(Chainwatch, SwitchOffWritesBackOnlyItsOwnEntries)
{
    chain({0, 1, 2, 3, 4, 5});
    std::vector<Words> words;
    for (int i = 0; i < refhost::count(); ++i) words.push_back(words_of(refhost::record(i)));
    switch_on();
    passes(2);
    refhost::record(1)->func_proc = other_proc;           // P1: replaced by another party
    g_party_saved = refhost::record(2)->func_proc;        // P2: another party chained over it
    refhost::record(2)->func_proc = party_proc;
    int copy_scanned = refhost::duplicate(3);             // P3: a copy the timer picks up
    wait_for_timer();
    int copy_unscanned = refhost::duplicate(4);           // P4: a copy made since
    Words copy_words[2] = {words_of(refhost::record(copy_scanned)),
                           words_of(refhost::record(copy_unscanned))};
    FilterRecord* gone = refhost::record(5);              // P5: taken out, its record kept
    ASSERT_TRUE(refhost::remove(5));
    cw = 5;
    FuncProc gone_entry = gone->func_proc;
    EXPECT_NE(probe(5), gone_entry);
    passes(1);
    switch_off();

    struct Expected {
        int index;
        FuncProc word;
    } expected[] = {{0, probe(0)},
                    {1, other_proc},
                    {2, party_proc},
                    {3, probe(3)},
                    {4, probe(4)},
                    {copy_scanned - 1, probe(3)},
                    {copy_unscanned - 1, probe(4)}};
    for (const Expected& e : expected)
        EXPECT_EQ(e.word, refhost::record(e.index)->func_proc) << "record " << e.index;
    EXPECT_EQ(gone_entry, gone->func_proc);
    for (int i = 0; i < 5; ++i) expect_other_words(words[i], refhost::record(i), "record " + std::to_string(i));
    expect_other_words(words[5], gone, "the record taken out");
    expect_other_words(copy_words[0], refhost::record(copy_scanned - 1), "the scanned copy");
    expect_other_words(copy_words[1], refhost::record(copy_unscanned - 1), "the later copy");

    // Nothing is timed any more, and every filter runs its own callback: P2 through the party
    // and the entry, P5 through its entry once put back.
    ASSERT_TRUE(refhost::undo_remove());
    refhost::log_clear();
    LONG before[6];
    for (int tag = 0; tag < 6; ++tag) before[tag] = calls(tag);
    refhost::run_pass();
    const int runs[6] = {1, 0, 1, 2, 2, 1};
    for (int tag = 0; tag < 6; ++tag) EXPECT_EQ(before[tag] + runs[tag], calls(tag)) << "P" << tag;
    EXPECT_EQ(0, counter_reads());
}

// A filter whose callback's code has gone by the switch-off (a thunk in memory of its own, freed
// or made no-access) keeps chainwatch's entry, which then returns 0; one whose code is there,
// executable or not in a host without execution protection, gets it back.
TEST_F(Chainwatch, SwitchOffLeavesTheEntryWhereTheCallbacksCodeHasGone)
{
    struct Case {
        const char* label;
        DWORD protect;  // given to the thunk's page before the switch-off; 0: freed
        bool restored;
    } cases[] = {
        {"live thunk", PAGE_EXECUTE_READ, true},
        {"thunk made read-write", PAGE_READWRITE, true},
        {"thunk freed", 0, false},
        {"thunk made no-access", PAGE_NOACCESS, false},
    };
    refhost::HostOptions options;
    options.execution_protection = false;
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh(options)) << c.label;
        chain({0});
        FuncProc thunk = refhost::make_thunk(probe(0));
        ASSERT_NE(nullptr, thunk) << c.label;
        refhost::record(0)->func_proc = thunk;
        switch_on();
        FuncProc entry = refhost::record(0)->func_proc;
        ASSERT_NE(thunk, entry) << c.label << ": not hooked";
        DWORD old;
        if (c.protect)
            ASSERT_TRUE(VirtualProtect((void*)thunk, 1, c.protect, &old)) << c.label;
        else
            refhost::free_thunk(thunk);
        switch_off();
        EXPECT_EQ(c.restored ? thunk : entry, refhost::record(0)->func_proc) << c.label;
        std::vector<int> results;
        LONG before = calls(0);
        refhost::run_pass(&results);
        EXPECT_EQ(c.restored ? 1 : 0, results[0]) << c.label;
        EXPECT_EQ(before + (c.restored ? 1 : 0), calls(0)) << c.label;
        if (c.protect) refhost::free_thunk(thunk);
    }
}

// A counter that gives no frequency: nothing is hooked, and the table stays empty.
// No counter, or one of 2^32 ticks a second or more, which no system of the host's has: nothing
// is hooked and no table comes.
TEST_F(Chainwatch, NoCounterFrequencyHooksNothing)
{
    for (int64_t frequency : {(int64_t)0, (int64_t)-1, 1ll << 32}) {
        ASSERT_TRUE(fresh()) << frequency;
        chain({0});
        refhost::script_counter(true);
        refhost::frequency_set(frequency);
        switch_on();
        EXPECT_EQ(probe(0), refhost::record(0)->func_proc) << frequency;
        passes(3);
        EXPECT_FALSE(any_table(TIMER_WAIT_MS)) << frequency;
        Table t = parse(text());
        EXPECT_EQ(1u, t.rows.size()) << describe(t);
    }
}

// --- other timing plug-ins on the same filter ----------------------------------------------------

// hookwatch and two copies of chainwatch time P0, switched on and off in every order. Each
// chainwatch times beneath every other party's entry, so that its figure is the filter's own
// call: with a scripted counter whose every read is 1 ms after the one before, and a filter that
// reads none, the copy switched on last reads 1 ms, the other 3 (its reads around the first
// copy's), hookwatch, always on top, 5. P0 runs once a pass throughout, no warning appears, and
// nothing is timed afterwards.
TEST_F(Chainwatch, TimingPartiesInAnyOrder)
{
    enum { HW, CW_A, CW_B, PARTIES };
    const char* names[PARTIES] = {"hookwatch", "chainwatch", "chainwatch2"};
    std::vector<int> orders[6];
    std::vector<int> order = {HW, CW_A, CW_B};
    for (int k = 0; k < 6; ++k) {
        orders[k] = order;
        std::next_permutation(order.begin(), order.end());
    }
    for (const std::vector<int>& on : orders) {
        for (const std::vector<int>& off : orders) {
            std::string label = "on";
            for (int p : on) label += std::string(" ") + names[p];
            label += ", off";
            for (int p : off) label += std::string(" ") + names[p];
            ASSERT_TRUE(fresh()) << label;
            ASSERT_TRUE(refhost::install_built("chainwatch.auf", "chainwatch2.auf"));
            ASSERT_GE(refhost::add_builtin(probe_record(0)), 0);
            int index[PARTIES] = {refhost::load("hookwatch.auf"), refhost::load("chainwatch.auf"),
                                  refhost::load("chainwatch2.auf")};
            refhost::set_track(index[HW], 0, 0);
            refhost::script_counter(true);
            refhost::frequency_set(1000000);
            refhost::counter_set(0, 1000);
            auto one_pass = [&](const std::string& when) {
                LONG n = calls(0);
                refhost::run_pass();
                EXPECT_EQ(n + 1, calls(0)) << label << ", " << when;
            };
            for (int p : on) {
                refhost::set_enabled(index[p], true);
                one_pass(std::string(names[p]) + " on");
            }
            if (&off == &orders[0]) {
                // The readings, once for each order of switching on.
                size_t before_passes = refhost::captured_text_count();
                passes(3);
                double hw_seconds = 0;
                EXPECT_TRUE(refhost::seconds_in_text(refhost::child_text(index[HW], HOOKWATCH_STATUS_ID),
                                                     plugin_texts::kColon.c_str(), "(sec)", &hw_seconds))
                    << label;
                EXPECT_NEAR(0.005, hw_seconds, 1e-9) << label << ": hookwatch";
                int last_chainwatch = on[2] == HW ? on[1] : on[2];
                for (int p : {CW_A, CW_B}) {
                    cw = index[p];
                    seen_texts = before_passes;
                    Table t = next_table();
                    const Row* r = t.row("P0");
                    ASSERT_NE(nullptr, r) << label << ", " << names[p] << "\n" << describe(t);
                    EXPECT_EQ(p == last_chainwatch ? "1.000" : "3.000", r->last)
                        << label << ", " << names[p] << "\n" << describe(t);
                }
            }
            for (int p : off) {
                refhost::set_enabled(index[p], false);
                one_pass(std::string(names[p]) + " off");
            }
            refhost::log_clear();
            one_pass("all off");
            EXPECT_EQ(0, counter_reads()) << label;
            EXPECT_EQ(probe(0), refhost::record(0)->func_proc) << label;
            EXPECT_EQ(0u, refhost::message_boxes().size()) << label;
        }
    }
}

int64_t g_spin_ticks[2];

template <int Which>
int HOST_CDECL spin_proc(FilterRecord*, ProcRecord*)
{
    spin_wait(g_spin_ticks[Which]);
    return 1;
}

// Switched on after hookwatch, over the filter it times, chainwatch's row and hookwatch's reading
// of the same call agree: neither holds the other's window work.
TEST_F(Chainwatch, AgreesWithHookwatchSwitchedOnFirst)
{
    static FilterRecord spin = test_filter("Spin1", spin_proc<0>);
    g_spin_ticks[0] = refhost::real_frequency() / 1000;  // 1 ms
    ASSERT_EQ(0, refhost::add_builtin(&spin));
    int hw = refhost::load("hookwatch.auf");
    cw = refhost::load("chainwatch.auf");
    refhost::set_track(hw, 0, 0);
    refhost::set_enabled(hw, true);
    switch_on();
    double difference = 1;
    std::string shown_now;
    // A preemption between the two parties' reads can part them once; their window work would
    // part them every time.
    for (int attempt = 0; attempt < 3 && difference >= 0.1; ++attempt) {
        skip_tables();
        passes(5);
        double hw_seconds = 0;
        std::string status = refhost::child_text(hw, HOOKWATCH_STATUS_ID);
        ASSERT_TRUE(refhost::seconds_in_text(status, plugin_texts::kColon.c_str(), "(sec)", &hw_seconds))
            << status;
        Table t = next_table();
        const Row* r = t.row("Spin1");
        ASSERT_NE(nullptr, r) << describe(t);
        difference = fabs(ms(r->last) - hw_seconds * 1000);
        shown_now = "hookwatch " + std::to_string(hw_seconds * 1000) + " ms, chainwatch " + r->last;
    }
    EXPECT_LT(difference, 0.1) << shown_now;
}

// A filter that the host switches off is not called, and is not taken for one whose word another
// party replaced: when it comes back, its entry still times it, and nothing was put over the
// party's code. One whose word another party did replace, and that the host still calls, is
// hooked again.
TEST_F(Chainwatch, QuietFilterKeepsItsEntry)
{
    struct Case {
        const char* label;
        bool hookwatch;  // hookwatch over the filter, switched on before chainwatch
        FuncProc party;  // another party's word over chainwatch's entry, or null
        bool quiet;      // the host switches the filter off for a while
        bool rehooked;
    } cases[] = {
        {"under hookwatch, switched off", true, nullptr, true, false},
        {"under a party's code, switched off", false, party_proc, true, false},
        {"replaced by a party, still called", false, other_proc, false, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh()) << c.label;
        chain({0});
        int hw = -1;
        if (c.hookwatch) {
            refhost::move(refhost::load("hookwatch.auf"), 1);  // P0, hookwatch, chainwatch
            hw = 1;
            cw = 2;
            refhost::set_track(hw, 0, 0);
            refhost::set_enabled(hw, true);
        }
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        refhost::counter_set(0, 1000);
        switch_on();
        passes(3);
        if (c.party) {
            g_party_saved = refhost::record(0)->func_proc;
            refhost::record(0)->func_proc = c.party;
        }
        FuncProc word = refhost::record(0)->func_proc;
        if (c.quiet) refhost::set_enabled(0, false, false);
        for (int i = 0; i < 3; ++i) {
            passes(5);
            wait_for_timer();
        }
        refhost::set_enabled(0, true, false);
        EXPECT_EQ(c.rehooked, word != refhost::record(0)->func_proc) << c.label;
        skip_tables();
        passes(3);
        Table t = next_table();
        const Row* r = t.row("P0");
        ASSERT_NE(nullptr, r) << c.label << "\n" << describe(t);
        EXPECT_EQ("1.000", r->last) << c.label << "\n" << describe(t);
        if (hw >= 0) refhost::set_enabled(hw, false);
        switch_off();
        EXPECT_EQ(0u, refhost::message_boxes().size()) << c.label;
        refhost::log_clear();
        LONG n = calls(0);
        passes(1);
        EXPECT_EQ(0, counter_reads()) << c.label;
        EXPECT_EQ(c.party == other_proc ? n : n + 1, calls(0)) << c.label;
        if (!c.party) {
            EXPECT_EQ(probe(0), refhost::record(0)->func_proc) << c.label;
        }
    }
}

// --- code shaped like an entry -------------------------------------------------------------------

// Another timing plug-in's measuring function: calls what its entry saved, untimed.
int __attribute__((regparm(1))) HOST_CDECL other_plugins_target(MeasuringEntry* entry,
                                                                FilterRecord* filter,
                                                                ProcRecord* proc)
{
    return entry->saved(filter, proc);
}

// Another timing plug-in's entry in P0's record is timed beneath, in its saved word. Another
// party's code only shaped like one is a callback like any other: hooked over in the record's
// word, never written into. Either way each pass runs the code once, timed, and switch-off
// leaves the record's word and the code as they were.
TEST_F(Chainwatch, CodeShapedLikeAnEntryIsTimedBeneathOnlyWhenItIsOne)
{
    ShapePage page;
    ASSERT_NE(nullptr, page.page);
    int slot = 0;
    for (const ShapeCase& c : SHAPE_CASES) {
        ASSERT_TRUE(fresh()) << c.label;
        chain({0});
        // The entry calls P0's callback, its saved one; the other shapes jump to P1's.
        void* at = (char*)page.page + 64 * slot++;
        void* jumps_to = c.is_entry ? (void*)other_plugins_target : (void*)probe(1);
        FuncProc code = write_shape(at, c.shape, jumps_to, probe(0));
        refhost::record(0)->func_proc = code;
        uint8_t before[sizeof(MeasuringEntry)];
        memcpy(before, at, sizeof before);
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        refhost::counter_set(0, 1000);
        switch_on();
        if (c.is_entry) {
            EXPECT_EQ(code, refhost::record(0)->func_proc) << c.label;
            EXPECT_NE(probe(0), ((const MeasuringEntry*)at)->saved)
                << c.label << ": not timed beneath it";
        } else {
            EXPECT_NE(code, refhost::record(0)->func_proc) << c.label << ": not hooked over";
            EXPECT_EQ(0, memcmp(before, at, sizeof before)) << c.label << ": its code written into";
        }
        const int runs = c.is_entry ? 0 : 1;
        LONG n = calls(runs);
        passes(3);
        EXPECT_EQ(n + 3, calls(runs)) << c.label;
        Table t = next_table();
        const Row* r = t.row("P0");
        ASSERT_NE(nullptr, r) << c.label << "\n" << describe(t);
        EXPECT_EQ("1.000", r->last) << c.label << "\n" << describe(t);
        switch_off();
        EXPECT_EQ(code, refhost::record(0)->func_proc) << c.label;
        EXPECT_EQ(0, memcmp(before, at, sizeof before)) << c.label << ": its code not as it was";
    }
}

// --- calls in flight ----------------------------------------------------------------------------

HANDLE g_block_event;
volatile LONG g_blocked;

int HOST_CDECL blocking_proc(FilterRecord*, ProcRecord*)
{
    if (g_block_event) {
        InterlockedIncrement(&g_blocked);
        WaitForSingleObject(g_block_event, 10000);
    }
    return 1;
}

DWORD WINAPI call_record(void* record)
{
    FilterRecord* r = (FilterRecord*)record;
    r->func_proc(r, refhost::proc_record());
    return 0;
}

// A worker thread is inside the blocking filter's call when the place that timed it goes to
// another filter: that call, hundreds of milliseconds long, is never stored in the other
// filter's row.
TEST_F(Chainwatch, CallInFlightWhenItsPlaceIsReused)
{
    static FilterRecord blocking = test_filter("Block", blocking_proc);
    struct Case {
        const char* label;
        bool switch_again;  // chainwatch off and on; else the filter leaves and another comes
    } cases[] = {{"chainwatch switched off and on", true},
                 {"the filter removed, another added", false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh()) << c.label;
        g_block_event = nullptr;
        g_blocked = 0;
        ASSERT_EQ(0, refhost::add_builtin(&blocking));
        ASSERT_EQ(1, refhost::add_builtin(probe_record(1)));
        cw = refhost::load("chainwatch.auf");
        switch_on();
        passes(2);
        g_block_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE worker = CreateThread(nullptr, 0, call_record, refhost::record(0), 0, nullptr);
        while (!g_blocked) Sleep(1);
        if (c.switch_again) {
            switch_off();
            refhost::move(0, 1);  // P1 first: it takes the first place
            switch_on();
        } else {
            ASSERT_TRUE(refhost::remove(0));
            cw = 1;
            wait_for_timer();
            refhost::add_builtin(probe_record(2));
            refhost::move(2, 0);  // P2, P1, chainwatch: P2 takes the place that timed Block
            cw = 2;
            wait_for_timer();
        }
        Sleep(300);
        SetEvent(g_block_event);
        WaitForSingleObject(worker, 10000);
        CloseHandle(worker);
        CloseHandle(g_block_event);
        g_block_event = nullptr;
        // Tables until the one that covers the passes since: every row then has figures.
        Table t;
        for (int round = 0; round < 3 && !(t.rows.size() == 3 && t.rows[0].median != "-"); ++round) {
            skip_tables();
            passes(3);
            t = next_table();
        }
        ASSERT_EQ(3u, t.rows.size()) << c.label << "\n" << describe(t);
        for (const Row& r : t.rows) {
            ASSERT_NE("-", r.maximum) << c.label << ": " << r.name << "\n" << describe(t);
            EXPECT_LT(ms(r.maximum), 100.0) << c.label << ": " << r.name << "\n" << describe(t);
        }
    }
}

// --- what the host replaces ---------------------------------------------------------------------

// chainwatch's window closed and reopened, chainwatch itself removed and added again while on (a
// new record, the old one freed), every record moved to a new block: the table goes on within a
// second, with the chain's rows.
TEST_F(Chainwatch, TableGoesOnWhenTheHostReplacesWindowsAndRecords)
{
    struct Case {
        const char* label;
        std::function<int(int)> change;  // given chainwatch's index, returns its new one
    } cases[] = {
        {"its window closed and reopened", [](int i) {
             refhost::close_window(i);
             passes(2);
             refhost::reopen_window(i);
             return i;
         }},
        {"removed and added again", [](int i) {
             refhost::remove(i);
             passes(2);
             return refhost::load("chainwatch.auf");
         }},
        {"every record moved", [](int i) {
             refhost::relocate_records();
             return i;
         }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh(freeing())) << c.label;
        chain({0, 1});
        switch_on();
        passes(2);
        ASSERT_TRUE(next_table().well_formed) << c.label;
        cw = c.change(cw);
        ASSERT_GE(cw, 0) << c.label;
        skip_tables();
        passes(3);
        Table t = next_table(1000);
        ASSERT_TRUE(t.well_formed) << c.label << ": no table within a second\n" << describe(t);
        ASSERT_EQ(3u, t.rows.size()) << c.label << "\n" << describe(t);
        EXPECT_EQ("P0", t.rows[0].name) << c.label;
        EXPECT_EQ("P1", t.rows[1].name) << c.label;
        passes(3);
        ASSERT_TRUE(next_table(1000).well_formed) << c.label << ": the table stopped";
        switch_off();
        EXPECT_EQ(probe(0), refhost::record(0)->func_proc) << c.label;
    }
}

// The host cannot count its filters for a while, just after a filter and its record went: no
// table from the rows of before, and none of the freed record read; the table comes back when
// the count works again. Switched off while the count fails, chainwatch finds its filters where
// the last scan saw them.
TEST_F(Chainwatch, FailedCount)
{
    ASSERT_TRUE(fresh(freeing()));
    chain({0, 1, 2});
    switch_on();
    passes(2);
    ASSERT_EQ(4u, next_table().rows.size());
    ASSERT_TRUE(refhost::remove(1));
    cw = 2;
    refhost::set_system_info_fails(true);
    skip_tables();
    passes(3);
    EXPECT_FALSE(any_table(TIMER_WAIT_MS)) << "a table from the rows of before";
    refhost::set_system_info_fails(false);
    passes(3);
    Table t = next_table();
    ASSERT_EQ(3u, t.rows.size()) << describe(t);
    EXPECT_EQ("P2", t.rows[1].name) << describe(t);
    refhost::set_system_info_fails(true);
    switch_off();
    EXPECT_EQ(probe(0), refhost::record(0)->func_proc);
    EXPECT_EQ(probe(2), refhost::record(1)->func_proc);
}

// --- saving output ------------------------------------------------------------------------------

// While the host saves output the entries go on timing and the box gets no table; the first
// table after it holds exactly the saved passes, however many passes ran before the timer did,
// and then the latest passes again.
TEST_F(Chainwatch, SavedStretchShownWhenSavingEnds)
{
    chain({0});
    set_passes(1000);
    // Each counter read 1000 ticks (1 ms) after the last: every call of P0 takes 1 ms.
    switch_on_scripted();
    passes(12);
    Table t = next_table();
    ASSERT_NE(nullptr, t.row("P0")) << describe(t);
    EXPECT_EQ("1.000", t.row("P0")->median) << describe(t);

    refhost::set_saving(true);
    refhost::counter_set(0, 3000);
    passes(1000);
    skip_tables();
    EXPECT_FALSE(any_table(TIMER_WAIT_MS)) << "a table while saving";
    passes(20);
    refhost::set_saving(false);
    refhost::counter_set(0, 5000);
    passes(1100);  // more than a ring holds, before any timer
    t = next_table();
    ASSERT_NE(nullptr, t.row("P0")) << describe(t);
    // Passes 13 to 1032 were saved: their last 1000.
    EXPECT_EQ(plugin_texts::table_heading(plugin_texts::kTableSavedPasses, 1000, 33), t.lines[0]);
    EXPECT_TRUE((Figures{"3.000", "3.000", "3.000", "100.0%"} == *t.row("P0")))
        << "the saved stretch: " << describe(t);
    wait_for_timer();
    EXPECT_EQ(t.lines[0], text().substr(0, text().find(LINE_END)))
        << "the saved stretch stays until a pass runs";
    passes(5);
    t = next_table();
    EXPECT_TRUE((Figures{"5.000", "5.000", "5.000", "100.0%"} == *t.row("P0"))) << describe(t);
}

// --- the whole run -------------------------------------------------------------------------------

// The second part's row as written: calls, total seconds, mean, maximum and share (the 99th
// percentile is checked apart, within its 1%).
std::string run_shown(const RunRow* r)
{
    return r ? r->calls + " " + r->total + " " + r->mean + " " + r->maximum + " " + r->share
             : "(no row)";
}

void expect_p99(const RunRow* r, double ms_expected, const std::string& what)
{
    ASSERT_NE(nullptr, r) << what;
    EXPECT_NEAR(ms_expected, ms(r->p99), ms_expected / 100) << what;
}

// Every call since switch-on, then exactly those of the saved output, from a host that delivers
// no message during a save of 5,000 passes; shown until chainwatch is switched off, after which
// the count starts again. A filter called more often between two passes than a ring holds: the
// table says how many calls it could not count.
TEST_F(Chainwatch, WholeRunSinceSwitchOnAndOfTheSavedOutput)
{
    chain({0, 1});
    refhost::script_counter(true);
    refhost::frequency_set(1000000);
    switch_on();
    refhost::counter_set(0, 1000);  // every call 1 ms
    passes(10);
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    EXPECT_EQ(plugin_texts::kRunOn + "10" + plugin_texts::kTablePasses, t.run_heading);
    EXPECT_EQ("10 0.010 1.000 1.000 50.0%", run_shown(t.run_row("P0"))) << describe(t);
    expect_p99(t.run_row("P0"), 1.0, "P0 since switch-on");
    EXPECT_EQ("10 0.020 2.000 2.000 100.0%", run_shown(&t.run.back())) << describe(t);
    EXPECT_EQ("", t.lost);

    refhost::set_saving(true);
    refhost::counter_set(0, 3000);
    passes(5000);
    refhost::set_saving(false);
    refhost::counter_set(0, 5000);
    passes(1);
    t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    EXPECT_EQ(plugin_texts::kRunSaved + "5000" + plugin_texts::kTablePasses, t.run_heading);
    EXPECT_EQ("5000 15.000 3.000 3.000 50.0%", run_shown(t.run_row("P1"))) << describe(t);
    expect_p99(t.run_row("P1"), 3.0, "P1 saved");
    EXPECT_EQ("5000 30.000 6.000 6.000 100.0%", run_shown(&t.run.back())) << describe(t);
    expect_p99(&t.run.back(), 6.0, "the sum saved");
    EXPECT_EQ("", t.lost) << describe(t);
    passes(3);
    t = next_table();
    EXPECT_EQ(plugin_texts::kRunSaved + "5000" + plugin_texts::kTablePasses, t.run_heading)
        << "the saved output, until the next save or switch-off";

    switch_off();
    switch_on();
    passes(4);
    t = next_table();
    EXPECT_EQ(plugin_texts::kRunOn + "4" + plugin_texts::kTablePasses, t.run_heading);
    EXPECT_EQ("4 0.020 5.000 5.000 50.0%", run_shown(t.run_row("P0"))) << describe(t);

    // More calls between two passes than the log holds: the oldest are said not to be counted,
    // in both parts.
    FilterRecord* p0 = refhost::record(0);
    const int direct = LOG_SLOTS + 1000;
    for (int i = 0; i < direct; ++i) p0->func_proc(p0, refhost::proc_record());
    passes(1);
    t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_NE(nullptr, t.run_row("P0")) << describe(t);
    const int lost = direct + 2 - LOG_SLOTS;  // and the pass's own two calls
    EXPECT_EQ(std::to_string(4 + direct + 1 - lost), t.run_row("P0")->calls) << describe(t);
    EXPECT_EQ("5", t.run_row("P1")->calls) << describe(t);
    EXPECT_EQ(std::to_string(lost), t.lost) << describe(t);
    EXPECT_EQ(std::to_string(lost), t.first_lost) << describe(t);

    // The same in a second save: its rows start afresh, and its calls not counted are its own.
    refhost::set_saving(true);
    for (int i = 0; i < direct; ++i) p0->func_proc(p0, refhost::proc_record());
    passes(1);
    refhost::set_saving(false);
    passes(1);
    t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    EXPECT_EQ(plugin_texts::kRunSaved + "1" + plugin_texts::kTablePasses, t.run_heading);
    EXPECT_EQ("1 0.005 5.000 5.000 0.0%", run_shown(t.run_row("P1"))) << describe(t);
    EXPECT_EQ(std::to_string(lost), t.lost) << describe(t);
}

// Passes on three threads of their own, flat out: every call of the filters is counted, or
// said not to be.
TEST_F(Chainwatch, WholeRunCountsEveryCallUnderThreads)
{
    chain({0, 1}, false);
    switch_on();
    ASSERT_TRUE(refhost::start_pass_threads(3, false));
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 1000) {
        refhost::pump_messages();
        Sleep(5);
    }
    refhost::stop_pass_threads();
    skip_tables();
    passes(1);
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    long long counted = t.lost.empty() ? 0 : atoll(t.lost.c_str());
    for (int tag = 0; tag < 2; ++tag) {
        const RunRow* r = t.run_row("P" + std::to_string(tag));
        ASSERT_NE(nullptr, r) << describe(t);
        counted += atoll(r->calls.c_str());
    }
    EXPECT_EQ((long long)calls(0) + calls(1), counted) << describe(t);
    EXPECT_GT(calls(0), 1000) << "passes run";
}

// --- passes and the window ------------------------------------------------------------------------

// A host whose window thread waits for a pass on its worker without pumping: the pass never
// waits for chainwatch's window, table due or not, and chainwatch's own callback gives the box
// nothing.
TEST_F(Chainwatch, NoPassWaitsOnTheWindow)
{
    chain({0});
    switch_on();
    for (int round = 0; round < 3; ++round) {
        passes(5);
        wait_for_timer();  // the timer has seen the passes: their table is due
        size_t before = refhost::captured_text_count();
        EXPECT_TRUE(refhost::run_pass_on_worker(3000)) << "round " << round;
        std::vector<refhost::TextCall> texts = refhost::captured_texts();
        for (size_t i = before; i < texts.size(); ++i)
            EXPECT_NE(refhost::child(cw, TABLE_ID), texts[i].window) << "a table from a pass";
    }
}

// --- memory ---------------------------------------------------------------------------------------

// Committed memory that can be executed: where entries live.
size_t executable_bytes()
{
    size_t total = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info); at += info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE && info.Protect == PAGE_EXECUTE_READWRITE)
            total += info.RegionSize;
        if ((uintptr_t)at + info.RegionSize < (uintptr_t)at) break;
    }
    return total;
}

// Timing entries between a record and its filter's callback.
int entries_in_path(const FilterRecord* r)
{
    int n = 0;
    const uint8_t* code = (const uint8_t*)(const void*)r->func_proc;
    while (code && code[0] == 0xB8 && code[5] == 0xE9 &&
           *(const uint32_t*)(code + 12) == 0x31454D54 && n < 100) {
        ++n;
        code = *(const uint8_t* const*)(code + 16);  // the entry's saved callback
    }
    return n;
}

// Switching on and off again and again makes no new entries for the same filters: 1,000 cycles
// of hookwatch, of chainwatch over 8 filters, and of chainwatch around hookwatch commit a page
// at most, and leave no entry in the filter's call path beyond those switched on.
TEST_F(Chainwatch, MemoryDoesNotGrowWithSwitching)
{
    chain({0, 1, 2, 3, 4, 5, 6, 7});
    int hw = refhost::load("hookwatch.auf");
    refhost::set_track(hw, 0, 0);
    struct Case {
        const char* label;
        std::function<void()> cycle;
        int in_path;  // entries between P0's record and its callback after the last cycle
    } cases[] = {
        {"hookwatch", [&] { refhost::set_enabled(hw, true); refhost::set_enabled(hw, false); }, 0},
        {"chainwatch over 8 filters", [&] { switch_on(); switch_off(); }, 0},
        {"chainwatch around hookwatch", [&] { switch_on(); switch_off(); }, 1},
        {"hookwatch and chainwatch each on, then each off", [&] {
             refhost::set_enabled(hw, true);
             switch_on();
             refhost::set_enabled(hw, false);
             switch_off();
         },
         0},
    };
    for (Case& c : cases) {
        if (c.in_path) refhost::set_enabled(hw, true);
        size_t before = executable_bytes();
        for (int i = 0; i < 1000; ++i) {
            c.cycle();
            if (i % 100 == 0) refhost::run_pass();
        }
        size_t after = executable_bytes();
        EXPECT_LE(after, before + 4096) << c.label << ": " << before << " bytes, then " << after;
        EXPECT_EQ(c.in_path, entries_in_path(refhost::record(0))) << c.label;
        if (c.in_path) refhost::set_enabled(hw, false);
        EXPECT_EQ(probe(0), refhost::record(0)->func_proc) << c.label;
    }
}

// Unloaded while on, its module freed four more times: the module stays mapped, and the next
// pass still times its filters.
TEST_F(Chainwatch, PinnedWhileOn)
{
    chain({0});
    switch_on();
    passes(1);
    HMODULE module = refhost::module(cw);
    ASSERT_TRUE(refhost::unload(cw));
    for (int i = 0; i < 4; ++i) FreeLibrary(module);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_TRUE(VirtualQuery(module, &info, sizeof info));
    EXPECT_EQ((DWORD)MEM_COMMIT, info.State);
    refhost::log_clear();
    std::vector<int> results;
    refhost::run_pass(&results);
    EXPECT_EQ(1, results[0]);
    EXPECT_EQ(2, counter_reads());
}

// --- threads -------------------------------------------------------------------------------------

// Passes on three threads of their own while the window thread picks up and shows: every table
// the box is given is whole, and every figure in it at least the time its filter spins (a sample
// is read only once it is stored; before the first calls, a row has no figures).
TEST_F(Chainwatch, ThreadedPassesGiveWholeSamplesAndWholeTables)
{
    static FilterRecord spins[2] = {test_filter("Spin1", spin_proc<0>),
                                    test_filter("Spin2", spin_proc<1>)};
    const double spin_ms[2] = {1.0, 2.0};
    for (int i = 0; i < 2; ++i)
        g_spin_ticks[i] = (int64_t)(refhost::real_frequency() * spin_ms[i] / 1000);
    for (FilterRecord& r : spins) ASSERT_GE(refhost::add_builtin(&r), 0);
    cw = refhost::load("chainwatch.auf");
    HWND box = refhost::child(cw, TABLE_ID);
    switch_on();
    refhost::captured_texts_clear();
    ASSERT_TRUE(refhost::start_pass_threads(3));
    DWORD start = GetTickCount();
    while (GetTickCount() - start < 2500) {
        refhost::pump_messages();
        Sleep(2);
    }
    long run = refhost::stop_pass_threads();
    int tables = 0, bad = 0;
    for (const refhost::TextCall& c : refhost::captured_texts()) {
        if (c.window != box) continue;
        ++tables;
        Table t = parse(c.text);
        bool whole = t.well_formed && t.rows.size() == 3;
        double shares = 0;
        for (int i = 0; whole && i < 2; ++i) {
            const Row* r = t.row(spins[i].display_name);
            whole = r != nullptr;
            if (!whole || (r->last == "-" && r->median == "-" && r->maximum == "-")) continue;
            for (const std::string* f : {&r->last, &r->median, &r->maximum})
                whole = whole && ms(*f) >= spin_ms[i] && ms(*f) < 1000;
            shares += ms(r->share);
        }
        whole = whole && (shares == 0 ? t.sum()->share == "-" : shares > 99.85 && shares < 100.15);
        if (!whole && ++bad <= 3) ADD_FAILURE() << describe(t);
    }
    EXPECT_EQ(0, bad) << "of " << tables << " tables in " << run << " passes";
    EXPECT_GE(tables, 3) << run << " passes";
}

// --- hosts unlike ours: the passes, the rows and the window ---------------------------------------

// The tables the box was given, as parsed, since `from` (an index into the captured texts).
std::vector<Table> tables_since(HWND box, size_t from)
{
    std::vector<Table> tables;
    std::vector<refhost::TextCall> texts = refhost::captured_texts();
    for (size_t i = from; i < texts.size(); ++i)
        if (texts[i].window == box) tables.push_back(parse(texts[i].text));
    return tables;
}

// Filter B lets the window thread run at the start of its call in one pass, after A's call has
// been timed: `interrupt` runs there. Every call takes 1 ms of the scripted counter.
std::function<void()> g_interrupt;
volatile LONG g_interrupt_pass = -1, g_pass_number = 0;

int HOST_CDECL filter_a(FilterRecord*, ProcRecord*) { return 1; }

int HOST_CDECL filter_b(FilterRecord*, ProcRecord*)
{
    if (g_pass_number == g_interrupt_pass && g_interrupt) g_interrupt();
    InterlockedIncrement(&g_pass_number);
    return 1;
}

DWORD WINAPI passes_on_worker(void* count)
{
    refhost::run_passes_unpumped((int)(intptr_t)count);
    return 0;
}

// Pass 5 of 10 is interrupted between A's call and B's while the window's timer runs: on a
// processing thread that loses the processor there, and in a single-threaded host whose filter
// B handles the thread's messages at the start of its call. The sum row counts 10 passes of
// 2 ms: the window never folds a pass in its middle.
TEST_F(Chainwatch, PassInterruptedByTheWindowCountsOnce)
{
    for (bool worker : {true, false}) {
        const char* label = worker ? "a processing thread" : "a filter that handles messages";
        ASSERT_TRUE(fresh()) << label;
        static FilterRecord a = test_filter("A", filter_a), b = test_filter("B", filter_b);
        ASSERT_EQ(0, refhost::add_builtin(&a));
        ASSERT_EQ(1, refhost::add_builtin(&b));
        cw = refhost::load("chainwatch.auf");
        switch_on_scripted();
        g_pass_number = 0;
        g_interrupt_pass = 4;
        HWND box = refhost::child(cw, TABLE_ID);
        // The window's timer shows a table while the pass is half done.
        auto tables_meanwhile = [&] {
            size_t from = refhost::captured_text_count();
            DWORD start = GetTickCount();
            while (tables_since(box, from).empty() && GetTickCount() - start < 5000) {
                refhost::pump_messages();
                Sleep(5);
            }
        };
        if (worker) {
            HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            volatile LONG waiting = 0;
            g_interrupt = [&] {
                InterlockedExchange(&waiting, 1);
                WaitForSingleObject(go, 10000);
            };
            refhost::set_logging(false);
            HANDLE thread = CreateThread(nullptr, 0, passes_on_worker, (void*)(intptr_t)10, 0, nullptr);
            ASSERT_NE(nullptr, thread);
            while (!waiting) Sleep(1);
            tables_meanwhile();
            SetEvent(go);
            while (WaitForSingleObject(thread, 5) == WAIT_TIMEOUT) refhost::pump_messages();
            CloseHandle(thread);
            CloseHandle(go);
            refhost::set_logging(true);
        } else {
            g_interrupt = tables_meanwhile;
            passes(10);
        }
        g_interrupt = nullptr;
        skip_tables();
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
        ASSERT_FALSE(t.run.empty()) << label;
        EXPECT_EQ("10 0.020 2.000 2.000 100.0%", run_shown(&t.run.back())) << label << "\n" << describe(t);
        EXPECT_TRUE((Figures{"2.000", "2.000", "2.000", "100.0%"} == *t.sum())) << label << "\n"
                                                                              << describe(t);
    }
}

// A filter's processing step replaced while it is timed: its own plug-in writes its other
// function into its record when a setting moves, or the host writes the record back as it was
// before chainwatch was switched on. Its row goes on (its calls never go down), the rows add up
// to the sum, the calls it ran untimed are said not to be counted, and switch-off leaves the
// filter's current callback.
int HOST_CDECL changing_first(FilterRecord*, ProcRecord*) { return 1; }
int HOST_CDECL changing_second(FilterRecord*, ProcRecord*) { return 2; }
int HOST_CDECL changing_message(HWND, UINT message, WPARAM, LPARAM, void*, FilterRecord* filter)
{
    if (message == HOSTMSG_SETTING_CHANGED) filter->func_proc = changing_second;
    return 0;
}

TEST_F(Chainwatch, FilterCallbackChangedWhileTimedKeepsItsRow)
{
    for (bool by_host : {false, true}) {
        const char* label = by_host ? "the host writes the record back" : "the filter's own plug-in";
        ASSERT_TRUE(fresh()) << label;
        static FilterRecord changing = test_filter("F", changing_first);
        changing.func_message = changing_message;
        ASSERT_EQ(0, refhost::add_builtin(&changing));
        ASSERT_EQ(1, refhost::add_builtin(probe_record(1)));
        cw = refhost::load("chainwatch.auf");
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        FilterRecord* record = refhost::record(0);
        const FilterRecord before = *record;
        switch_on();
        refhost::counter_set(0, 1000);
        passes(5);
        std::vector<Table> shown = {next_table()};
        if (by_host)
            *record = before;
        else
            refhost::send(0, HOSTMSG_SETTING_CHANGED);
        passes(5);  // F untimed until chainwatch takes it up again
        shown.push_back(next_table());
        passes(5);
        shown.push_back(next_table());
        long previous = 0;
        for (size_t i = 0; i < shown.size(); ++i) {
            const Table& t = shown[i];
            ASSERT_TRUE(t.well_formed) << label << ", table " << i << "\n" << describe(t);
            const RunRow* f = t.run_row("F");
            ASSERT_NE(nullptr, f) << label << "\n" << describe(t);
            EXPECT_GE(atol(f->calls.c_str()), previous) << label << ", table " << i << "\n" << describe(t);
            previous = atol(f->calls.c_str());
            EXPECT_EQ("100.0%", t.run.back().share) << label << "\n" << describe(t);
            EXPECT_EQ("100.0%", t.sum()->share) << label << "\n" << describe(t);
        }
        EXPECT_EQ("5", shown[0].run_row("F")->calls) << label;
        EXPECT_EQ("10", shown[2].run_row("F")->calls) << label << "\n" << describe(shown[2]);
        EXPECT_EQ("5", shown[2].lost) << label << ": the passes F ran untimed\n" << describe(shown[2]);
        switch_off();
        EXPECT_EQ(by_host ? (FuncProc)changing_first : (FuncProc)changing_second, record->func_proc)
            << label;
    }

    // The same while the host saves: the saved output's part counts the saved passes F ran
    // untimed. The timer takes F up again however late it ticks (its word then holds an entry).
    ASSERT_TRUE(fresh());
    static FilterRecord changing = test_filter("F", changing_first);
    changing.func_message = changing_message;
    ASSERT_EQ(0, refhost::add_builtin(&changing));
    cw = refhost::load("chainwatch.auf");
    FilterRecord* record = refhost::record(0);
    switch_on_scripted();
    passes(1);  // a save that begins after switch-on is seen whole
    refhost::set_saving(true);
    passes(5);
    refhost::send(0, HOSTMSG_SETTING_CHANGED);
    passes(5);
    DWORD start = GetTickCount();
    while (record->func_proc == changing_second && GetTickCount() - start < TABLE_WAIT_MS) {
        refhost::pump_messages();
        Sleep(5);
    }
    ASSERT_NE((FuncProc)changing_second, record->func_proc) << "F taken up again";
    passes(5);
    refhost::set_saving(false);
    passes(1);
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    EXPECT_EQ(plugin_texts::kRunSaved + "15" + plugin_texts::kTablePasses, t.run_heading) << describe(t);
    ASSERT_NE(nullptr, t.run_row("F")) << describe(t);
    EXPECT_EQ("10", t.run_row("F")->calls) << describe(t);
    EXPECT_EQ("5", t.lost) << "the saved passes F ran untimed\n" << describe(t);
}

// A filter called more often than a ring of 1,024 calls held over the passes of the longest
// table: by the host 11 times a pass, or through 10 copies of its record. After 1,000 passes the
// table and the picture read every pass's true sum and each filter's true share.
TEST_F(Chainwatch, EveryPassTrueHoweverManyCalls)
{
    for (bool copies : {false, true}) {
        const char* label = copies ? "10 copies of G's record" : "the host calls G 11 times a pass";
        ASSERT_TRUE(fresh()) << label;
        chain({0, 1});
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        set_passes(1000);
        switch_on();
        FilterRecord* g = refhost::record(1);
        if (copies) {
            for (int i = 0; i < 10; ++i) ASSERT_GE(refhost::duplicate(1), 0);
            refhost::move(cw, refhost::count() - 1);
            cw = refhost::count() - 1;
            // Taken up before any pass has run.
            Table t = table_with_rows(13);
            ASSERT_EQ(13u, t.rows.size()) << "the copies taken up\n" << describe(t);
        }
        refhost::counter_set(0, 1000);
        skip_tables();
        for (int pass = 0; pass < 1000; ++pass) {
            if (!copies)
                for (int k = 0; k < 10; ++k) g->func_proc(g, refhost::proc_record());
            passes(1);
        }
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
        EXPECT_EQ(plugin_texts::table_heading(plugin_texts::kTableRecent, 1000, 1), t.lines[0]) << label;
        EXPECT_TRUE((Figures{"12.000", "12.000", "12.000", "100.0%"} == *t.sum()))
            << label << ": the sum " << shown(t.sum()) << "\n" << describe(t);
        EXPECT_TRUE((Figures{"1.000", "1.000", "1.000", "8.3%"} == *t.row("P0")))
            << label << ": F " << shown(t.row("P0"));
        if (!copies) {
            EXPECT_TRUE((Figures{"11.000", "11.000", "11.000", "91.7%"} == *t.row("P1")))
                << label << ": G " << shown(t.row("P1"));
        }
        // The picture: every column as tall as the tallest, up to the plot's top.
        HWND chart = refhost::child(cw, CHART_ID);
        HBITMAP bitmap = (HBITMAP)SendMessageA(chart, STM_GETIMAGE, IMAGE_BITMAP, 0);
        ASSERT_NE(nullptr, bitmap) << label;
        DIBSECTION dib = {};
        ASSERT_EQ((int)sizeof dib, GetObjectA(bitmap, sizeof dib, &dib));
        RECT client;
        GetClientRect(chart, &client);
        const int rows = (int)t.rows.size() - 1;
        std::vector<int64_t> values((size_t)1000 * rows, 1000);
        std::vector<int32_t> indices(rows, 0);
        const ChartInput in = {rows, 1000, values.data(), indices.data(), 1000000};
        HDC dc = CreateCompatibleDC(nullptr);
        ChartLayout lay;
        chart_layout(dc, &client, &in, &lay);
        DeleteDC(dc);
        GdiFlush();
        const uint8_t* bits = (const uint8_t*)dib.dsBm.bmBits;
        int short_columns = 0;
        for (int x = lay.plot.left; x < lay.plot.right; ++x) {
            const uint8_t* px = bits + lay.plot.top * dib.dsBm.bmWidthBytes + x * 3;
            short_columns += RGB(px[2], px[1], px[0]) == CHART_BACKGROUND;
        }
        EXPECT_EQ(0, short_columns) << label << ": columns below the tallest";
    }
}

// A save of 1,000 passes of 1 ms with the track at 1,000, then previews of 5 ms before the timer
// fires: the first table after the save reads the saved passes alone.
TEST_F(Chainwatch, SavedStretchWhateverRunsAfterIt)
{
    for (int previews : {8, 30, 60}) {
        ASSERT_TRUE(fresh()) << previews;
        chain({0});
        set_passes(1000);
        switch_on_scripted();
        passes(1);
        refhost::set_saving(true);
        passes(1000);
        refhost::set_saving(false);
        refhost::counter_set(0, 5000);
        passes(previews);
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << previews << "\n" << describe(t);
        EXPECT_EQ(plugin_texts::table_heading(plugin_texts::kTableSavedPasses, 1000, 2), t.lines[0])
            << previews;
        EXPECT_TRUE((Figures{"1.000", "1.000", "1.000", "100.0%"} == *t.row("P0")))
            << previews << " previews: " << shown(t.row("P0"));
        EXPECT_EQ(plugin_texts::kRunSaved + "1000" + plugin_texts::kTablePasses, t.run_heading);
    }
}

// Counters of any frequency, calls of any length: calls, total, mean and maximum exact.
TEST_F(Chainwatch, AnyCounterAnyLength)
{
    const struct {
        const char* label;
        int64_t frequency;
        std::vector<int64_t> ticks;  // each call's, of P0 (and of P1 where `both`)
        bool both;
        std::string p0, sum;  // calls, total s, mean, maximum, share
    } cases[] = {
        {"1 kHz, calls of 7 and 8 ticks", 1000, {7, 8, 7, 8}, false, "4 0.030 7.500 8.000 100.0%",
         "4 0.030 7.500 8.000 100.0%"},
        {"10 MHz", 10000000, {12345, 12345, 12345}, false, "3 0.004 1.235 1.235 100.0%",
         "3 0.004 1.235 1.235 100.0%"},
        {"3 GHz, calls of 300 s (a filter waiting on its own dialog)", 3000000000LL,
         {900000000000LL, 900000000000LL, 900000000000LL, 900000000000LL}, false,
         "4 1200.000 300000.000 300000.000 100.0%", "4 1200.000 300000.000 300000.000 100.0%"},
        {"1 MHz, two filters of 1,500 s a call: a pass's sum past 2^31 units", 1000000,
         {1500000000, 1500000000}, true, "2 3000.000 1500000.000 1500000.000 50.0%",
         "2 6000.000 3000000.000 3000000.000 100.0%"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fresh()) << c.label;
        if (c.both)
            chain({0, 1});
        else
            chain({0});
        refhost::script_counter(true);
        refhost::frequency_set(c.frequency);
        switch_on();
        const int64_t base = 1000000000000LL;
        for (int64_t ticks : c.ticks) {
            for (int f = 0; f < (c.both ? 2 : 1); ++f) {
                refhost::counter_queue(base);
                refhost::counter_queue(base + ticks);
            }
            passes(1);
        }
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << c.label << "\n" << describe(t);
        EXPECT_EQ(c.p0, run_shown(t.run_row("P0"))) << c.label << "\n" << describe(t);
        EXPECT_EQ(c.sum, run_shown(&t.run.back())) << c.label << "\n" << describe(t);
    }
}

// A save's edges: a save after which the host runs no pass shows as the saved output all the
// same; a save under way when chainwatch is switched on is never shown as one.
TEST_F(Chainwatch, SavesSeenFromEdgeToEdge)
{
    chain({0});
    switch_on_scripted();
    passes(3);
    refhost::set_saving(true);
    passes(20);
    refhost::set_saving(false);
    skip_tables();
    Table t = next_table();  // no pass since the save
    ASSERT_TRUE(t.well_formed) << describe(t);
    EXPECT_EQ(plugin_texts::kRunSaved + "20" + plugin_texts::kTablePasses, t.run_heading) << describe(t);
    EXPECT_EQ(plugin_texts::table_heading(plugin_texts::kTableSavedPasses, 20, 4), t.lines[0]);

    // Switched on after 30 of a save's 50 passes.
    ASSERT_TRUE(fresh());
    chain({0});
    refhost::script_counter(true);
    refhost::frequency_set(1000000);
    refhost::counter_set(0, 1000);
    HWND box = refhost::child(cw, TABLE_ID);
    refhost::set_saving(true);
    passes(30);
    size_t from = refhost::captured_text_count();
    switch_on();
    passes(20);
    refhost::set_saving(false);
    passes(5);
    ASSERT_TRUE(next_table().well_formed);
    wait_for_timer();
    for (const Table& shown : tables_since(box, from)) {
        EXPECT_NE(0, shown.lines[0].compare(0, (plugin_texts::kTableUnit + plugin_texts::kTableSavedPasses).size(),
                                            plugin_texts::kTableUnit + plugin_texts::kTableSavedPasses))
            << describe(shown);
        EXPECT_NE(0, shown.run_heading.compare(0, plugin_texts::kRunSaved.size(), plugin_texts::kRunSaved))
            << describe(shown);
    }
}

// The user replaces A (5 ms) with C (1 ms) and the host writes C's record where A's was: C's row
// never shows A's calls, whether C comes in switched on or off, and whether the timer ticks
// before the next pass or not.
TEST_F(Chainwatch, RecordGivenToAnotherFilterStartsAnotherRow)
{
    for (int k = 0; k < 4; ++k) {
        const bool on = k & 1, tick_first = k & 2;
        std::string label = std::string(on ? "C switched on" : "C switched off") +
                            (tick_first ? ", a tick first" : ", a pass first");
        ASSERT_TRUE(fresh()) << label;
        chain({0});
        refhost::script_counter(true);
        refhost::frequency_set(1000000);
        switch_on();
        refhost::counter_set(0, 5000);
        passes(15);
        Table t = next_table();
        ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
        EXPECT_EQ("15", t.run_row("P0")->calls) << label;

        FilterRecord* slot = refhost::record(0);
        FilterRecord c = test_filter("C", probe(3));
        c.track_values = slot->track_values;
        c.services = slot->services;
        c.filter_window = slot->filter_window;
        c.module_instance = slot->module_instance;
        *slot = c;
        refhost::set_enabled(0, on, false);
        refhost::counter_set(0, 1000);
        if (tick_first) {
            t = next_table();
            ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
            ASSERT_NE(nullptr, t.run_row("C")) << label << "\n" << describe(t);
            EXPECT_EQ("0", t.run_row("C")->calls) << label << "\n" << describe(t);
            EXPECT_TRUE(NONE == *t.row("C")) << label << "\n" << describe(t);
        }
        // C is timed once chainwatch has taken it up: from the tick on, or from the next after
        // the passes that come first.
        passes(5);
        t = next_table();
        ASSERT_TRUE(t.well_formed) << label << "\n" << describe(t);
        ASSERT_NE(nullptr, t.run_row("C")) << label << "\n" << describe(t);
        const bool timed = on && tick_first;
        EXPECT_EQ(timed ? "5" : "0", t.run_row("C")->calls) << label << "\n" << describe(t);
        EXPECT_TRUE((timed ? Figures{"1.000", "1.000", "1.000", "100.0%"} : NONE) == *t.row("C"))
            << label << ": " << shown(t.row("C")) << "\n" << describe(t);
        EXPECT_EQ(nullptr, t.row("P0")) << label;
        if (on && !tick_first) {
            passes(5);
            t = next_table();
            EXPECT_EQ("5", t.run_row("C")->calls) << label << "\n" << describe(t);
            EXPECT_TRUE((Figures{"1.000", "1.000", "1.000", "100.0%"} == *t.row("C")))
                << label << ": " << shown(t.row("C")) << "\n" << describe(t);
        }
    }
}

// A host that suspends its processing thread at random moments (in chainwatch's own callback
// and its fold among them) while its window thread handles timer ticks for seconds, switches
// chainwatch off and on and switches filters off and on: every message returns at once. A
// watchdog lets the thread go after a second, so that a window thread that waits for it shows
// as a message of a second, not as a test that never ends.
struct Suspended {
    HANDLE thread;
    volatile LONG suspended_at;  // GetTickCount() + 1 while suspended
};

DWORD WINAPI run_passes_until(void* stop)
{
    while (!*(volatile LONG*)stop) refhost::run_passes_unpumped(1);
    return 0;
}

DWORD WINAPI watchdog(void* state)
{
    Suspended* s = (Suspended*)state;
    for (;;) {
        Sleep(50);
        LONG at = s->suspended_at;
        if (at < 0) return 0;
        if (at > 0 && GetTickCount() - (DWORD)(at - 1) > 1000 &&
            InterlockedCompareExchange(&s->suspended_at, 0, at) == at)
            ResumeThread(s->thread);
    }
}

TEST_F(Chainwatch, WindowNeverWaitsForASuspendedPass)
{
    chain({0, 1, 2});
    switch_on();
    refhost::set_logging(false);
    volatile LONG stop = 0;
    Suspended s = {CreateThread(nullptr, 0, run_passes_until, (void*)&stop, 0, nullptr), 0};
    ASSERT_NE(nullptr, s.thread);
    HANDLE dog = CreateThread(nullptr, 0, watchdog, &s, 0, nullptr);
    uint32_t random = 12345;
    DWORD longest = 0;
    int suspensions = 0;
    for (; suspensions < 60; ++suspensions) {
        random = random * 1103515245u + 12345u;
        Sleep(random >> 29);  // the processing thread runs 0 to 7 ms
        if (SuspendThread(s.thread) == (DWORD)-1) break;
        InterlockedExchange(&s.suspended_at, (LONG)GetTickCount() + 1);
        // Long enough for the window's timer to tick while the pass stands still.
        for (int step = 0; step < 4; ++step) {
            DWORD before = GetTickCount();
            switch ((random >> (step * 3)) % 4) {
            case 0: refhost::set_enabled(cw, !refhost::enabled(cw)); break;
            case 1: refhost::set_enabled(step % 3, !refhost::enabled(step % 3)); break;
            default: refhost::pump_messages(); break;
            }
            longest = std::max(longest, GetTickCount() - before);
            Sleep(20);
            before = GetTickCount();
            refhost::pump_messages();
            longest = std::max(longest, GetTickCount() - before);
        }
        if (InterlockedExchange(&s.suspended_at, 0) != 0) ResumeThread(s.thread);
    }
    InterlockedExchange(&stop, 1);
    InterlockedExchange(&s.suspended_at, -1);
    WaitForSingleObject(dog, INFINITE);
    while (WaitForSingleObject(s.thread, 5) == WAIT_TIMEOUT) refhost::pump_messages();
    CloseHandle(s.thread);
    CloseHandle(dog);
    refhost::set_logging(true);
    EXPECT_LT(longest, 1000u) << "a message waited for the suspended pass, over " << suspensions
                              << " suspensions";
    EXPECT_EQ(60, suspensions);
}

// Nothing is composed for a window the user cannot see: minimised or hidden, the box gets no
// table; shown again, the table comes.
TEST_F(Chainwatch, NothingComposedForAWindowNotSeen)
{
    for (int how : {SW_MINIMIZE, SW_HIDE}) {
        ASSERT_TRUE(fresh()) << how;
        chain({0});
        switch_on();
        HWND window = refhost::record(cw)->filter_window;
        ShowWindow(window, how);
        passes(5);
        skip_tables();
        wait_for_timer();
        passes(5);
        EXPECT_FALSE(any_table(TIMER_WAIT_MS)) << "a table for a window not seen (" << how << ")";
        ShowWindow(window, SW_RESTORE);
        EXPECT_TRUE(next_table().well_formed) << how;
    }
}

// The row is live before its entry is named: a call made right as the hook's write lands is
// timed (two counter reads by chainwatch around the filter).
TEST_F(Chainwatch, CallAsTheHooksWordLandsIsTimed)
{
    refhost::HostOptions pages;
    pages.record_pages = true;
    ASSERT_TRUE(fresh(pages));
    chain({0});
    FilterRecord* target = refhost::record(0);
    int writes = 0, reads = -1;
    ASSERT_TRUE(refhost::watch_writes(&target->func_proc, sizeof target->func_proc, [&](void*) {
        if (writes++) return;
        refhost::script_counter(true);
        refhost::counter_set(0, 1000);
        refhost::log_clear();
        target->func_proc(target, refhost::proc_record());
        reads = 0;
        for (const refhost::LogEntry& e : refhost::log())
            reads += e.kind == refhost::LOG_COUNTER && e.filter == cw;
    }));
    switch_on();
    refhost::unwatch_writes();
    ASSERT_GE(writes, 1) << "the hook wrote no word";
    EXPECT_EQ(2, reads) << "the call at the write was not timed\n" << refhost::log_text();
}

// --- the window's answers -------------------------------------------------------------------------

// Under the first part, the slowest pass against the median pass and the passes over the frame
// budget (the "目標 fps" track); in the second, the passes over it since switch-on. Filter 0 takes
// 1 ms a pass, filter 1 3 ms and 9 ms every 5th: passes 5, 10, 15 and 20 take 10 ms, over the
// 5 ms of 200 fps, mostly for filter 1.
TEST_F(Chainwatch, SlowestPassAndTheFrameBudget)
{
    chain({0, 1});
    refhost::script_counter(true);
    refhost::frequency_set(1000000);
    refhost::set_track(cw, 1, 200);
    switch_on();
    const int64_t base = 1000000000000LL;
    for (int pass = 1; pass <= 20; ++pass) {
        const int64_t ticks[2] = {1000, pass % 5 == 0 ? 9000 : 3000};
        for (int f = 0; f < 2; ++f) {
            refhost::counter_queue(base);
            refhost::counter_queue(base + ticks[f]);
        }
        passes(1);
    }
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    // The latest of the slowest, against the 10th of the 4 ms passes in pass order.
    EXPECT_EQ("20: 10.000 ms\x81\x41\x92\x86\x89\x9B\x92\x6C\x82\xCC\x83\x70\x83\x58 12 \x82\xE6\x82\xE8 +6.000 ms = P1 +6.000",
              t.slowest) << describe(t);
    const std::string over = "4 \x83\x70\x83\x58 (200 fps = 5.000 ms)\x81\x41\x8E\xE5\x82\xC9 P1 (4 \x83\x70\x83\x58)";
    EXPECT_EQ(over, t.over) << describe(t);
    EXPECT_EQ(over, t.run_over) << describe(t);
    // Budget off: no line.
    refhost::set_track(cw, 1, 0);
    refhost::counter_set(0, 1000);
    passes(1);
    t = next_table();
    EXPECT_EQ("", t.over) << describe(t);
    EXPECT_EQ("", t.run_over) << describe(t);
}

// A second save against the first: each filter's mean in it against its mean in the save before
// (前回比), the sum's the same; shown from the end of the second save on.
TEST_F(Chainwatch, SecondSaveAgainstTheFirst)
{
    chain({0, 1});
    switch_on_scripted();
    passes(2);
    refhost::set_saving(true);
    passes(10);
    refhost::set_saving(false);
    passes(2);
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    EXPECT_FALSE(t.compared) << "a first save has none to compare with\n" << describe(t);
    // The second save: filter 0 at 2 ms (its two reads 1 ms apart twice over), filter 1 as before.
    refhost::set_saving(true);
    const int64_t base = 1000000000000LL;
    for (int pass = 0; pass < 10; ++pass) {
        refhost::counter_queue(base);
        refhost::counter_queue(base + 2000);
        refhost::counter_queue(base);
        refhost::counter_queue(base + 1000);
        passes(1);
    }
    refhost::set_saving(false);
    refhost::counter_set(0, 1000);
    passes(1);
    t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_TRUE(t.compared) << describe(t);
    EXPECT_EQ("+100.0%", t.run_row("P0")->compared) << describe(t);
    EXPECT_EQ("+0.0%", t.run_row("P1")->compared) << describe(t);
    EXPECT_EQ("+50.0%", t.run.back().compared) << describe(t);
}

// Each filter keeps its colour while it stays in the chain: a filter inserted before another
// leaves that one's colour as it was, and takes one of its own, apart from both neighbours'.
TEST_F(Chainwatch, FilterKeepsItsColourWhenOneIsInsertedBeforeIt)
{
    chain({0, 1});
    switch_on_scripted();
    // The colours of the bands of the last pass's column, from the bottom up.
    auto bands = [&](int filters, int passes_shown) {
        HWND chart = refhost::child(cw, CHART_ID);
        HBITMAP bitmap = (HBITMAP)SendMessageA(chart, STM_GETIMAGE, IMAGE_BITMAP, 0);
        std::vector<COLORREF> colours;
        DIBSECTION dib = {};
        if (!bitmap || GetObjectA(bitmap, sizeof dib, &dib) != (int)sizeof dib) return colours;
        RECT client;
        GetClientRect(chart, &client);
        std::vector<int64_t> values((size_t)passes_shown * filters, 1000);
        std::vector<int32_t> indices(filters, 0);
        std::vector<const char*> names(filters, "P0");
        const ChartInput in = {filters, passes_shown, values.data(), indices.data(), 1000000,
                               names.data(), nullptr, 1};
        HDC dc = CreateCompatibleDC(nullptr);
        ChartLayout lay;
        chart_layout(dc, &client, &in, &lay);
        DeleteDC(dc);
        GdiFlush();
        const uint8_t* bits = (const uint8_t*)dib.dsBm.bmBits;
        const int x = lay.plot.right - 1;
        for (int y = lay.plot.bottom - 1; y >= lay.plot.top; --y) {
            const uint8_t* p = bits + y * dib.dsBm.bmWidthBytes + x * 3;
            COLORREF c = RGB(p[2], p[1], p[0]);
            if (c == CHART_BACKGROUND || c == CHART_GRID) break;
            if (colours.empty() || colours.back() != c) colours.push_back(c);
        }
        return colours;
    };
    passes(5);
    ASSERT_TRUE(next_table().well_formed);
    std::vector<COLORREF> before = bands(2, 5);
    ASSERT_EQ(2u, before.size());
    ASSERT_EQ(3, refhost::add_builtin(probe_record(2)));  // P2, moved before P1:
    ASSERT_TRUE(refhost::move(3, 1));                      // P0, P2, P1, chainwatch
    cw = 3;
    ASSERT_EQ(4u, table_with_rows(4).rows.size()) << "P2 taken up";
    passes(5);
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_EQ(4u, t.rows.size()) << describe(t);
    EXPECT_EQ("P2", t.rows[1].name);
    std::vector<COLORREF> after = bands(3, 10);
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ(before[0], after[0]) << "P0's colour";
    EXPECT_EQ(before[1], after[2]) << "P1's colour, with P2 below it now";
    EXPECT_NE(after[1], after[0]);
    EXPECT_NE(after[1], after[2]);
}

// --- a chain longer than chainwatch holds -------------------------------------------------------

// 32 filters are timed, the rest listed as not timed and left alone; a filter leaving makes
// room for the next.
TEST_F(Chainwatch, ChainLongerThanItHolds)
{
    std::vector<int> tags;
    for (int tag = 0; tag < 50; ++tag) tags.push_back(tag);
    refhost::LoadOptions no_window;
    no_window.window = false;
    for (int tag : tags) ASSERT_GE(refhost::add_builtin(probe_record(tag), no_window), 0);
    cw = refhost::load("chainwatch.auf");
    switch_on();
    passes(2);
    Table t = next_table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_EQ(33u, t.rows.size()) << describe(t);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(i, t.rows[i].index);
    EXPECT_EQ(" 32 33 34 35 36 37 38 39 40 41 42 ...", t.untimed);
    for (int tag = 32; tag < 50; ++tag)
        EXPECT_EQ(probe(tag), refhost::record(tag)->func_proc) << "P" << tag;
    LONG before[50];
    for (int tag : tags) before[tag] = calls(tag);
    refhost::run_pass();
    for (int tag : tags) EXPECT_EQ(before[tag] + 1, calls(tag)) << "P" << tag;

    ASSERT_TRUE(refhost::remove(0));
    cw = refhost::count() - 1;
    wait_for_timer();
    skip_tables();
    passes(2);
    t = next_table();
    ASSERT_EQ(33u, t.rows.size()) << describe(t);
    EXPECT_EQ("P32", t.rows[31].name);
    EXPECT_EQ(31, t.rows[31].index);
    EXPECT_NE(probe(32), refhost::record(31)->func_proc);
    EXPECT_EQ(" 32 33 34 35 36 37 38 39 40 41 42 ...", t.untimed);
    switch_off();
    for (int i = 0; i < cw; ++i)
        EXPECT_EQ(probe(i + 1), refhost::record(i)->func_proc) << "record " << i;
}

// --- updates -------------------------------------------------------------------------------------

int table_texts(HWND box)
{
    int n = 0;
    for (const refhost::TextCall& c : refhost::captured_texts()) n += c.window == box;
    return n;
}

void passes_for(DWORD ms)
{
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) refhost::run_pass();
}

// However many passes run, the table changes at most four times a second, and only after passes
// have run; while text in it is selected it stays, so that it can be copied.
TEST_F(Chainwatch, TableAtMostFourTimesASecondOnlyAfterPassesAndStillWhileSelected)
{
    chain({0});
    HWND box = refhost::child(cw, TABLE_ID);
    switch_on();
    refhost::run_pass();
    refhost::captured_texts_clear();
    DWORD start = GetTickCount();
    passes_for(2000);
    DWORD elapsed = GetTickCount() - start;
    int n = table_texts(box);
    EXPECT_LE(n, (int)(elapsed / 250) + 1) << "in " << elapsed << " ms";
    EXPECT_GE(n, 4) << "in " << elapsed << " ms";

    wait_for_timer();
    refhost::captured_texts_clear();
    wait_for_timer();
    EXPECT_EQ(0, table_texts(box)) << "a table with no pass since the last";

    SendMessageA(box, EM_SETSEL, 0, -1);
    std::string selected = text();
    refhost::captured_texts_clear();
    passes_for(800);
    EXPECT_EQ(0, table_texts(box));
    EXPECT_EQ(selected, text());
    SendMessageA(box, EM_SETSEL, 0, 0);
    passes_for(800);
    EXPECT_GE(table_texts(box), 1);
}

}  // namespace
