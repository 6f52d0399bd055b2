// hookwatch.auf in the reference host: its record and startup, the status text box, installing
// and removing the hook (over code shaped like an entry too), the measuring callback's order,
// results and texts, and unload while hooked. Targets are test filters in this program and the
// sample .auf filters.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "common/measuring_entry.h"  // ENTRY_CODE_SIZE: the bytes of an entry's code
#include "refhost/refhost.h"
#include "tests/cases/fpu_state.h"
#include "tests/cases/plugin_texts.h"
#include "tests/win32/entry_shapes.h"
#include "tests/win32/fpu_neutral_calls.h"
#include "tests/win32/test_filter.h"
#include "tests/win32/x87_tags.h"

namespace {

const int STATUS_ID = 2234;
const std::string HOOKWATCH_NAME = plugin_texts::kHookwatchName;
const std::string COLON = plugin_texts::kColon;
const std::string HAS_PROC = plugin_texts::kHasProc;
const std::string NO_PROC = plugin_texts::kNoProc;
const std::string WARNING = plugin_texts::kWarning;
const std::string SENTINEL = "sentinel: not rewritten";

// --- test filters --------------------------------------------------------------------------------

int g_probe_result;
FilterRecord* g_probe_filter;
ProcRecord* g_probe_proc;

int index_of(const FilterRecord* record)
{
    for (int i = 0; i < refhost::count(); ++i)
        if (refhost::record(i) == record) return i;
    return -1;
}

// Marks 100 + the index of the record it was called with; returns g_probe_result.
int HOST_CDECL probe_proc(FilterRecord* filter, ProcRecord* proc)
{
    g_probe_filter = filter;
    g_probe_proc = proc;
    refhost::mark(100 + index_of(filter));
    return g_probe_result;
}

// Another party's callback, put into a hooked record behind hookwatch's back.
int HOST_CDECL other_proc(FilterRecord*, ProcRecord*)
{
    refhost::mark(999);
    return 1;
}

// Leaves the MMX registers in use: the x87 stack is then full until an EMMS.
int HOST_CDECL dirty_mmx_proc(FilterRecord*, ProcRecord*)
{
    refhost::mark(555);
    __asm__ __volatile__("movq %%mm0, %%mm0" ::: "memory");
    return 1;
}

FilterRecord probe(const char* name, FuncProc proc = probe_proc)
{
    return test_filter(name, proc);
}

FilterRecord blur = probe("Blur");
FilterRecord sharpen = probe("Sharpen");
FilterRecord no_proc = probe("NoProc", nullptr);
FilterRecord dirty = probe("Dirty", dirty_mmx_proc);
FilterRecord six[6] = {probe("P0"), probe("P1"), probe("P2"),
                       probe("P3"), probe("P4"), probe("P5")};

// --- log expectations ----------------------------------------------------------------------------

std::string entry(refhost::LogKind kind, int filter, int64_t value)
{
    static const char* const kinds[] = {"counter", "frequency", "service", "proc", "message-box",
                                        "mark"};
    return std::string(kinds[kind]) + " filter=" + std::to_string(filter) +
           " value=" + std::to_string(value) + "\n";
}

std::string counter(int filter, int64_t v) { return entry(refhost::LOG_COUNTER, filter, v); }
std::string frequency(int filter, int64_t v) { return entry(refhost::LOG_FREQUENCY, filter, v); }
std::string service(int filter, int slot) { return entry(refhost::LOG_SERVICE, filter, slot); }
std::string proc(int filter, int result) { return entry(refhost::LOG_PROC, filter, result); }
std::string mark(int64_t tag) { return entry(refhost::LOG_MARK, -1, tag); }

std::vector<int64_t> services_called_by(int filter)
{
    std::vector<int64_t> slots;
    for (const refhost::LogEntry& e : refhost::log())
        if (e.kind == refhost::LOG_SERVICE && e.filter == filter) slots.push_back(e.value);
    return slots;
}

// --- fixture -------------------------------------------------------------------------------------

class Hookwatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(refhost::start());
        ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf"));
        g_probe_result = 1;
        g_probe_filter = nullptr;
        g_probe_proc = nullptr;
    }
    void TearDown() override
    {
        refhost::shutdown();
        refhost::set_logging(true);  // a test that turned it off and failed early
    }

    // The test filters in order, then hookwatch.auf; returns hookwatch's index.
    int chain(std::initializer_list<FilterRecord*> targets)
    {
        for (FilterRecord* t : targets) refhost::add_builtin(t);
        hw = refhost::load("hookwatch.auf");
        return hw;
    }
    int load_sample(const char* name)
    {
        if (!refhost::install_built(name, name)) return -1;
        return refhost::load(name);
    }

    void select(int index) { refhost::set_track(hw, 0, index); }
    void switch_on() { refhost::set_enabled(hw, true); }
    void switch_off() { refhost::set_enabled(hw, false); }
    HWND box() { return refhost::child(hw, STATUS_ID); }
    std::string status() { return refhost::child_text(hw, STATUS_ID); }
    void poison_status() { SetWindowTextA(box(), SENTINEL.c_str()); }

    // One pass in which the hooked target's two counter reads return t0 and t1.
    void measured_pass(int64_t t0, int64_t t1, int64_t f, std::vector<int>* results = nullptr)
    {
        refhost::script_counter(true);
        refhost::counter_queue(t0);
        refhost::counter_queue(t1);
        refhost::frequency_set(f);
        refhost::log_clear();
        refhost::run_pass(results);
    }

    int hw = -1;
};

// A reading of 0.0012345678 s: 12345678 ticks at 10 GHz.
const int64_t T0 = 1000, T1 = 1000 + 12345678, F = 10000000000LL;
const std::string BLUR_READING = "Blur" + COLON + "1.234568E-003(sec)";

