// hookwatch.auf and chainlap.auf in hosts and among plug-ins that do what the filter interface
// allows but our usual host never does: another party chaining over the hook, a second hookwatch
// copy, unloads while a measured call is on the stack, records reused for the next filter or
// duplicated, a record copy handed to func_proc, another file loaded at the same base, thunk
// callbacks, host actions while the warning box is up, and passes on threads of their own.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"
#include "tests/cases/plugin_texts.h"
#include "tests/win32/test_filter.h"

namespace {

const int STATUS_ID = 2234;
const std::string COLON = plugin_texts::kColon;
const std::string HAS_PROC = plugin_texts::kHasProc;

// Every call of probe_proc adds 1 here, and the record it got goes to g_probe_record.
int g_probe_calls;
FilterRecord* g_probe_record;

int HOST_CDECL probe_proc(FilterRecord* filter, ProcRecord*)
{
    InterlockedIncrement((volatile LONG*)&g_probe_calls);
    g_probe_record = filter;
    return 1;
}

int g_other_calls;

int HOST_CDECL other_proc(FilterRecord*, ProcRecord*)
{
    ++g_other_calls;
    return 1;
}

FilterRecord probe(const char* name, FuncProc proc = probe_proc)
{
    return test_filter(name, proc);
}

FilterRecord blur = probe("Blur");
FilterRecord sharpen = probe("Sharpen");
FilterRecord other = probe("Other", other_proc);

// Whether plug-in folder\file is mapped in the process now.
bool mapped(const std::string& path)
{
    HMODULE m;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &m) != 0;
}

std::string in_folder(const char* file) { return refhost::plugin_folder() + "\\" + file; }

// One pass; the number of probe calls it made.
int probe_calls_in_pass()
{
    int before = g_probe_calls;
    refhost::run_pass();
    return g_probe_calls - before;
}

void switch_on_over(int hookwatch, int target)
{
    refhost::set_track(hookwatch, 0, target);
    refhost::set_enabled(hookwatch, true);
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fresh()); }
    void TearDown() override { refhost::shutdown(); }

    bool fresh(const refhost::HostOptions& options = refhost::HostOptions())
    {
        return refhost::start(options) && refhost::install_built("hookwatch.auf", "hookwatch.auf") &&
               refhost::install_built("hookwatch.auf", "hookwatch2.auf") &&
               refhost::install_built("fail.auf", "fail.auf");
    }
    static void hook(int hookwatch, int target) { switch_on_over(hookwatch, target); }
    static void unhook(int hookwatch) { refhost::set_enabled(hookwatch, false); }
};

// --- another party chains over the hook -----------------------------------------------------------

FuncProc g_party_saved;

// Another plug-in's hook: saves the word and calls what it saved.
int HOST_CDECL party_proc(FilterRecord* filter, ProcRecord* proc)
{
    return g_party_saved(filter, proc);
}

TEST_F(Hostile, PartyChainedOverTheHookOutlivesHookwatchsUnload)
{
    struct Case {
        const char* label;
        bool put_back;  // the party restores what it saved, after the unload
    } cases[] = {{"party still chained", false}, {"party put back what it saved", true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh()) << c.label;
        ASSERT_EQ(0, refhost::add_builtin(&blur));
        int hw = refhost::load("hookwatch.auf");
        hook(hw, 0);
        g_party_saved = refhost::record(0)->func_proc;
        refhost::record(0)->func_proc = party_proc;
        ASSERT_TRUE(refhost::unload(hw)) << c.label;
        EXPECT_TRUE(mapped(in_folder("hookwatch.auf"))) << c.label << ": unmapped under the party";
        if (c.put_back) refhost::record(0)->func_proc = g_party_saved;
        EXPECT_EQ(1, probe_calls_in_pass()) << c.label;

        // Loaded again from the same file, it is the same module, still hooked: it can let go.
        // The party's word stays, and its call goes on through the entry, untimed.
        hw = refhost::load("hookwatch.auf");
        unhook(hw);
        EXPECT_EQ(c.put_back ? 0u : 1u, refhost::message_boxes().size()) << c.label;
        EXPECT_EQ(c.put_back ? (FuncProc)probe_proc : (FuncProc)party_proc,
                  refhost::record(0)->func_proc)
            << c.label;
        EXPECT_EQ(1, probe_calls_in_pass()) << c.label;
        ASSERT_TRUE(refhost::unload(hw)) << c.label;
        // Pinned since its first hook: nobody's copy of the measuring callback can lead nowhere.
        EXPECT_TRUE(mapped(in_folder("hookwatch.auf"))) << c.label;
    }
}

