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

// The longest table (every row timed, a name of 24 bytes, the not-timed line with more indices
// than it lists) is seen whole in the box: as many lines as the box shows, none wider than it.
TEST_F(Chainwatch, LongestTableFitsTheBox)
{
    chain({});
    refhost::LoadOptions no_window;
    no_window.window = false;
    static std::string long_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static FilterRecord named = test_filter(long_name.c_str(), probe(0));
    ASSERT_GE(refhost::add_builtin(&named, no_window), 0);
    for (int tag = 1; tag < 50; ++tag) ASSERT_GE(refhost::add_builtin(probe_record(tag), no_window), 0);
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
     {998, 1003, 1000, 1010}, {1, 1, 1, 1},
     {"1.010", "1.002", "1.010", "99.9%"}, {"0.001", "0.001", "0.001", "0.1%"},
     {"1.011", "1.003", "1.011", "100.0%"}},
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

// --- known times ------------------------------------------------------------------------------

// "spin 2ms" and "spin 5ms" wait that long by the counter: their medians lie within 5% above.
TEST_F(Chainwatch, SampleFiltersReadTheirTimes)
{
    ASSERT_TRUE(refhost::install_built("spin-2ms.auf", "spin-2ms.auf"));
    ASSERT_TRUE(refhost::install_built("spin-5ms.auf", "spin-5ms.auf"));
    refhost::set_logging(false);  // the filters read the counter in a loop
    cw = refhost::load_chain({"chainwatch.auf", "spin-2ms.auf", "spin-5ms.auf"});
    ASSERT_EQ(0, cw);
    switch_on();
    passes(100);
    Table t = table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    const struct {
        const char* name;
        double ms;
    } spins[] = {{"spin 2ms", 2.0}, {"spin 5ms", 5.0}};
    double shares = 0;
    for (const auto& spin : spins) {
        const Row* r = t.row(spin.name);
        ASSERT_NE(nullptr, r) << spin.name << "\n" << describe(t);
        EXPECT_GE(ms(r->median), spin.ms) << spin.name;
        EXPECT_LE(ms(r->median), spin.ms * 1.05) << spin.name;
        EXPECT_GE(ms(r->last), spin.ms) << spin.name;
        EXPECT_GE(ms(r->maximum), ms(r->median)) << spin.name;
        shares += ms(r->share);
    }
    EXPECT_NEAR(100.0, shares, 0.11) << describe(t);
    EXPECT_GE(ms(t.sum()->median), 7.0) << describe(t);
    EXPECT_LE(ms(t.sum()->median), 7.0 * 1.05) << describe(t);
}

// --- the chain changing while on ----------------------------------------------------------------

struct ChangeCase {
    const char* label;
    bool reuse_records;
    std::function<void()> change;
    std::vector<std::pair<int, std::string>> rows;  // index and name, after the change
    int departs;  // index of a filter that leaves with its record kept, or -1
};