// --- record and startup --------------------------------------------------------------------------

TEST_F(Hookwatch, StaticRecordHoldsItsWordsAndNothingElse)
{
    ASSERT_EQ(0, chain({}));
    auto get = (GetFilterTableFn)(void*)GetProcAddress(refhost::module(hw), "GetFilterTable");
    ASSERT_NE(nullptr, get);
    FilterRecord* r = get();
    ASSERT_EQ(r, get());
    EXPECT_EQ(0x00044000u, r->flags);
    EXPECT_EQ(320, r->window_width);
    EXPECT_EQ(82, r->window_height);
    EXPECT_EQ(HOOKWATCH_NAME, r->display_name) << refhost::hex(r->display_name);
    ASSERT_EQ(1, r->track_count);
    EXPECT_STREQ("ID", r->track_names[0]);
    EXPECT_EQ(0, r->track_defaults[0]);
    EXPECT_EQ(0, r->track_minima[0]);
    EXPECT_EQ(0, r->track_maxima[0]);  // one filter: the range 0 to 0
    EXPECT_EQ(0, r->check_count);
    EXPECT_EQ(nullptr, r->func_proc);
    EXPECT_NE(nullptr, r->func_startup);
    EXPECT_NE(nullptr, r->func_message);

    std::string info = r->information ? r->information : "";
    const std::string stem = "hookwatch", version = ", ver1.1";
    EXPECT_EQ(0u, info.find(stem)) << info;
    ASSERT_GT(info.size(), stem.size() + version.size()) << "no credit: " << info;
    EXPECT_EQ(version, info.substr(info.size() - version.size())) << info;
    for (unsigned char c : info) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << refhost::hex(info);

    const uint32_t* words = (const uint32_t*)r;
    const int set_words[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 16, 21};
    for (int w = 0; w < 35; ++w) {
        bool set = false;
        for (int s : set_words) set = set || s == w;
        if (!set) {
            EXPECT_EQ(0u, words[w]) << "word " << w;
        }
    }
}

struct StartupCase {
    const char* label;
    std::vector<std::string> files;
    int hookwatch_index;
    bool query_fails;
    int startup;
    int32_t maximum;
    std::vector<int64_t> services;  // slots hookwatch calls during load, window ready included
};

TEST_F(Hookwatch, StartupSetsTheTrackRangeFromTheFilterCount)
{
    const StartupCase cases[] = {
        {"alone", {"hookwatch.auf"}, 0, false, 1, 0, {40, 21, 41}},
        {"four filters",
         {"spin.auf", "hookwatch.auf", "fail.auf", "noproc.auf"}, 1, false, 1, 3, {40, 21, 41}},
        {"query fails", {"spin.auf", "hookwatch.auf", "fail.auf"}, 1, true, 0, 0, {40, 41}},
    };
    for (const StartupCase& c : cases) {
        ASSERT_TRUE(refhost::start()) << c.label;
        for (const std::string& f : c.files)
            ASSERT_TRUE(refhost::install_built(f.c_str(), f.c_str())) << c.label;
        refhost::set_system_info_fails(c.query_fails);
        ASSERT_EQ(0, refhost::load_chain(c.files)) << c.label;
        int i = c.hookwatch_index;
        FilterRecord* r = refhost::record(i);
        EXPECT_EQ(c.startup, refhost::startup_result(i)) << c.label;
        EXPECT_EQ(c.maximum, r->track_maxima[0]) << c.label;
        EXPECT_EQ(0, r->track_minima[0]) << c.label;
        EXPECT_EQ(c.query_fails ? 0 : 1, refhost::refresh_count(i)) << c.label;
        EXPECT_EQ(c.services, services_called_by(i)) << c.label << "\n" << refhost::log_text();
    }
}

// --- the text box --------------------------------------------------------------------------------

TEST_F(Hookwatch, WindowReadyCreatesTheReadOnlyStatusBox)
{
    ASSERT_EQ(1, chain({&blur}));
    const std::vector<refhost::CreateWindowCall>& calls = refhost::create_window_calls();
    ASSERT_EQ(1u, calls.size());
    const refhost::CreateWindowCall& c = calls[0];
    EXPECT_EQ(0u, c.ex_style);
    EXPECT_EQ("EDIT", c.class_name);
    EXPECT_TRUE(c.null_text);
    EXPECT_EQ(0x50800800u, c.style);
    EXPECT_EQ(4, c.x);
    EXPECT_EQ(37, c.y);
    EXPECT_EQ(294, c.width);
    EXPECT_EQ(17, c.height);
    EXPECT_EQ(refhost::record(hw)->filter_window, c.parent);
    EXPECT_EQ((HMENU)2234, c.id);
    EXPECT_EQ(refhost::record(hw)->module_instance, c.instance);
    EXPECT_EQ((HINSTANCE)refhost::module(hw), c.instance);
    EXPECT_EQ(nullptr, c.param);
    ASSERT_NE(nullptr, c.result);
    EXPECT_EQ(box(), c.result);
    EXPECT_EQ((LRESULT)GetStockObject(DEFAULT_GUI_FONT), SendMessageA(box(), WM_GETFONT, 0, 0));
    EXPECT_EQ("Blur" + COLON + HAS_PROC, status()) << refhost::hex(status());
}

TEST_F(Hookwatch, MessageResultsWhetherOrNotTheBoxIsCreated)
{
    refhost::fail_create_window(1);
    ASSERT_EQ(1, chain({&blur}));
    EXPECT_EQ(nullptr, box());
    EXPECT_EQ(0, refhost::send(hw, HOSTMSG_SETTING_CHANGED));
    EXPECT_EQ(0, refhost::send(hw, 0x0400));
    refhost::fail_create_window(1);
    EXPECT_EQ(1, refhost::send(hw, HOSTMSG_WINDOW_READY)) << "creation failed";
    EXPECT_EQ(nullptr, box());
    EXPECT_EQ(1, refhost::send(hw, HOSTMSG_WINDOW_READY)) << "creation succeeded";
    EXPECT_EQ("Blur" + COLON + HAS_PROC, status()) << refhost::hex(status());
    EXPECT_EQ(0, refhost::send(hw, HOSTMSG_ENABLE_CHANGED));
}