// A clean hook and remove after a party took a copy of the entry must not let the module go:
// the party still holds the copy and calls it, and through it its filter.
TEST_F(Hostile, ModuleStaysMappedAfterACleanRemoveOnceAPartyHoldsItsCallback)
{
    ASSERT_EQ(0, refhost::add_builtin(&blur));
    ASSERT_EQ(1, refhost::add_builtin(&sharpen));
    int hw = refhost::load("hookwatch.auf");
    hook(hw, 0);
    g_party_saved = refhost::record(0)->func_proc;  // the entry
    refhost::record(0)->func_proc = party_proc;
    unhook(hw);  // the warning; the party's word stays
    EXPECT_EQ(1u, refhost::message_boxes().size());
    EXPECT_EQ((FuncProc)party_proc, refhost::record(0)->func_proc);

    hook(hw, 1);  // a clean hook and remove elsewhere
    unhook(hw);
    EXPECT_EQ(1u, refhost::message_boxes().size());
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(1)->func_proc);
    ASSERT_TRUE(refhost::unload(hw));
    ASSERT_TRUE(mapped(in_folder("hookwatch.auf"))) << "the party would call into freed code";
    EXPECT_EQ(2, probe_calls_in_pass()) << "blur through the party and the entry, and sharpen";
}

// --- two hookwatch copies on one filter ------------------------------------------------------------

TEST_F(Hostile, TwoCopiesOnOneFilterInBothOrders)
{
    // Steps: 'U' unloads, 'O' switches off, the copy is 'b' (hooked first) or 't' (on top);
    // 'P' runs a pass. Each case gives the probe calls of its passes and the warnings.
    struct Case {
        const char* steps;
        std::vector<int> probe_calls;
        size_t warnings;
    } cases[] = {
        {"UbP OtP", {1, 1}, 0},     // the top copy hands the bottom's callback back: still timed
        {"UtP ObP", {1, 1}, 1},     // the bottom finds the top's callback gone: warns, restores
        {"ObUbP OtP", {1, 1}, 1},   // the bottom finds the top's entry: warns, leaves it; the top
                                    // puts back the bottom's entry, which calls the filter
        {"OtObP UtUbP", {1, 1}, 0}, // switched off in order, unloaded: nothing left behind
    };
    const char* orders[][2] = {{"hookwatch.auf", "hookwatch2.auf"},
                               {"hookwatch2.auf", "hookwatch.auf"}};
    for (const auto& order : orders) {
        for (const Case& c : cases) {
            std::string label = std::string(order[0]) + " under " + order[1] + ": " + c.steps;
            ASSERT_TRUE(fresh()) << label;
            ASSERT_EQ(0, refhost::add_builtin(&blur));
            FilterRecord* bottom_record = refhost::record(refhost::load(order[0]));
            FilterRecord* top_record = refhost::record(refhost::load(order[1]));
            auto index = [](FilterRecord* r) {
                for (int i = 0; i < refhost::count(); ++i)
                    if (refhost::record(i) == r) return i;
                return -1;
            };
            hook(index(bottom_record), 0);
            hook(index(top_record), 0);
            std::vector<int> calls;
            for (const char* s = c.steps; *s; ++s) {
                if (*s == 'P') calls.push_back(probe_calls_in_pass());
                if (*s != 'U' && *s != 'O') continue;
                int i = index(*++s == 'b' ? bottom_record : top_record);
                ASSERT_GE(i, 0) << label;
                if (s[-1] == 'U')
                    ASSERT_TRUE(refhost::unload(i)) << label;
                else
                    unhook(i);
            }
            EXPECT_EQ(c.probe_calls, calls) << label;
            EXPECT_EQ(c.warnings, refhost::message_boxes().size()) << label;
            // Both hooked once, so both stay mapped, even switched off and unloaded in order.
            EXPECT_TRUE(mapped(in_folder(order[0]))) << label;
            EXPECT_TRUE(mapped(in_folder(order[1]))) << label;
        }
    }
}

// --- unload while the measuring callback is on the stack -------------------------------------------

int g_unloading_hookwatch = -1;
bool g_switch_off_first;

// A target whose callback makes the host let hookwatch go, once.
int HOST_CDECL unloading_proc(FilterRecord*, ProcRecord*)
{
    int hw = g_unloading_hookwatch;
    g_unloading_hookwatch = -1;
    if (hw >= 0) {
        if (g_switch_off_first) refhost::set_enabled(hw, false);
        refhost::unload(hw);
    }
    return 7;
}

TEST_F(Hostile, UnloadInsideTheMeasuredCallReturnsIntoMappedCode)
{
    static FilterRecord unloading = probe("Unloading", unloading_proc);
    struct Case {
        const char* label;
        bool switch_off_first;
    } cases[] = {{"unloaded", false}, {"switched off, then unloaded", true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh()) << c.label;
        ASSERT_EQ(0, refhost::add_builtin(&unloading));
        int hw = refhost::load("hookwatch.auf");
        hook(hw, 0);
        g_unloading_hookwatch = hw;
        g_switch_off_first = c.switch_off_first;
        std::vector<int> results;
        refhost::run_pass(&results);
        EXPECT_EQ(7, results[0]) << c.label;
        EXPECT_EQ(1, refhost::count()) << c.label;
        EXPECT_TRUE(mapped(in_folder("hookwatch.auf"))) << c.label;
        refhost::run_pass(&results);
        EXPECT_EQ((std::vector<int>{7}), results) << c.label;
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
    }
}

// --- records reused for the next filter -------------------------------------------------------------