// The chain is chainwatch, P0, P1, P2; after the change the next timer picks up, drops and
// reorders what the chain holds: within a second.
TEST_F(Chainwatch, FiltersAddedRemovedAndMovedWhileOn)
{
    const ChangeCase cases[] = {
        {"a filter added", false, [] { refhost::add_builtin(probe_record(3)); },
         {{1, "P0"}, {2, "P1"}, {3, "P2"}, {4, "P3"}}, -1},
        {"a filter removed, its record kept", false, [] { refhost::remove(2); },
         {{1, "P0"}, {2, "P2"}}, 2},
        {"a filter moved up", false, [] { refhost::move(3, 1); },
         {{1, "P2"}, {2, "P0"}, {3, "P1"}}, -1},
        {"a filter moved down", false, [] { refhost::move(1, 3); },
         {{1, "P1"}, {2, "P2"}, {3, "P0"}}, -1},
        {"a copy of a record, holding its entry", false, [] { refhost::duplicate(2); },
         {{1, "P0"}, {2, "P1"}, {3, "P2"}, {4, "P1"}}, -1},
        {"records reused: a filter removed, the next records move down", true,
         [] { refhost::remove(1); }, {{1, "P1"}, {2, "P2"}}, -1},
        {"records reused: a filter moved, the words move with it", true,
         [] { refhost::move(3, 1); }, {{1, "P2"}, {2, "P0"}, {3, "P1"}}, -1},
    };
    for (const ChangeCase& c : cases) {
        refhost::HostOptions options;
        options.reuse_records = c.reuse_records;
        ASSERT_TRUE(fresh(options)) << c.label;
        chain({0, 1, 2});
        switch_on();
        passes(3);
        Table before = table();
        ASSERT_EQ(4u, before.rows.size()) << c.label << "\n" << describe(before);
        FilterRecord* departing = c.departs >= 0 ? refhost::record(c.departs) : nullptr;

        c.change();
        wait_for_timer();
        passes(3);
        Table t = table();
        ASSERT_TRUE(t.well_formed) << c.label << "\n" << describe(t);
        ASSERT_EQ(c.rows.size() + 1, t.rows.size()) << c.label << "\n" << describe(t);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(c.rows[i].first, t.rows[i].index) << c.label << " row " << i;
            EXPECT_EQ(c.rows[i].second, t.rows[i].name) << c.label << " row " << i;
            EXPECT_NE("-", t.rows[i].median) << c.label << " row " << i << "\n" << describe(t);
        }
        // Each record of the chain has an entry of its own, and runs its own filter once.
        for (int i = 1; i < refhost::count(); ++i)
            for (int j = 1; j < i; ++j)
                EXPECT_NE(refhost::record(i)->func_proc, refhost::record(j)->func_proc)
                    << c.label << ": records " << j << " and " << i;
        LONG before_calls[3] = {calls(0), calls(1), calls(2)};
        refhost::run_pass();
        for (int tag = 0; tag < 3; ++tag) {
            int in_chain = 0;
            for (int i = 1; i < refhost::count(); ++i)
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
        for (int i = 1; i < refhost::count(); ++i)
            EXPECT_EQ(probe(refhost::record(i)->display_name[1] - '0'), refhost::record(i)->func_proc)
                << c.label << ": record " << i;
    }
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
    refhost::record(2)->func_proc = other_proc;           // P1: replaced by another party
    g_party_saved = refhost::record(3)->func_proc;        // P2: another party chained over it
    refhost::record(3)->func_proc = party_proc;
    int copy_scanned = refhost::duplicate(4);             // P3: a copy the timer picks up
    wait_for_timer();
    int copy_unscanned = refhost::duplicate(5);           // P4: a copy made since
    Words copy_words[2] = {words_of(refhost::record(copy_scanned)),
                           words_of(refhost::record(copy_unscanned))};
    FilterRecord* gone = refhost::record(6);              // P5: taken out, its record kept
    ASSERT_TRUE(refhost::remove(6));
    FuncProc gone_entry = gone->func_proc;
    EXPECT_NE(probe(5), gone_entry);
    passes(1);
    switch_off();

    struct Expected {
        int index;
        FuncProc word;
    } expected[] = {{1, probe(0)},
                    {2, other_proc},
                    {3, party_proc},
                    {4, probe(3)},
                    {5, probe(4)},
                    {copy_scanned - 1, probe(3)},
                    {copy_unscanned - 1, probe(4)}};
    for (const Expected& e : expected)
        EXPECT_EQ(e.word, refhost::record(e.index)->func_proc) << "record " << e.index;
    EXPECT_EQ(gone_entry, gone->func_proc);
    for (int i = 0; i < 6; ++i) expect_other_words(words[i], refhost::record(i), "record " + std::to_string(i));
    expect_other_words(words[6], gone, "the record taken out");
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
        refhost::record(1)->func_proc = thunk;
        switch_on();
        FuncProc entry = refhost::record(1)->func_proc;
        ASSERT_NE(thunk, entry) << c.label << ": not hooked";
        DWORD old;
        if (c.protect)
            ASSERT_TRUE(VirtualProtect((void*)thunk, 1, c.protect, &old)) << c.label;
        else
            refhost::free_thunk(thunk);
        switch_off();
        EXPECT_EQ(c.restored ? thunk : entry, refhost::record(1)->func_proc) << c.label;
        std::vector<int> results;
        LONG before = calls(0);
        refhost::run_pass(&results);
        EXPECT_EQ(c.restored ? 1 : 0, results[1]) << c.label;
        EXPECT_EQ(before + (c.restored ? 1 : 0), calls(0)) << c.label;
        if (c.protect) refhost::free_thunk(thunk);
    }
}