TEST_F(Hookwatch, WithoutATextBoxHooksAndPassesStillWork)
{
    refhost::fail_create_window(1);
    ASSERT_EQ(2, chain({&blur, &sharpen}));
    ASSERT_EQ(nullptr, box());
    select(1);
    switch_on();
    EXPECT_NE((FuncProc)probe_proc, refhost::record(1)->func_proc);

    g_probe_result = 0;
    std::vector<int> results;
    measured_pass(T0, T1, F, &results);
    EXPECT_EQ((std::vector<int>{0, 0, -1}), results);
    // The saving test still runs; with no box, nothing after it.
    EXPECT_EQ(mark(100) + proc(0, 0) + counter(hw, T0) + mark(101) + counter(hw, T1) +
                  service(hw, 5) + proc(1, 0),
              refhost::log_text());

    switch_off();
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(1)->func_proc);
    EXPECT_TRUE(refhost::message_boxes().empty());
}

struct StatusCase {
    const char* label;
    int32_t selected;
    std::string expected;  // SENTINEL: the box keeps its text
};

TEST_F(Hookwatch, StatusNamesTheSelectedFilterAndWhetherItHasACallback)
{
    refhost::add_builtin(&blur);
    refhost::add_builtin(&no_proc);
    ASSERT_EQ(2, load_sample("spin.auf"));
    ASSERT_EQ(3, load_sample("noproc.auf"));
    ASSERT_EQ(4, refhost::load("hookwatch.auf"));
    hw = 4;
    EXPECT_EQ("Blur" + COLON + HAS_PROC, status()) << "at window ready";

    const StatusCase cases[] = {
        {"callback", 0, "Blur" + COLON + HAS_PROC},
        {"no callback", 1, "NoProc" + COLON + NO_PROC},
        {"sample with callback", 2, "spin" + COLON + HAS_PROC},
        {"sample without", 3, "noproc" + COLON + NO_PROC},
        {"hookwatch itself", 4, HOOKWATCH_NAME + COLON + NO_PROC},
        {"past the end", 5, SENTINEL},
        {"negative", -1, SENTINEL},
    };
    for (const StatusCase& c : cases) {
        poison_status();
        select(c.selected);
        EXPECT_EQ(c.expected, status()) << c.label << ": expected " << refhost::hex(c.expected)
                                        << ", got " << refhost::hex(status());
    }
}

// --- install and remove --------------------------------------------------------------------------

TEST_F(Hookwatch, TrackMovesWhileHookedLeaveTheReadingAndTheHook)
{
    ASSERT_EQ(2, chain({&blur, &sharpen}));
    switch_on();
    measured_pass(T0, T1, F);
    ASSERT_EQ(BLUR_READING, status()) << refhost::hex(status());

    select(1);
    EXPECT_EQ(BLUR_READING, status()) << "status rewritten while hooked";
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(1)->func_proc);
    measured_pass(0, 0, F);
    EXPECT_EQ("Blur" + COLON + "0.000000E+000(sec)", status()) << "still timing filter 0";

    switch_off();
    EXPECT_EQ("Blur" + COLON + "0.000000E+000(sec)", status()) << "remove keeps the reading";
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc);
    select(1);
    EXPECT_EQ("Sharpen" + COLON + HAS_PROC, status()) << refhost::hex(status());
}

TEST_F(Hookwatch, SwitchingOnTwiceHooksOnce)
{
    ASSERT_EQ(2, chain({&blur, &sharpen}));
    switch_on();
    FuncProc measuring = refhost::record(0)->func_proc;
    ASSERT_NE((FuncProc)probe_proc, measuring);
    select(1);
    switch_on();
    EXPECT_EQ(measuring, refhost::record(0)->func_proc);
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(1)->func_proc) << "second switch-on hooked";

    switch_off();
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc);
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(1)->func_proc);
    EXPECT_TRUE(refhost::message_boxes().empty());
}

TEST_F(Hookwatch, RemoveRestoresTheFilterHookedNotTheOneSelected)
{
    ASSERT_EQ(6, chain({&six[0], &six[1], &six[2], &six[3], &six[4], &six[5]}));
    select(3);
    switch_on();
    ASSERT_NE((FuncProc)probe_proc, refhost::record(3)->func_proc);
    select(5);
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(5)->func_proc);

    measured_pass(T0, T1, F);
    EXPECT_EQ(mark(100) + proc(0, 1) + mark(101) + proc(1, 1) + mark(102) + proc(2, 1) +
                  counter(hw, T0) + mark(103) + counter(hw, T1) + service(hw, 5) +
                  frequency(hw, F) + proc(3, 1) + mark(104) + proc(4, 1) + mark(105) + proc(5, 1),
              refhost::log_text());
    EXPECT_EQ("P3" + COLON + "1.234568E-003(sec)", status()) << refhost::hex(status());

    switch_off();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ((FuncProc)probe_proc, refhost::record(i)->func_proc) << "filter " << i;
    EXPECT_TRUE(refhost::message_boxes().empty());
}

struct NothingHookedCase {
    const char* label;
    int32_t selected;
};