TEST_F(Hostile, ReusedRecordNeverGetsTheDepartedFiltersCallback)
{
    struct Case {
        const char* label;
        bool unload;  // the hooked filter's module goes too
    } cases[] = {{"hooked filter taken out", false}, {"hooked module unloaded", true}};
    for (const Case& c : cases) {
        refhost::HostOptions options;
        options.reuse_records = true;
        ASSERT_TRUE(fresh(options)) << c.label;
        ASSERT_EQ(0, refhost::load("fail.auf")) << c.label;
        ASSERT_EQ(1, refhost::add_builtin(&other));
        int hw = refhost::load("hookwatch.auf");
        hook(hw, 0);
        FilterRecord* hooked = refhost::record(0);
        ASSERT_TRUE(c.unload ? refhost::unload(0) : refhost::remove(0)) << c.label;
        ASSERT_EQ(hooked, refhost::record(0)) << c.label << ": the next filter took the record";
        unhook(1);
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
        EXPECT_EQ((FuncProc)other_proc, refhost::record(0)->func_proc) << c.label;
        int before = g_other_calls;
        EXPECT_EQ(0, probe_calls_in_pass()) << c.label;
        EXPECT_EQ(before + 1, g_other_calls) << c.label;
    }
}

// The hooked record, entry and all, moves down a place in a reusing host, or the target renames
// itself (the display-name word is the plug-in's). Renamed in place, it gets its callback back;
// moved, it runs it through the entry, and the record now at the hooked index is left alone.
TEST_F(Hostile, HookedRecordMovedOrRenamedRunsItsOwnCallback)
{
    struct Case {
        const char* label;
        bool moved, count_fails, renamed;
    } cases[] = {
        {"moved down", true, false, false},
        {"moved down, query_system_info fails", true, true, false},
        {"renamed", false, false, true},
        {"renamed, then moved down", true, false, true},
    };
    for (const Case& c : cases) {
        refhost::HostOptions options;
        options.reuse_records = c.moved;
        ASSERT_TRUE(fresh(options)) << c.label;
        ASSERT_EQ(0, refhost::add_builtin(&other));
        ASSERT_EQ(1, refhost::add_builtin(&blur));
        int hw = refhost::load("hookwatch.auf");
        hook(hw, 1);
        if (c.renamed) refhost::record(1)->display_name = "Blur, renamed";
        if (c.moved) {
            ASSERT_TRUE(refhost::remove(0)) << c.label;  // hookwatch's record at the hooked place
            hw = 1;
        }
        refhost::set_system_info_fails(c.count_fails);
        FuncProc entry = refhost::record(c.moved ? 0 : 1)->func_proc;
        unhook(hw);
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
        EXPECT_EQ(c.moved ? entry : (FuncProc)probe_proc, refhost::record(c.moved ? 0 : 1)->func_proc)
            << c.label;
        EXPECT_EQ(nullptr, refhost::record(hw)->func_proc) << c.label << ": hookwatch got a callback";
        EXPECT_EQ(1, probe_calls_in_pass()) << c.label;
    }
}

// A host that restores an undo snapshot of the hooked filter gives it a new record at the same
// index, its word replaced meanwhile by a party: another record, so nothing is written and
// nothing warned, and the party's callback runs.
TEST_F(Hostile, ReplacedTargetInANewRecordAtTheHookedIndexIsLeftAlone)
{
    int hw = refhost::load("hookwatch.auf");
    ASSERT_EQ(1, refhost::add_builtin(&other));
    ASSERT_EQ(2, refhost::add_builtin(&blur));
    hook(hw, 2);
    refhost::record(2)->func_proc = other_proc;  // another party, not chaining
    int snapshot = refhost::duplicate(2);
    ASSERT_EQ(3, snapshot);
    ASSERT_TRUE(refhost::remove(2));  // the snapshot moves into the hooked index
    unhook(hw);
    EXPECT_TRUE(refhost::message_boxes().empty());
    EXPECT_EQ((FuncProc)other_proc, refhost::record(2)->func_proc);
    EXPECT_EQ((FuncProc)other_proc, refhost::record(1)->func_proc);
    int before = g_other_calls;
    EXPECT_EQ(0, probe_calls_in_pass());
    EXPECT_EQ(before + 2, g_other_calls);
}

TEST_F(Hostile, RecordCopyGoesToTheTargetAndRemoveStillRestores)
{
    refhost::HostOptions options;
    options.pass_record_copy = true;
    ASSERT_TRUE(fresh(options));
    ASSERT_EQ(0, refhost::add_builtin(&blur));
    int hw = refhost::load("hookwatch.auf");
    hook(hw, 0);
    g_probe_record = nullptr;
    EXPECT_EQ(1, probe_calls_in_pass());
    EXPECT_NE(nullptr, g_probe_record);
    EXPECT_NE(refhost::record(0), g_probe_record);
    double seconds;
    EXPECT_TRUE(refhost::seconds_in_text(refhost::child_text(hw, STATUS_ID), COLON.c_str(),
                                         "(sec)", &seconds))
        << refhost::hex(refhost::child_text(hw, STATUS_ID));
    unhook(hw);
    EXPECT_TRUE(refhost::message_boxes().empty());
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc);
}