// --- hookwatch on the same filter ---------------------------------------------------------------

struct PairCase {
    const char* label;
    bool chainwatch_first;  // switched on first
    bool chainwatch_off_first;
    size_t warnings;        // hookwatch's, at its switch-off
};

// chainwatch and hookwatch time P0, switched on and off in either order: both time it while
// both are on, P0 runs once a pass throughout, and nothing is timed afterwards. hookwatch warns
// only when it is switched off under chainwatch's entry.
TEST_F(Chainwatch, HookwatchOnTheSameFilterInEitherOrder)
{
    const PairCase cases[] = {
        {"chainwatch, hookwatch on; hookwatch off first", true, false, 0},
        {"chainwatch, hookwatch on; chainwatch off first", true, true, 0},
        {"hookwatch, chainwatch on; chainwatch off first", false, true, 0},
        {"hookwatch, chainwatch on; hookwatch off first", false, false, 1},
    };
    for (const PairCase& c : cases) {
        ASSERT_TRUE(fresh()) << c.label;
        chain({0});
        int hw = refhost::load("hookwatch.auf");
        refhost::set_track(hw, 0, 1);
        auto set = [&](bool chainwatch, bool on) { refhost::set_enabled(chainwatch ? cw : hw, on); };
        auto one_pass = [&](const char* when) {
            LONG n = calls(0);
            refhost::run_pass();
            EXPECT_EQ(n + 1, calls(0)) << c.label << ", " << when;
        };
        set(c.chainwatch_first, true);
        one_pass("one on");
        set(!c.chainwatch_first, true);
        FuncProc word = refhost::record(1)->func_proc;
        one_pass("both on");
        Table t = table();
        EXPECT_EQ(word, refhost::record(1)->func_proc) << c.label << ": the timer hooked again";
        one_pass("both on, later");
        const Row* r = t.row("P0");
        ASSERT_NE(nullptr, r) << c.label << "\n" << describe(t);
        EXPECT_NE("-", r->median) << c.label;
        std::string status = refhost::child_text(hw, HOOKWATCH_STATUS_ID);
        EXPECT_EQ(0u, status.find("P0" + plugin_texts::kColon)) << c.label << ": " << status;
        EXPECT_NE(std::string::npos, status.find("(sec)")) << c.label << ": " << status;

        set(c.chainwatch_off_first, false);
        wait_for_timer();
        one_pass("one off");
        set(!c.chainwatch_off_first, false);
        refhost::log_clear();
        one_pass("both off");
        EXPECT_EQ(0, counter_reads()) << c.label;
        EXPECT_EQ(c.warnings, refhost::message_boxes().size()) << c.label;
    }
}

// --- saving output ------------------------------------------------------------------------------

// While the host saves output the entries go on timing and the box gets no text; the first
// table after it covers the saved stretch, however many passes ran before the timer did.
TEST_F(Chainwatch, SavedStretchShownWhenSavingEnds)
{
    chain({0});
    refhost::script_counter(true);
    refhost::frequency_set(1000000);
    set_passes(10);
    switch_on();
    HWND box = refhost::child(cw, TABLE_ID);
    // Each counter read 1000 ticks (1 ms) after the last: every call of P0 takes 1 ms.
    refhost::counter_set(0, 1000);
    passes(12);
    Table t = table();
    ASSERT_NE(nullptr, t.row("P0")) << describe(t);
    EXPECT_EQ("1.000", t.row("P0")->median) << describe(t);

    refhost::capture_texts(true);
    refhost::set_saving(true);
    refhost::counter_set(0, 3000);
    passes(15);
    wait_for_timer();
    passes(15);
    for (const refhost::TextCall& c : refhost::captured_texts())
        EXPECT_NE(box, c.window) << "a table while saving: " << refhost::utf8_from_cp932(c.text);
    refhost::set_saving(false);

    refhost::counter_set(0, 5000);
    passes(5);
    t = table();
    ASSERT_NE(nullptr, t.row("P0")) << describe(t);
    EXPECT_TRUE((Figures{"3.000", "3.000", "3.000", "100.0%"} == *t.row("P0")))
        << "the saved stretch: " << describe(t);
    t = table();  // and then the latest passes again: six of 5 ms, four of 3 ms
    EXPECT_TRUE((Figures{"5.000", "5.000", "5.000", "100.0%"} == *t.row("P0"))) << describe(t);
}