TEST_F(Hookwatch, InstallHooksNothingWithoutACallbackOrAFilter)
{
    ASSERT_EQ(2, chain({&blur, &no_proc}));
    const NothingHookedCase cases[] = {
        {"no callback", 1}, {"hookwatch itself", 2}, {"past the end", 3}, {"negative", -1},
    };
    for (const NothingHookedCase& c : cases) {
        select(c.selected);
        switch_on();
        EXPECT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc) << c.label;
        EXPECT_EQ(nullptr, refhost::record(1)->func_proc) << c.label;
        EXPECT_EQ(nullptr, refhost::record(2)->func_proc) << c.label;
        // Unhooked, so the status line answers the track again.
        select(0);
        EXPECT_EQ("Blur" + COLON + HAS_PROC, status()) << c.label;
        switch_off();
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
    }
}

// The other party's word stays: overwriting it would break that party's own unhook, or a
// filter's own change of callback.
TEST_F(Hookwatch, ReplacedCallbackWarnsOnceAndIsLeftAsTheOtherPartySetIt)
{
    ASSERT_EQ(1, chain({&blur}));
    switch_on();
    refhost::record(0)->func_proc = other_proc;
    refhost::log_clear();
    switch_off();

    const std::vector<refhost::MessageBoxCall>& boxes = refhost::message_boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(nullptr, boxes[0].owner);
    EXPECT_EQ(86u, boxes[0].text.size());
    EXPECT_EQ(WARNING, boxes[0].text) << "expected " << refhost::hex(WARNING) << "\n     got "
                                      << refhost::hex(boxes[0].text);
    EXPECT_EQ(HOOKWATCH_NAME, boxes[0].caption) << refhost::hex(boxes[0].caption);
    EXPECT_EQ(0x1030u, boxes[0].style);
    EXPECT_EQ((FuncProc)other_proc, refhost::record(0)->func_proc);
    // Only the record at the hooked index is looked at, then the box comes last.
    EXPECT_EQ(service(hw, 25) + service(hw, 41) + entry(refhost::LOG_MESSAGE_BOX, hw, 0x1030),
              refhost::log_text());

    switch_off();
    EXPECT_EQ(1u, refhost::message_boxes().size()) << "the state was not cleared";
}

TEST_F(Hookwatch, TargetGoneAtRemovalClearsTheStateSilently)
{
    ASSERT_EQ(0, chain({}));
    refhost::add_builtin(&blur);
    refhost::add_builtin(&sharpen);
    select(2);
    switch_on();
    ASSERT_NE((FuncProc)probe_proc, refhost::record(2)->func_proc);
    ASSERT_TRUE(refhost::remove(2));
    switch_off();
    EXPECT_TRUE(refhost::message_boxes().empty());
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(1)->func_proc);

    select(1);
    EXPECT_EQ("Blur" + COLON + HAS_PROC, status()) << "status not shown: still hooked?";
    switch_on();
    EXPECT_NE((FuncProc)probe_proc, refhost::record(1)->func_proc);
    measured_pass(T0, T1, F);
    EXPECT_EQ(BLUR_READING, status()) << refhost::hex(status());
}

// A filter before the hooked one leaves the chain: the hooked filter moves down an index, and
// the filter that moves onto the hooked index keeps its own callback. The moved filter runs its
// own callback through the entry: untimed once hookwatch is switched off, timed while hookwatch,
// unloaded but pinned, still has the hook in place.
TEST_F(Hookwatch, HookedFilterThatMovedRunsItsOwnCallbackThroughTheEntry)
{
    static FilterRecord other = probe("Other", other_proc);
    struct MoveCase {
        const char* label;
        bool unload;
    };
    const MoveCase cases[] = {{"switched off", false}, {"hookwatch unloaded", true}};
    for (const MoveCase& c : cases) {
        ASSERT_TRUE(refhost::start()) << c.label;
        ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf")) << c.label;
        ASSERT_EQ(3, chain({&blur, &sharpen, &other})) << c.label;
        select(1);
        switch_on();
        FuncProc hooked = refhost::record(1)->func_proc;
        ASSERT_TRUE(refhost::remove(0)) << c.label;  // Sharpen now at 0, Other at the hooked index
        hw = 2;
        if (c.unload)
            ASSERT_TRUE(refhost::unload(hw)) << c.label;
        else
            switch_off();
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
        EXPECT_EQ(hooked, refhost::record(0)->func_proc) << c.label;
        EXPECT_EQ((FuncProc)other_proc, refhost::record(1)->func_proc) << c.label;

        std::vector<int> results;
        refhost::script_counter(true);
        refhost::log_clear();
        refhost::run_pass(&results);
        results.resize(2);  // hookwatch, if still in the chain, has no callback
        EXPECT_EQ((std::vector<int>{1, 1}), results) << c.label;
        std::string marks;
        int reads = 0;
        for (const refhost::LogEntry& e : refhost::log()) {
            if (e.kind == refhost::LOG_MARK) marks += mark(e.value);
            reads += e.kind == refhost::LOG_COUNTER;
        }
        EXPECT_EQ(mark(100) + mark(999), marks) << c.label;
        EXPECT_EQ(c.unload ? 2 : 0, reads) << c.label;
    }
}

// An entry left in a record by an earlier hook is a callback like any other: a new hook's entry
// calls through it, so the filter runs the callback the first hook saved, timed once.
TEST_F(Hookwatch, InstallOverAnEarlierEntryCallsThroughItToItsFilter)
{
    static FilterRecord other = probe("Other", other_proc);
    ASSERT_EQ(2, chain({&other, &sharpen}));
    switch_on();
    FuncProc earlier = refhost::record(0)->func_proc;
    switch_off();
    ASSERT_EQ((FuncProc)other_proc, refhost::record(0)->func_proc);
    // Someone copies the earlier entry into filter 1 while nothing is hooked.
    refhost::record(1)->func_proc = earlier;
    select(1);
    switch_on();
    FuncProc later = refhost::record(1)->func_proc;
    EXPECT_NE(earlier, later);
    EXPECT_NE((FuncProc)other_proc, later);

    std::vector<int> results;
    measured_pass(T0, T1, F, &results);
    EXPECT_EQ((std::vector<int>{1, 1, -1}), results);
    EXPECT_EQ(mark(999) + proc(0, 1) + counter(hw, T0) + mark(999) + counter(hw, T1) +
                  service(hw, 5) + frequency(hw, F) + proc(1, 1),
              refhost::log_text());
    EXPECT_EQ("Sharpen" + COLON + "1.234568E-003(sec)", status()) << refhost::hex(status());
    switch_off();
    EXPECT_EQ(earlier, refhost::record(1)->func_proc) << "the word it found is put back";
    EXPECT_TRUE(refhost::message_boxes().empty());
}