// A saved callback whose module has gone is never written back: the next call would crash.
TEST_F(Hostile, SavedCallbackOfAnUnloadedModuleIsNotRestored)
{
    ASSERT_TRUE(refhost::install_built("fail.auf", "party.auf"));
    HMODULE party = LoadLibraryA(in_folder("party.auf").c_str());
    ASSERT_NE(nullptr, party);
    auto get = (GetFilterTableFn)(void*)GetProcAddress(party, "GetFilterTable");
    ASSERT_EQ(0, refhost::add_builtin(&blur));
    int hw = refhost::load("hookwatch.auf");
    refhost::record(0)->func_proc = get()->func_proc;
    hook(hw, 0);
    // The party leaves without taking its callback back; hookwatch is switched off before the
    // next pass.
    FreeLibrary(party);
    ASSERT_FALSE(mapped(in_folder("party.auf")));
    unhook(hw);
    std::vector<int> results;
    refhost::run_pass(&results);
    EXPECT_EQ(0, results[0]) << "the entry with nothing to call fails the call";
    EXPECT_TRUE(refhost::message_boxes().empty());
}

// --- the hooked filter, known by what it is ---------------------------------------------------------

// Which of the callbacks below ran, for the record of which filter: "A0 B1 ".
std::string g_ab_calls;

int record_index(const FilterRecord* record)
{
    for (int i = 0; i < refhost::count(); ++i)
        if (refhost::record(i) == record) return i;
    return -1;
}

int HOST_CDECL a_proc(FilterRecord* filter, ProcRecord*)
{
    g_ab_calls += "A" + std::to_string(record_index(filter)) + " ";
    return 1;
}

int HOST_CDECL b_proc(FilterRecord* filter, ProcRecord*)
{
    g_ab_calls += "B" + std::to_string(record_index(filter)) + " ";
    return 1;
}

FilterRecord filter_a = probe("A", a_proc);
FilterRecord filter_b = probe("B", b_proc);

std::string ab_pass()
{
    g_ab_calls.clear();
    refhost::run_pass();
    return g_ab_calls;
}

// chainlap.auf, hooked, leaves; chainlap2.auf, the same image, is loaded into its record at the
// same base, so its module and display-name words match the ones at install: only the file
// tells them apart, and the lap point keeps its own callback.
TEST_F(Hostile, AnotherFileAtTheSameBaseIsAnotherFilter)
{
    refhost::HostOptions options;
    options.reuse_records = true;
    ASSERT_TRUE(fresh(options));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
    int hw = refhost::load("hookwatch.auf");
    ASSERT_EQ(1, refhost::load("chainlap.auf"));
    hook(hw, 1);
    FilterRecord* hooked = refhost::record(1);
    HMODULE base = refhost::module(1);
    const char* name = hooked->display_name;
    ASSERT_TRUE(refhost::unload(1));
    ASSERT_EQ(1, refhost::load("chainlap2.auf"));
    ASSERT_EQ(hooked, refhost::record(1));
    ASSERT_EQ(base, refhost::module(1)) << "the lap point was not loaded at the same base";
    ASSERT_EQ(name, refhost::record(1)->display_name);
    FuncProc lap = refhost::record(1)->func_proc;

    unhook(hw);
    EXPECT_TRUE(refhost::message_boxes().empty());
    EXPECT_EQ(lap, refhost::record(1)->func_proc) << "the lap point got the start callback";
    ASSERT_EQ(2, refhost::load("chainlap.auf"));  // a start point again, for the lap to read
    refhost::run_pass();
    EXPECT_NE(std::string::npos, refhost::title(1).find(" sec:")) << refhost::hex(refhost::title(1));
}

// The hooked filter's file leaves, another copy of the same build is loaded at the same base into
// its record, and a party puts its word there: the warning is for the hooked filter only, so the
// module files' whole wide paths are compared. Names of one length that differ at their end (in
// the path's second half), and names one of which is the other with more after it, are other
// files; the same file again is the hooked filter, and the party's word there is warned about.
TEST_F(Hostile, OnlyTheHookedFilesOwnPathAtTheSameBaseWarns)
{
    struct Case {
        const char* hooked;
        const char* then;
        size_t warnings;
    } cases[] = {
        {"spin-one-a.auf", "spin-one-b.auf", 0},  // one length, the last letter differs
        {"spin-one.auf", "spin-one.auf.auf", 0},  // a longer name that starts with the hooked one
        {"spin-one.auf.auf", "spin-one.auf", 0},  // a shorter one
        {"spin-one.auf", "spin-one.auf", 1},      // the same file again
    };
    refhost::HostOptions options;
    options.reuse_records = true;
    for (const Case& c : cases) {
        std::string label = std::string(c.hooked) + " then " + c.then;
        ASSERT_TRUE(fresh(options)) << label;
        ASSERT_TRUE(refhost::install_built("spin.auf", c.hooked)) << label;
        ASSERT_TRUE(refhost::install_built("spin.auf", c.then)) << label;
        int hw = refhost::load("hookwatch.auf");
        ASSERT_EQ(1, refhost::load(c.hooked)) << label;
        hook(hw, 1);
        FilterRecord* hooked = refhost::record(1);
        HMODULE base = refhost::module(1);
        ASSERT_TRUE(refhost::unload(1)) << label;
        ASSERT_EQ(1, refhost::load(c.then)) << label;
        ASSERT_EQ(hooked, refhost::record(1)) << label;
        ASSERT_EQ(base, refhost::module(1)) << label << ": not loaded at the same base";
        refhost::record(1)->func_proc = other_proc;  // a party's word

        unhook(hw);
        EXPECT_EQ(c.warnings, refhost::message_boxes().size()) << label;
        EXPECT_EQ((FuncProc)other_proc, refhost::record(1)->func_proc) << label << ": the party's word went";
    }
}