// --- threads -------------------------------------------------------------------------------------

int64_t g_spin_ticks[2];

template <int Which>
int HOST_CDECL spin_proc(FilterRecord*, ProcRecord*)
{
    spin_wait(g_spin_ticks[Which]);
    return 1;
}

// Passes on three threads of their own while the window thread picks up and composes: every
// table the box is given is whole, and every figure in it at least the time its filter spins
// (before the first calls, a row has no figures).
TEST_F(Chainwatch, ThreadedPassesGiveWholeSamplesAndWholeTables)
{
    static FilterRecord spins[2] = {test_filter("Spin1", spin_proc<0>),
                                    test_filter("Spin2", spin_proc<1>)};
    const double spin_ms[2] = {1.0, 2.0};
    for (int i = 0; i < 2; ++i)
        g_spin_ticks[i] = (int64_t)(refhost::real_frequency() * spin_ms[i] / 1000);
    cw = refhost::load("chainwatch.auf");
    for (FilterRecord& r : spins) ASSERT_GE(refhost::add_builtin(&r), 0);
    HWND box = refhost::child(cw, TABLE_ID);
    // Hidden, the box takes each text without a repaint.
    ShowWindow(refhost::record(cw)->filter_window, SW_HIDE);
    switch_on();
    refhost::capture_texts(true);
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

// --- a chain longer than chainwatch holds -------------------------------------------------------

// 32 filters are timed, the rest listed as not timed and left alone; a filter leaving makes
// room for the next.
TEST_F(Chainwatch, ChainLongerThanItHolds)
{
    std::vector<int> tags;
    for (int tag = 0; tag < 50; ++tag) tags.push_back(tag);
    cw = refhost::load("chainwatch.auf");
    refhost::LoadOptions no_window;
    no_window.window = false;
    for (int tag : tags) ASSERT_GE(refhost::add_builtin(probe_record(tag), no_window), 0);
    switch_on();
    passes(2);
    Table t = table();
    ASSERT_TRUE(t.well_formed) << describe(t);
    ASSERT_EQ(33u, t.rows.size()) << describe(t);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(i + 1, t.rows[i].index);
    EXPECT_EQ(" 33 34 35 36 37 38 39 40 41 42 43 ...", t.untimed);
    for (int tag = 32; tag < 50; ++tag)
        EXPECT_EQ(probe(tag), refhost::record(tag + 1)->func_proc) << "P" << tag;
    LONG before[50];
    for (int tag : tags) before[tag] = calls(tag);
    refhost::run_pass();
    for (int tag : tags) EXPECT_EQ(before[tag] + 1, calls(tag)) << "P" << tag;

    ASSERT_TRUE(refhost::remove(1));
    wait_for_timer();
    passes(2);
    t = table();
    ASSERT_EQ(33u, t.rows.size()) << describe(t);
    EXPECT_EQ("P32", t.rows[31].name);
    EXPECT_EQ(32, t.rows[31].index);
    EXPECT_NE(probe(32), refhost::record(32)->func_proc);
    EXPECT_EQ(" 33 34 35 36 37 38 39 40 41 42 43 ...", t.untimed);
    switch_off();
    for (int i = 1; i < refhost::count(); ++i)
        EXPECT_EQ(probe(i), refhost::record(i)->func_proc) << "record " << i;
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

// However many passes run, the table changes at most four times a second; while text in it is
// selected it stays, so that it can be copied.
TEST_F(Chainwatch, TableAtMostFourTimesASecondAndStillWhileSelected)
{
    chain({0});
    HWND box = refhost::child(cw, TABLE_ID);
    switch_on();
    refhost::run_pass();
    refhost::capture_texts(true);
    DWORD start = GetTickCount();
    passes_for(2000);
    DWORD elapsed = GetTickCount() - start;
    int n = table_texts(box);
    EXPECT_LE(n, (int)(elapsed / 250) + 1) << "in " << elapsed << " ms";
    EXPECT_GE(n, 4) << "in " << elapsed << " ms";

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