// A callback of each shape's own, marking 200 + the shape's index: no earlier hook of this
// process is bound to it.
template <int Shape>
int HOST_CDECL shape_named_proc(FilterRecord*, ProcRecord*)
{
    refhost::mark(200 + Shape);
    return 1;
}

// Another timing plug-in's measuring function: calls what its entry saved, untimed.
int __attribute__((regparm(1))) HOST_CDECL other_plugins_target(MeasuringEntry* entry,
                                                                FilterRecord* filter,
                                                                ProcRecord* proc)
{
    return entry->saved(filter, proc);
}

// hookwatch's entry over code shaped like an entry, held by a copy of the record after the hook
// is removed, goes on running that code when hookwatch then hooks the callback the code's
// saved word names: the code is followed to that callback only when it is another timing
// plug-in's entry no hook uses, which calls it itself.
TEST_F(Hookwatch, EntryOverCodeShapedLikeAnEntryKeepsRunningThatCode)
{
    const FuncProc named[] = {shape_named_proc<0>, shape_named_proc<1>, shape_named_proc<2>,
                              shape_named_proc<3>};
    static_assert(sizeof named / sizeof *named == sizeof SHAPE_CASES / sizeof *SHAPE_CASES,
                  "a callback for each shape");
    static FilterRecord shaped = probe("Shaped"), named_filter = probe("Named");
    ShapePage page;
    ASSERT_NE(nullptr, page.page);
    for (int k = 0; k < (int)(sizeof named / sizeof *named); ++k) {
        const ShapeCase& c = SHAPE_CASES[k];
        ASSERT_TRUE(refhost::start()) << c.label;
        ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf")) << c.label;
        ASSERT_EQ(2, chain({&shaped, &named_filter})) << c.label;
        // The entry calls the named callback, its saved one; the other shapes jump to other_proc.
        void* jumps_to = c.is_entry ? (void*)other_plugins_target : (void*)other_proc;
        FuncProc code = write_shape((char*)page.page + 64 * k, c.shape, jumps_to, named[k]);
        refhost::record(0)->func_proc = code;
        refhost::record(1)->func_proc = named[k];
        select(0);
        switch_on();
        FuncProc over_code = refhost::record(0)->func_proc;
        ASSERT_EQ(3, refhost::duplicate(0)) << c.label;  // the copy holds the entry
        switch_off();
        ASSERT_EQ(code, refhost::record(0)->func_proc) << c.label;
        select(1);
        switch_on();
        if (!c.is_entry) {
            EXPECT_NE(over_code, refhost::record(1)->func_proc)
                << c.label << ": the copy's entry taken for the new hook";
        }
        refhost::log_clear();
        refhost::run_pass();
        std::string marks;
        for (const refhost::LogEntry& e : refhost::log())
            if (e.kind == refhost::LOG_MARK) marks += mark(e.value);
        const int64_t runs = c.is_entry ? 200 + k : 999;
        EXPECT_EQ(mark(runs) + mark(200 + k) + mark(runs), marks) << c.label;
        switch_off();
        EXPECT_EQ(named[k], refhost::record(1)->func_proc) << c.label;
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
    }
}

// A pass on another thread may call the target's word at any moment, so from the moment each
// write into it lands, its value calls the target's own callback: the hook's and the restore's.
// The host keeps its records on pages of their own, and the test watches the word's writes.
TEST_F(Hookwatch, TargetsWordCallsTheTargetFromTheMomentItIsWritten)
{
    refhost::HostOptions pages;
    pages.record_pages = true;
    ASSERT_TRUE(refhost::start(pages));
    ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf"));
    ASSERT_EQ(1, chain({&blur}));
    FilterRecord* target = refhost::record(0);
    struct Write {
        FuncProc value;
        int result;
        bool target_ran;
    };
    std::vector<Write> writes;
    g_probe_result = 42;
    ASSERT_TRUE(refhost::watch_writes(&target->func_proc, sizeof target->func_proc, [&](void*) {
        g_probe_filter = nullptr;
        FuncProc value = target->func_proc;
        int result = value(target, refhost::proc_record());
        writes.push_back(Write{value, result, g_probe_filter == target});
    }));
    switch_on();
    switch_off();
    refhost::unwatch_writes();

    ASSERT_GE(writes.size(), 2u) << "the hook and the restore";
    EXPECT_NE((FuncProc)probe_proc, writes.front().value) << "hooked";
    EXPECT_EQ((FuncProc)probe_proc, writes.back().value) << "restored";
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_TRUE(writes[i].target_ran) << "write " << i;
        EXPECT_EQ(42, writes[i].result) << "write " << i;
    }
    EXPECT_TRUE(refhost::message_boxes().empty());
}