// A host's duplicate of the hooked record and a copy kept aside (an undo snapshot) hold the entry
// too: after the remove and the unload they call mapped code that calls the hooked filter.
TEST_F(Hostile, CopiesOfTheHookedRecordRunItsCallbackThroughTheEntry)
{
    ASSERT_EQ(0, refhost::add_builtin(&blur));
    int hw = refhost::load("hookwatch.auf");
    hook(hw, 0);
    FuncProc entry = refhost::record(0)->func_proc;
    ASSERT_EQ(2, refhost::duplicate(0));
    FilterRecord snapshot = *refhost::record(0);
    unhook(hw);
    EXPECT_TRUE(refhost::message_boxes().empty());
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc);
    EXPECT_EQ(entry, refhost::record(2)->func_proc) << "the duplicate was written";
    ASSERT_TRUE(refhost::unload(hw));
    ASSERT_TRUE(mapped(in_folder("hookwatch.auf"))) << "the snapshot would call freed code";
    EXPECT_EQ(entry, snapshot.func_proc);
    g_probe_record = nullptr;
    EXPECT_EQ(1, snapshot.func_proc(&snapshot, refhost::proc_record()));
    EXPECT_EQ(&snapshot, g_probe_record);
    EXPECT_EQ(2, probe_calls_in_pass());
}

// --- every filter runs its own callback -------------------------------------------------------------

// Hosts and parties the filter interface allows, in which a switch-off that decided by rules
// (addresses, indices, names, files, executable memory) which records were whose wrote the wrong
// word or none. Each scenario runs on the chain A, B, then what it loads, and leaves hookwatch
// switched off; then every filter must run its own callback, once, for its own record.
struct OwnCallbackCase {
    const char* label;
    bool reuse_records, execution_protection;
    void (*scenario)();
    const char* pass;  // ab_pass() afterwards
    size_t warnings;
};

int load_hookwatch(const char* file = "hookwatch.auf") { return refhost::load(file); }

void stub_without_execute_right()
{
    FuncProc stub = refhost::make_thunk(a_proc);
    DWORD old;
    VirtualProtect((void*)stub, 1, PAGE_READWRITE, &old);
    refhost::record(0)->func_proc = stub;
    int hw = load_hookwatch();
    switch_on_over(hw, 0);
    refhost::set_enabled(hw, false);
}

void deleted_undone_then_another_timed()
{
    int hw = load_hookwatch();
    switch_on_over(hw, 0);
    refhost::remove(0);  // A's record is kept for undo; B moves onto the hooked index
    refhost::set_enabled(hw - 1, false);
    refhost::undo_remove();
    switch_on_over(hw, 1);  // B
    refhost::set_enabled(hw, false);
}

void renamed_and_chained_over()
{
    int hw = load_hookwatch();
    switch_on_over(hw, 0);
    refhost::record(0)->display_name = "A, renamed";
    g_party_saved = refhost::record(0)->func_proc;
    refhost::record(0)->func_proc = party_proc;
    refhost::set_enabled(hw, false);
}

void empty_slot_and_no_filter_count()
{
    int hw = load_hookwatch();
    switch_on_over(hw, 1);  // B
    refhost::set_empty_slot(0);
    refhost::set_system_info_fails(true);
    refhost::set_enabled(hw, false);
    refhost::set_empty_slot(-1);
}

// Two builds of one file whose names read the same in code page 1252 ("?.auf"), the second
// loaded into the first's record at the same base after the first left.
void unspellable_file_replaced_at_the_same_base()
{
    refhost::install_built_wide("spin.auf", L"\x30a2.auf");
    refhost::install_built_wide("spin.auf", L"\x30a4.auf");
    int hw = load_hookwatch();
    int first = refhost::load_wide(L"\x30a2.auf");
    HMODULE base = refhost::module(first);
    switch_on_over(hw, first);
    refhost::unload(first);
    int second = refhost::load_wide(L"\x30a4.auf");
    if (refhost::module(second) != base) ADD_FAILURE() << "not loaded at the same base";
    FuncProc own = refhost::record(second)->func_proc;
    refhost::set_enabled(hw, false);
    if (refhost::record(second)->func_proc != own) ADD_FAILURE() << "the second build's word";
}

void two_copies_off_in_the_order_they_came_on()
{
    int bottom = load_hookwatch();
    int top = load_hookwatch("hookwatch2.auf");
    switch_on_over(bottom, 0);
    switch_on_over(top, 0);
    refhost::set_enabled(bottom, false);
    refhost::set_enabled(top, false);
}

TEST_F(Hostile, EveryFilterRunsItsOwnCallbackAfterTheSwitchOff)
{
    const OwnCallbackCase cases[] = {
        {"a callback stub without execute right, in a host without execution protection", false,
         false, stub_without_execute_right, "A0 B1 ", 0},
        {"the hooked filter deleted, switched off, the delete undone, B timed", false, true,
         deleted_undone_then_another_timed, "A0 B1 ", 0},
        {"the hooked filter renamed itself, a party chained over it", false, true,
         renamed_and_chained_over, "A0 B1 ", 1},
        {"an empty slot before the target, no filter count", false, true,
         empty_slot_and_no_filter_count, "A0 B1 ", 0},
        {"a file ANSI cannot spell, replaced by another at the same base", true, true,
         unspellable_file_replaced_at_the_same_base, "A0 B1 ", 0},
        {"two copies switched off in the order they came on", false, true,
         two_copies_off_in_the_order_they_came_on, "A0 B1 ", 1},
    };
    for (const OwnCallbackCase& c : cases) {
        refhost::HostOptions options;
        options.reuse_records = c.reuse_records;
        options.execution_protection = c.execution_protection;
        ASSERT_TRUE(fresh(options)) << c.label;
        ASSERT_EQ(0, refhost::add_builtin(&filter_a)) << c.label;
        ASSERT_EQ(1, refhost::add_builtin(&filter_b)) << c.label;
        c.scenario();
        EXPECT_EQ(c.warnings, refhost::message_boxes().size()) << c.label;
        EXPECT_EQ(c.pass, ab_pass()) << c.label;
        EXPECT_EQ(c.pass, ab_pass()) << c.label << ", a second pass";
    }
}

// --- the warning box comes last ------------------------------------------------------------------------

// The box has no owner, so the host goes on handling messages while it is up: they find no hook
// in place, and after the box nothing is written, so every filter runs its own callback.
TEST_F(Hostile, MessagesWhileTheWarningIsUpLeaveEveryFilterItsOwnCallback)
{
    ASSERT_EQ(0, refhost::add_builtin(&filter_a));
    ASSERT_EQ(1, refhost::add_builtin(&filter_b));
    int hw = refhost::load("hookwatch.auf");
    hook(hw, 0);
    g_party_saved = refhost::record(0)->func_proc;
    refhost::record(0)->func_proc = party_proc;  // a party chains over A's hook
    refhost::on_next_message_box([hw] {
        refhost::set_enabled(hw, true);  // hooks A again, now that it has its own callback
        refhost::set_enabled(hw, false);
        refhost::set_track(hw, 0, 1);
        refhost::set_enabled(hw, true);  // hooks B
    });
    unhook(hw);
    EXPECT_EQ(1u, refhost::message_boxes().size());
    EXPECT_EQ((FuncProc)party_proc, refhost::record(0)->func_proc) << "the party's word went";
    EXPECT_NE((FuncProc)b_proc, refhost::record(1)->func_proc) << "B is not timed";
    EXPECT_EQ("A0 B1 ", ab_pass());
    unhook(hw);
    EXPECT_EQ(1u, refhost::message_boxes().size());
    EXPECT_EQ((FuncProc)party_proc, refhost::record(0)->func_proc);
    EXPECT_EQ((FuncProc)b_proc, refhost::record(1)->func_proc);
    EXPECT_EQ("A0 B1 ", ab_pass());
}

// The user deletes the filter the box names while it is up, and a new filter gets its record:
// closing the box writes nothing into it.
TEST_F(Hostile, HookedFilterDeletedWhileTheWarningIsUpLeavesItsRecordToTheNext)
{
    refhost::HostOptions options;
    options.reuse_records = true;
    ASSERT_TRUE(fresh(options));
    int hw = refhost::load("hookwatch.auf");
    ASSERT_EQ(1, refhost::add_builtin(&filter_a));
    hook(hw, 1);
    FilterRecord* a_record = refhost::record(1);
    a_record->func_proc = other_proc;  // a party replaces the hooked word
    refhost::on_next_message_box([] {
        refhost::remove(1);
        refhost::add_builtin(&filter_b);
    });
    unhook(hw);
    EXPECT_EQ(1u, refhost::message_boxes().size());
    ASSERT_EQ(a_record, refhost::record(1)) << "B did not get A's record";
    EXPECT_EQ((FuncProc)b_proc, refhost::record(1)->func_proc);
    EXPECT_EQ("B1 ", ab_pass());
}

// --- what may be written back -----------------------------------------------------------------------