// The entry is the live one before the word names it: a call on another thread right as the
// hook's write lands is timed (two counter reads around the target) and shows its reading.
TEST_F(Hookwatch, CallAsTheHooksWordLandsIsTimed)
{
    refhost::HostOptions pages;
    pages.record_pages = true;
    ASSERT_TRUE(refhost::start(pages));
    ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf"));
    ASSERT_EQ(1, chain({&blur}));
    FilterRecord* target = refhost::record(0);
    int writes = 0, reads = -1;
    ASSERT_TRUE(refhost::watch_writes(&target->func_proc, sizeof target->func_proc, [&](void*) {
        if (writes++) return;
        refhost::script_counter(true);
        refhost::counter_queue(T0);
        refhost::counter_queue(T1);
        refhost::frequency_set(F);
        refhost::log_clear();
        target->func_proc(target, refhost::proc_record());
        reads = 0;
        for (const refhost::LogEntry& e : refhost::log())
            reads += e.kind == refhost::LOG_COUNTER && e.filter == hw;
    }));
    switch_on();
    refhost::unwatch_writes();
    ASSERT_GE(writes, 1) << "the hook wrote no word";
    EXPECT_EQ(2, reads) << "the call at the write was not timed\n" << refhost::log_text();
    EXPECT_EQ(BLUR_READING, status());
    switch_off();
}

// --- entries reach the instruction stream ---------------------------------------------------------

// What a plug-in's FlushInstructionCache import was asked, and each record's word at that moment.
struct Flush {
    const char* begin;
    SIZE_T size;
    std::vector<FuncProc> words;
};
std::vector<Flush> g_flushes;
BOOL(WINAPI* g_real_flush)(HANDLE, LPCVOID, SIZE_T);

BOOL WINAPI flush_spy(HANDLE process, LPCVOID begin, SIZE_T size)
{
    Flush f = {(const char*)begin, size, {}};
    for (int i = 0; i < refhost::count(); ++i) f.words.push_back(refhost::record(i)->func_proc);
    g_flushes.push_back(f);
    return g_real_flush(process, begin, size);
}

// An entry is new code: the processor may still hold what stood in those bytes before, so its
// code is flushed to the instruction stream before any record's word names it. hookwatch's
// entry, and chainwatch's (which makes one per filter it times, the same way).
TEST(Entries, CodeIsFlushedBeforeARecordsWordNamesIt)
{
    struct Case {
        const char* plugin;
        int timed;  // filters of the chain (blur, sharpen) that get an entry
    } cases[] = {{"hookwatch.auf", 1}, {"chainwatch.auf", 2}};
    for (const Case& c : cases) {
        ASSERT_TRUE(refhost::start()) << c.plugin;
        if (!refhost::install_built(c.plugin, c.plugin)) {
            ADD_FAILURE() << c.plugin << " is not built";
            continue;
        }
        ASSERT_EQ(0, refhost::add_builtin(&blur)) << c.plugin;
        ASSERT_EQ(1, refhost::add_builtin(&sharpen)) << c.plugin;
        int p = refhost::load(c.plugin);  // hookwatch's track at 0: it times the first filter
        ASSERT_EQ(2, p) << c.plugin;
        g_real_flush = (BOOL(WINAPI*)(HANDLE, LPCVOID, SIZE_T))refhost::patch_import(
            refhost::module(p), "kernel32.dll", "FlushInstructionCache", (void*)flush_spy);
        ASSERT_NE(nullptr, g_real_flush) << c.plugin << " imports no FlushInstructionCache";
        g_flushes.clear();
        refhost::set_enabled(p, true);
        refhost::run_pass();
        for (int i = 0; i < c.timed; ++i) {
            const char* entry = (const char*)(void*)refhost::record(i)->func_proc;
            ASSERT_NE((const char*)(void*)probe_proc, entry) << c.plugin << ": filter " << i << " not timed";
            const Flush* flushed = nullptr;
            for (const Flush& f : g_flushes)
                if (f.begin <= entry && entry + ENTRY_CODE_SIZE <= f.begin + f.size) flushed = &f;
            if (!flushed) {
                ADD_FAILURE() << c.plugin << ": filter " << i << "'s entry was never flushed ("
                              << g_flushes.size() << " flushes)";
                continue;
            }
            EXPECT_NE((FuncProc)(void*)entry, flushed->words[i])
                << c.plugin << ": filter " << i << "'s word named the entry before its flush";
        }
        refhost::set_enabled(p, false);
        refhost::shutdown();
    }
}

// --- real time -----------------------------------------------------------------------------------

// With the real counter, however loaded the machine: a reading is at least the spin filter's own
// wait and at most the host's timing of that call, whose counter reads stand right outside
// hookwatch's. The text's rounding (seven digits) is the only slack.
TEST_F(Hookwatch, RealReadingLiesBetweenTheFiltersWaitAndTheHostsTimingOfTheCall)
{
    int spin = load_sample("spin.auf");
    ASSERT_EQ(0, spin);
    hw = refhost::load("hookwatch.auf");
    ASSERT_EQ(1, hw);
    refhost::set_logging(false);  // the spin filter reads the counter thousands of times a pass
    const int64_t frequency = refhost::real_frequency(), wait = frequency / 500;  // 2 ms
    refhost::set_track(spin, 0, (int32_t)wait);
    select(spin);
    switch_on();
    const double rounding = 1e-6;
    for (int pass = 1; pass <= 20; ++pass) {
        refhost::run_pass();
        double seconds = 0;
        ASSERT_TRUE(refhost::seconds_in_text(status(), COLON.c_str(), "(sec)", &seconds))
            << refhost::hex(status());
        double low = (double)wait / frequency, high = (double)refhost::call_ticks(spin) / frequency;
        EXPECT_GE(seconds * (1 + rounding), low) << "pass " << pass << ": less than the filter waited";
        EXPECT_LE(seconds, high * (1 + rounding)) << "pass " << pass << ": more than the host timed around it";
    }
    switch_off();
}

// --- the measuring callback ----------------------------------------------------------------------

// Whoever still holds the entry of a removed hook gets the hooked filter's own callback, with the
// record and result passed through, and nothing more: no counter, no service, no text.
TEST_F(Hookwatch, EntryOfARemovedHookRunsItsFilterUntimed)
{
    ASSERT_EQ(2, chain({&blur, &sharpen}));
    switch_on();
    FuncProc measuring = refhost::record(0)->func_proc;
    measured_pass(T0, T1, F);
    switch_off();
    ASSERT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc);
    refhost::log_clear();
    g_probe_result = 0;
    EXPECT_EQ(0, measuring(refhost::record(0), refhost::proc_record()));
    g_probe_result = 42;
    EXPECT_EQ(42, measuring(refhost::record(1), refhost::proc_record()));
    EXPECT_EQ(refhost::record(1), g_probe_filter);
    EXPECT_EQ(refhost::proc_record(), g_probe_proc);
    EXPECT_EQ(mark(100) + mark(101), refhost::log_text());
    EXPECT_EQ(BLUR_READING, status());
}

TEST_F(Hookwatch, MeasuringCallbackPassesWhateverRecordItGets)
{
    ASSERT_EQ(2, chain({&blur, &sharpen}));
    switch_on();
    FuncProc measuring = refhost::record(0)->func_proc;
    refhost::script_counter(true);
    refhost::counter_queue(T0);
    refhost::counter_queue(T1);
    refhost::frequency_set(F);
    g_probe_result = 42;
    EXPECT_EQ(42, measuring(refhost::record(1), refhost::proc_record()));
    EXPECT_EQ(refhost::record(1), g_probe_filter);
    EXPECT_EQ(refhost::proc_record(), g_probe_proc);
    EXPECT_EQ("Sharpen" + COLON + "1.234568E-003(sec)", status()) << refhost::hex(status());
}

struct ResultCase {
    const char* label;
    int result;
    bool saving;
};

TEST_F(Hookwatch, MeasuredCallReadsTheCounterRightAroundTheTargetAndPassesItsResult)
{
    ASSERT_EQ(1, chain({&blur}));
    switch_on();
    const ResultCase cases[] = {
        {"success", 1, false},         {"failure", 0, false},  {"other nonzero", -7, false},
        {"success while saving", 1, true}, {"failure while saving", 0, true},
    };
    for (const ResultCase& c : cases) {
        g_probe_result = c.result;
        refhost::set_saving(c.saving);
        poison_status();
        g_probe_proc = nullptr;
        std::vector<int> results;
        measured_pass(T0, T1, F, &results);
        EXPECT_EQ((std::vector<int>{c.result, -1}), results) << c.label;
        EXPECT_EQ(refhost::proc_record(), g_probe_proc) << c.label;
        std::string expected = counter(hw, T0) + mark(100) + counter(hw, T1) + service(hw, 5);
        if (!c.saving) expected += frequency(hw, F);
        expected += proc(0, c.result);
        EXPECT_EQ(expected, refhost::log_text()) << c.label;
        EXPECT_EQ(c.saving ? SENTINEL : BLUR_READING, status()) << c.label;
    }
}

struct ReadingCase {
    const char* label;
    const char* name;
    int64_t t0, t1, frequency;
    std::string seconds;
};

TEST_F(Hookwatch, ReadingTexts)
{
    ASSERT_EQ(1, chain({&blur}));
    switch_on();
    const int64_t MAX = INT64_MAX, MIN = INT64_MIN;
    const ReadingCase cases[] = {
        {"example", "Blur", T0, T1, F, "1.234568E-003"},
        {"zero ticks", "name", 5000, 5000, F, "0.000000E+000"},
        {"one second", "Blur", 0, 10000000, 10000000, "1.000000E+000"},
        {"a third", "Blur", 7, 8, 3, "3.333333E-001"},
        {"counter wraps", "Blur", MAX, MIN, 1, "1.000000E+000"},
        {"counter backwards", "Blur", 2000, 1000, 1000, "-1.000000E+000"},
        {"double-byte name", "\x95\x5c\x83\x79", 0, 25, 100, "2.500000E-001"},
        {"no frequency", "Blur", 0, 10, 0, "INF"},
        {"no frequency, backwards", "Blur", 10, 0, 0, "-INF"},
        {"no frequency, zero ticks", "Blur", 0, 0, 0, "NAN"},
    };
    for (const ReadingCase& c : cases) {
        refhost::record(0)->display_name = c.name;
        measured_pass(c.t0, c.t1, c.frequency);
        std::string expected = c.name + COLON + c.seconds + "(sec)";
        EXPECT_EQ(expected, status()) << c.label << ": expected " << refhost::hex(expected)
                                      << ", got " << refhost::hex(status());
    }
}

struct LongNameCase {
    const char* label;
    size_t name_bytes;
};

TEST_F(Hookwatch, LongNamesAreCutAt1023Bytes)
{
    ASSERT_EQ(1, chain({&blur}));
    const LongNameCase cases[] = {
        {"reading whole", 1002},  {"cut inside the seconds", 1010},
        {"cut in the colon", 1022}, {"name alone too long", 1500},
    };
    for (const LongNameCase& c : cases) {
        // Double-byte characters, so that a cut can split one.
        std::string name;
        while (name.size() < c.name_bytes) name += "\x83\x79";
        name.resize(c.name_bytes);
        refhost::record(0)->display_name = name.c_str();

        std::string status_line = name + COLON + HAS_PROC;
        select(0);
        EXPECT_EQ(status_line.substr(0, 1023), status()) << c.label << " (status)";

        switch_on();
        measured_pass(-5, -5 + 987654, 1000000);
        std::string reading = name + COLON + "9.876540E-001(sec)";
        std::string got = status();
        EXPECT_EQ(reading.substr(0, 1023), got)
            << c.label << " (reading): " << got.size() << " bytes, ending "
            << refhost::hex(got.substr(got.size() > 24 ? got.size() - 24 : 0));
        switch_off();
    }
}