// A saved callback outside any module image (a thunk in allocated memory) is written back while
// its memory is there to run, executable or not (this host runs without execution protection);
// freed, decommitted, no-access or a guard page, it is left out and the word keeps the entry,
// which returns 0 without calling it.
TEST_F(Hostile, SavedThunkIsWrittenBackWhileItsMemoryIsThere)
{
    // Given to the thunk's page before the switch-off, besides a protection: freed, or
    // decommitted (its address space still reserved; wine then reports protection 0).
    const DWORD kFreed = 0, kDecommitted = ~0u;
    struct Case {
        const char* label;
        DWORD protect;
        bool restored;
    } cases[] = {
        {"live thunk", PAGE_EXECUTE_READ, true},
        {"thunk made read-write", PAGE_READWRITE, true},
        {"thunk freed", kFreed, false},
        {"thunk decommitted", kDecommitted, false},
        {"thunk made no-access", PAGE_NOACCESS, false},
        {"thunk made a guard page", PAGE_EXECUTE_READ | PAGE_GUARD, false},
    };
    refhost::HostOptions options;
    options.execution_protection = false;
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh(options)) << c.label;
        ASSERT_EQ(0, refhost::add_builtin(&blur));
        int hw = refhost::load("hookwatch.auf");
        FuncProc thunk = refhost::make_thunk(probe_proc);
        ASSERT_NE(nullptr, thunk) << c.label;
        refhost::record(0)->func_proc = thunk;
        hook(hw, 0);
        ASSERT_NE(thunk, refhost::record(0)->func_proc) << c.label;
        EXPECT_EQ(1, probe_calls_in_pass()) << c.label << ": not timed through the thunk";
        DWORD old;
        if (c.protect == kFreed) {
            refhost::free_thunk(thunk);
        } else if (c.protect == kDecommitted) {
            ASSERT_TRUE(VirtualFree((void*)thunk, 1, MEM_DECOMMIT)) << c.label;
            MEMORY_BASIC_INFORMATION info;
            ASSERT_TRUE(VirtualQuery((void*)thunk, &info, sizeof info)) << c.label;
            ASSERT_EQ((DWORD)MEM_RESERVE, info.State) << c.label;
        } else {
            ASSERT_TRUE(VirtualProtect((void*)thunk, 1, c.protect, &old)) << c.label;
        }
        unhook(hw);
        EXPECT_TRUE(refhost::message_boxes().empty()) << c.label;
        if (!c.restored) {
            EXPECT_NE(thunk, refhost::record(0)->func_proc) << c.label;
            std::vector<int> results;
            int before = g_probe_calls;
            refhost::run_pass(&results);
            EXPECT_EQ(0, results[0]) << c.label;
            EXPECT_EQ(before, g_probe_calls) << c.label << ": the entry called the thunk";
            if (c.protect != kFreed) refhost::free_thunk(thunk);
            continue;
        }
        EXPECT_EQ(thunk, refhost::record(0)->func_proc) << c.label;
        EXPECT_EQ(1, probe_calls_in_pass()) << c.label;
        hook(hw, 0);
        EXPECT_NE(thunk, refhost::record(0)->func_proc) << c.label << ": not hooked again";
        unhook(hw);
        EXPECT_EQ(thunk, refhost::record(0)->func_proc) << c.label;
        refhost::free_thunk(thunk);
        refhost::record(0)->func_proc = probe_proc;
    }
}

// --- passes on threads of their own -------------------------------------------------------------------

// "d.dddddE[+-]ddd" with `decimals` digits after the point.
bool scientific(const std::string& s, size_t decimals)
{
    if (s.size() != decimals + 7) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = i == 1                  ? c == '.'
                  : i == decimals + 2     ? c == 'E'
                  : i == decimals + 3     ? c == '+' || c == '-'
                                          : isdigit((unsigned char)c) != 0;
        if (!ok) return false;
    }
    return true;
}

bool well_formed_status(const std::string& text)
{
    for (const char* name : {"Blur", "Sharpen"}) {
        std::string head = name + COLON;
        if (text == head + HAS_PROC) return true;
        if (text.compare(0, head.size(), head) == 0 && text.size() > head.size() + 5 &&
            text.compare(text.size() - 5, 5, "(sec)") == 0 &&
            scientific(text.substr(head.size(), text.size() - head.size() - 5), 6))
            return name == std::string("Blur");
    }
    return false;
}

// Messages switch hookwatch on and off and move its track while two threads run passes; every
// text the box is given must be a whole status line or a whole reading.
// Waits until `count` texts are captured, pumping the window thread's messages meanwhile (a
// reading's text waits for them); gives up only when none came for kStallMs.
const DWORD kStallMs = 10000;
void wait_for_texts(size_t count)
{
    size_t seen = refhost::captured_text_count();
    DWORD progress = GetTickCount();
    while (seen < count && GetTickCount() - progress < kStallMs) {
        refhost::pump_messages();
        Sleep(1);
        size_t now = refhost::captured_text_count();
        if (now != seen) progress = GetTickCount();
        seen = now;
    }
}

TEST_F(Hostile, ThreadedPassesNeverGarbleTheTextBox)
{
    ASSERT_EQ(0, refhost::add_builtin(&blur));
    ASSERT_EQ(1, refhost::add_builtin(&sharpen));
    int hw = refhost::load("hookwatch.auf");
    // Hidden, the text box takes each text without a repaint; shown, every text queues a paint,
    // and with two threads setting texts the host's pump can spend minutes between messages.
    ShowWindow(refhost::record(hw)->filter_window, SW_HIDE);
    refhost::capture_texts(true);
    ASSERT_TRUE(refhost::start_pass_threads(2));
    for (int round = 0; round < 40; ++round) {
        hook(hw, 0);
        // A loaded machine may run no pass in a round: the first one waits for a reading.
        if (round == 0) wait_for_texts(refhost::captured_text_count() + 1);
        refhost::set_track(hw, 0, 1);
        unhook(hw);
        refhost::set_track(hw, 0, 0);
        refhost::set_track(hw, 0, 1);
    }
    long passes = refhost::stop_pass_threads();
    unhook(hw);
    std::vector<refhost::TextCall> texts = refhost::captured_texts();
    size_t readings = 0, bad = 0;
    for (const refhost::TextCall& t : texts) {
        if (well_formed_status(t.text)) {
            readings += t.text.find("(sec)") != std::string::npos;
            continue;
        }
        if (++bad <= 5) ADD_FAILURE() << "malformed text " << refhost::hex(t.text);
    }
    EXPECT_EQ(0u, bad) << "of " << texts.size();
    EXPECT_GT(readings, 0u) << passes << " passes timed nothing";
    EXPECT_EQ((FuncProc)probe_proc, refhost::record(0)->func_proc);
    std::string last = refhost::child_text(hw, STATUS_ID);
    EXPECT_TRUE(well_formed_status(last)) << refhost::hex(last);
}

// Counted calls of two filters on a pass thread; a call with another filter's record counts
// as wrong.
volatile LONG g_counted[2];
volatile LONG g_wrong_record;
FilterRecord* g_counted_record[2];

template <int Which>
int HOST_CDECL counted_proc(FilterRecord* filter, ProcRecord*)
{
    InterlockedIncrement(&g_counted[Which]);
    if (filter != g_counted_record[Which]) InterlockedIncrement(&g_wrong_record);
    return 1;
}

// The window thread switches hookwatch on and off, over one filter and then the other, thousands
// of times while a thread runs passes: every pass calls each filter's own callback once, whether
// it read the word before, during or after a switch.
TEST_F(Hostile, ThreadedSwitchesNeverSkipACallOrCallAnotherFilter)
{
    static FilterRecord first = probe("First", counted_proc<0>);
    static FilterRecord second = probe("Second", counted_proc<1>);
    ASSERT_EQ(0, refhost::add_builtin(&first));
    ASSERT_EQ(1, refhost::add_builtin(&second));
    // No text box: a reading then waits for no window, and the passes follow each other closely.
    refhost::fail_create_window(1);
    int hw = refhost::load("hookwatch.auf");
    for (int i = 0; i < 2; ++i) g_counted_record[i] = refhost::record(i);
    g_counted[0] = g_counted[1] = g_wrong_record = 0;
    ASSERT_TRUE(refhost::start_pass_threads(1, false));
    // More switch-ons than one reservation of entries holds.
    for (int round = 0; round < 2500; ++round) {
        hook(hw, round & 1);
        unhook(hw);
    }
    long passes = refhost::stop_pass_threads();
    EXPECT_GT(passes, 0);
    EXPECT_EQ(passes, g_counted[0]);
    EXPECT_EQ(passes, g_counted[1]);
    EXPECT_EQ(0, g_wrong_record);
    EXPECT_EQ((FuncProc)counted_proc<0>, refhost::record(0)->func_proc);
    EXPECT_EQ((FuncProc)counted_proc<1>, refhost::record(1)->func_proc);
    EXPECT_TRUE(refhost::message_boxes().empty());
}

// Start and lap callbacks on different threads: every lap reading is a well-formed, non-negative
// seconds text.
TEST_F(Hostile, ThreadedLapsAreNeverNegative)
{
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap3.auf"));
    // No windows: a title is captured as the lap point sets it, and no thread waits for another.
    refhost::LoadOptions no_window;
    no_window.window = false;
    ASSERT_EQ(0, refhost::load_chain({"chainlap.auf", "chainlap2.auf", "chainlap3.auf"}, no_window));
    refhost::capture_texts(true);
    ASSERT_TRUE(refhost::start_pass_threads(3));
    // As long as it takes a loaded machine: the wait ends early only once the threads have made
    // no text for seconds.
    wait_for_texts(200000);
    refhost::stop_pass_threads();
    std::vector<refhost::TextCall> texts = refhost::captured_texts();
    EXPECT_GE(texts.size(), 200000u);
    const std::string head = plugin_texts::kLapBaseName;
    size_t bad = 0;
    for (const refhost::TextCall& t : texts) {
        std::string number = t.text.size() > head.size() + 6 ? t.text.substr(head.size() + 6) : "";
        bool ok = t.text.compare(0, head.size(), head) == 0 &&
                  (t.text[head.size()] == '2' || t.text[head.size()] == '3') &&
                  t.text.compare(head.size() + 1, 5, " sec:") == 0 && scientific(number, 5);
        if (ok) continue;
        if (++bad <= 5) ADD_FAILURE() << "lap title " << refhost::hex(t.text);
    }
    EXPECT_EQ(0u, bad) << "of " << texts.size();
}

}  // namespace