// Converts after dirtying the MMX state, to show what a missing EMMS does to a reading.
__attribute__((noinline)) double convert_with_mmx_in_use(volatile int64_t* value)
{
    __asm__ __volatile__("movq %%mm0, %%mm0" ::: "memory");
    // The volatile store keeps the conversion between the two asm statements.
    volatile double d = (double)*value;
    __asm__ __volatile__("emms" ::: "memory");
    return d;
}

TEST_F(Hookwatch, TargetLeavingTheMmxStateInUseStillGetsACorrectReading)
{
    volatile int64_t ticks = 12345678;
    ASSERT_TRUE(isnan(convert_with_mmx_in_use(&ticks))) << "the fixture does not dirty the state";

    ASSERT_EQ(2, chain({&dirty, &x87_tags::probe}));
    switch_on();
    std::vector<int> results;
    measured_pass(T0, T1, F, &results);
    EXPECT_EQ((std::vector<int>{1, 1, -1}), results);
    EXPECT_EQ("Dirty" + COLON + "1.234568E-003(sec)", status()) << refhost::hex(status());

    // While saving, no window call follows the measured call: the next filter finds the state
    // as the measuring callback left it.
    refhost::set_saving(true);
    x87_tags::g_seen = 0x1234;
    measured_pass(T0, T1, F);
    __asm__ __volatile__("emms");
    EXPECT_EQ(x87_tags::kAllEmpty, x87_tags::g_seen) << "the MMX state is still in use";
    volatile int64_t after = 3;
    EXPECT_EQ(3.0, (double)after) << "the host got the MMX state back in use";
}

// The measuring callback, called as the host calls it, under each floating-point state a host
// may leave: the reading is the one of the default modes, and the host gets its control word,
// status flags, condition codes and MXCSR back as they were. Under 24-bit precision 12345065
// ticks at 10 MHz would read 1.234506; a frequency of 0 under unmasked exceptions would trap.
TEST_F(Hookwatch, MeasuringCallbackLeavesTheHostFpuStateAsFound)
{
    ASSERT_EQ(1, chain({&blur}));
    fpu_neutral::WindowCalls window_calls(refhost::module(hw));
    switch_on();
    const FuncProc measuring = refhost::record(0)->func_proc;
    ASSERT_NE(probe_proc, measuring);
    const ReadingCase cases[] = {
        {"7th digit needs 53 bits", "Blur", 0, 12345065, 10000000, "1.234507E+000"},
        {"example", "Blur", T0, T1, F, "1.234568E-003"},
        {"no frequency", "Blur", 0, 10, 0, "INF"},
        {"no frequency, backwards", "Blur", 10, 0, 0, "-INF"},
        {"no frequency, zero ticks", "Blur", 0, 0, 0, "NAN"},
    };
    refhost::script_counter(true);
    for (int h = 0; h < kHostStateCount; ++h) {
        const HostFpu& host = kHostStates[h];
        for (const ReadingCase& c : cases) {
            refhost::counter_queue(c.t0);
            refhost::counter_queue(c.t1);
            refhost::frequency_set(c.frequency);
            poison_status();
            int result = -1;
            const FpuSpan span = fpu_around(host.state, [&] {
                result = measuring(refhost::record(0), refhost::proc_record());
            });
            EXPECT_EQ("", fpu_changed(span)) << host.name << ", " << c.label;
            EXPECT_EQ(1, result) << host.name << ", " << c.label;
            EXPECT_EQ("Blur" + COLON + c.seconds + "(sec)", status()) << host.name << ", " << c.label;
        }
    }
}

// --- unload while hooked -------------------------------------------------------------------------

struct UnloadCase {
    const char* label;
    bool replaced;  // another party took the word before the unload
};

// The module is pinned once it has hooked: the host's unload leaves it mapped and the record as
// it stands, since anyone may still hold the measuring callback.
TEST_F(Hookwatch, UnloadWhileHookedKeepsTheModuleMapped)
{
    const UnloadCase cases[] = {{"still hooked", false}, {"replaced meanwhile", true}};
    for (const UnloadCase& c : cases) {
        ASSERT_TRUE(refhost::start()) << c.label;
        ASSERT_TRUE(refhost::install_built("hookwatch.auf", "hookwatch.auf")) << c.label;
        ASSERT_EQ(1, chain({&blur})) << c.label;
        switch_on();
        measured_pass(T0, T1, F);
        ASSERT_EQ(BLUR_READING, status()) << c.label;
        if (c.replaced) refhost::record(0)->func_proc = other_proc;

        FuncProc before = refhost::record(0)->func_proc;
        std::string path = refhost::plugin_folder() + "\\hookwatch.auf";
        HMODULE loaded = refhost::module(hw);
        ASSERT_TRUE(refhost::unload(hw)) << c.label;
        // Pinned, not counted: freed more often than it was loaded, it stays all the same.
        for (int extra = 0; extra < 4; ++extra) FreeLibrary(loaded);
        HMODULE still;
        ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(),
                                       &still))
            << c.label;
        ASSERT_EQ(before, refhost::record(0)->func_proc) << c.label;
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;

        // Still hooked, the pass goes through the measuring callback: two counter reads.
        std::vector<int> results;
        refhost::log_clear();
        refhost::run_pass(&results);
        EXPECT_EQ((std::vector<int>{1}), results) << c.label;
        int reads = 0;
        int64_t ran = -1;
        for (const refhost::LogEntry& e : refhost::log()) {
            reads += e.kind == refhost::LOG_COUNTER;
            if (e.kind == refhost::LOG_MARK) ran = e.value;
        }
        EXPECT_EQ(c.replaced ? 0 : 2, reads) << c.label << "\n" << refhost::log_text();
        EXPECT_EQ(c.replaced ? 999 : 100, ran) << c.label;
    }
}

}  // namespace
