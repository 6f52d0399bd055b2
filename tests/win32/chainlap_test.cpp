// chainlap through the reference host: the real chainlap.auf, installed under the file names that
// give its roles, run in passes against a scripted counter. A start point found by a lap point is
// pinned for the process's life, and later lookups by name would find it first: each test runs
// in a process of its own, and a test starts at most one start point that lap points read.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "refhost/refhost.h"
#include "tests/cases/fpu_state.h"
#include "tests/cases/plugin_texts.h"
#include "tests/win32/fpu_neutral_calls.h"
#include "tests/win32/x87_tags.h"

namespace {

typedef int64_t(HOST_CDECL* ChainlapDiffFn)(void);

const std::string kName = plugin_texts::kLapBaseName;
const int kDisplayNameSize = 128;
const int64_t kFrequency = 10000000;
const char kPoison[] = "untouched";

bool fresh_host(int64_t frequency = kFrequency, BOOL frequency_result = TRUE)
{
    if (!refhost::start()) return false;
    refhost::script_counter(true);
    refhost::frequency_set(frequency, frequency_result);
    return true;
}

class Chainlap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fresh_host()); }
    void TearDown() override
    {
        refhost::shutdown();
        refhost::set_logging(true);  // a test that turned it off and failed early
    }
};

// Installs the built chainlap.auf under each name and loads them as one chain.
int load_copies(const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (!refhost::install_built("chainlap.auf", name.c_str())) return -1;
    return refhost::load_chain(names);
}

ChainlapDiffFn diff_of(int index)
{
    return (ChainlapDiffFn)(void*)GetProcAddress(refhost::module(index), "ChainlapDiff");
}

std::string lap_title(const std::string& name, const char* seconds)
{
    return name + " sec:" + seconds;
}

void poison_title(int index)
{
    SetWindowTextA(refhost::record(index)->filter_window, kPoison);
}

::testing::AssertionResult same_bytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n  expected " << refhost::hex(expected)
                                         << "\n  actual   " << refhost::hex(actual);
}

using refhost::LogEntry;
using refhost::LOG_COUNTER;
using refhost::LOG_PROC;
using refhost::LOG_SERVICE;

// The log since the last log_clear() must be exactly `expected`.
void expect_log(const std::vector<LogEntry>& expected, const std::string& what)
{
    const std::vector<LogEntry>& got = refhost::log();
    bool same = got.size() == expected.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = got[i].kind == expected[i].kind && got[i].filter == expected[i].filter &&
               got[i].value == expected[i].value;
    if (same) return;
    static const char* const kinds[] = {"counter", "frequency", "service", "proc", "message-box",
                                        "mark"};
    std::string text;
    for (const LogEntry& e : expected)
        text += std::string(kinds[e.kind]) + " filter=" + std::to_string(e.filter) +
                " value=" + std::to_string(e.value) + "\n";
    ADD_FAILURE() << what << ": log differs\nexpected:\n" << text << "actual:\n"
                  << refhost::log_text();
}

// One pass of [start 0, lap 1] in which the start captures `start` and the lap reads `lap`.
std::vector<LogEntry> captured_and_read(int64_t start, int64_t lap)
{
    return {{LOG_COUNTER, 0, start}, {LOG_PROC, 0, 1}, {LOG_COUNTER, 0, lap},
            {LOG_SERVICE, 1, 5},     {LOG_PROC, 1, 1}};
}

TEST_F(Chainlap, RecordHoldsOnlyItsStaticWords)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    for (int i = 0; i < 2; ++i) {
        auto get = (GetFilterTableFn)(void*)GetProcAddress(refhost::module(i), "GetFilterTable");
        ASSERT_NE(nullptr, get) << i;
        ASSERT_NE(nullptr, diff_of(i)) << "every copy exports ChainlapDiff: " << i;
        const FilterRecord* r = get();
        EXPECT_EQ(0x00040000u, r->flags) << i;
        EXPECT_NE(nullptr, r->func_proc) << i;
        EXPECT_NE(nullptr, r->func_startup) << i;
        EXPECT_EQ(nullptr, r->func_message) << i;
        EXPECT_EQ(1, refhost::startup_result(i)) << i;
        // Apart from flags, name, the two callbacks and the text, every word is zero.
        const uint32_t* words = (const uint32_t*)r;
        for (int w = 1; w < 35; ++w) {
            if (w == 3 || w == 12 || w == 13 || w == 21) continue;
            EXPECT_EQ(0u, words[w]) << "copy " << i << " word " << w;
        }
        std::string info = r->information ? r->information : "";
        EXPECT_EQ(0u, info.rfind("chainlap", 0)) << info;
        ASSERT_GE(info.size(), 16u) << info;
        EXPECT_EQ(", ver1.1", info.substr(info.size() - 8)) << info;
        for (unsigned char c : info) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << info;
        EXPECT_EQ(r->display_name, refhost::record(i)->display_name) << i;
    }
    std::string start = refhost::plugin_folder() + "\\chainlap.auf";
    refhost::shutdown();
    EXPECT_EQ(nullptr, GetModuleHandleA(start.c_str())) << "no lap point read it, yet it stayed";
}

TEST_F(Chainlap, FileNameDecidesRoleAndSuffix)
{
    // Reference offsets of the two callbacks inside the module.
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    auto offset = [](int i) {
        return (uintptr_t)refhost::record(i)->func_proc - (uintptr_t)refhost::module(i);
    };
    const uintptr_t start_offset = offset(0), lap_offset = offset(1);
    ASSERT_NE(start_offset, lap_offset);

    struct Case {
        const char* file;
        bool lap;
        std::string name;
    } cases[] = {
        {"chainlap.auf", false, kName},
        {"chainlap1.auf", true, kName + "1"},
        {"chainlap2.auf", true, kName + "2"},
        {"chainlap_end.auf", true, kName + "d"},
        {"chainlap10.auf", true, kName + "0"},
        {"chainlap20.auf", true, kName + "0"},
        {".auf", true, kName},                           // empty stem: nothing appended
        {"CHAINLAP.auf", true, kName + "P"},             // letter case counts
        {"chainlap.AUF", true, kName + "p"},
        {"chainlap.auf.auf", true, kName + "f"},         // the terminator is compared too
        {"chainlap\x83\x79.auf", true, kName + "\x79"},  // two characters in code page 1252
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(fresh_host()) << c.file;
        ASSERT_EQ(0, load_copies({c.file})) << c.file;
        EXPECT_EQ(c.lap ? lap_offset : start_offset, offset(0)) << c.file << " lap=" << c.lap;
        // The whole 128-byte buffer: the name, then zeros.
        std::string expected = c.name + std::string(kDisplayNameSize - c.name.size(), '\0');
        EXPECT_TRUE(same_bytes(expected,
                               std::string(refhost::record(0)->display_name, kDisplayNameSize)))
            << c.file;
    }
}

TEST_F(Chainlap, LapTitleShowsItsNameAndTheSecondsSinceTheStart)
{
    struct Case {
        const char* file;
        std::string name;
    } cases[] = {
        {"chainlap1.auf", kName + "1"}, {"chainlap2.auf", kName + "2"},
        {"chainlap_end.auf", kName + "d"}, {".auf", kName},
    };
    ASSERT_EQ(0, load_copies({"chainlap.auf"}));
    for (const Case& c : cases) {
        ASSERT_TRUE(refhost::install_built("chainlap.auf", c.file)) << c.file;
        ASSERT_EQ(1, refhost::load(c.file)) << c.file;
        // The title names the module's own display name, whatever the host's record says.
        refhost::record(1)->display_name = "host's copy of the name";
        refhost::counter_queue(1000);
        refhost::counter_queue(1000 + 123456);
        std::vector<int> results;
        refhost::run_pass(&results);
        EXPECT_EQ((std::vector<int>{1, 1}), results) << c.file;
        EXPECT_TRUE(same_bytes(lap_title(c.name, "1.23456E-002"), refhost::title(1))) << c.file;
        EXPECT_TRUE(same_bytes(kName, refhost::title(0))) << "start point's title, " << c.file;
        ASSERT_TRUE(refhost::unload(1)) << c.file;
    }
}

// With the real counter, however loaded the machine: a lap reading over the spin filter is at
// least the filter's own wait, and at most the time the test read around the whole pass, inside
// which the start point's and the lap point's counter reads lie. The title's rounding (six
// digits) is the only slack.
TEST_F(Chainlap, RealReadingLiesBetweenTheSpansWaitAndThePass)
{
    refhost::script_counter(false);
    ASSERT_TRUE(refhost::install_built("spin.auf", "spin.auf"));
    ASSERT_EQ(0, load_copies({"chainlap.auf"}));
    ASSERT_EQ(1, refhost::load("spin.auf"));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
    ASSERT_EQ(2, refhost::load("chainlap2.auf"));
    refhost::set_logging(false);  // the spin filter reads the counter thousands of times a pass
    const int64_t frequency = refhost::real_frequency(), wait = frequency / 500;  // 2 ms
    refhost::set_track(1, 0, (int32_t)wait);
    const double rounding = 1e-5;
    for (int pass = 1; pass <= 20; ++pass) {
        int64_t before = refhost::real_counter();
        refhost::run_pass();
        int64_t after = refhost::real_counter();
        double seconds = 0;
        std::string title = refhost::title(2);
        ASSERT_TRUE(refhost::seconds_in_text(title, " sec:", "", &seconds)) << refhost::hex(title);
        double low = (double)wait / frequency, high = (double)(after - before) / frequency;
        EXPECT_GE(seconds * (1 + rounding), low) << "pass " << pass << ": less than the filter waited";
        EXPECT_LE(seconds, high * (1 + rounding)) << "pass " << pass << ": more than the whole pass";
    }
}

TEST_F(Chainlap, SecondsFollowTheLapPointsOwnFrequency)
{
    const int64_t kMax = INT64_MAX, kMin = INT64_MIN;
    struct Case {
        const char* what;
        int64_t frequency;
        BOOL result;
        int64_t start, lap;
        const char* seconds;
        int64_t reread = 0;  // the counter a reading earlier than the start reads again
    } cases[] = {
        {"12.3456 ms", kFrequency, TRUE, 1000, 1000 + 123456, "1.23456E-002"},
        {"no frequency: raw ticks", 0, FALSE, 1000, 1000 + 123456, "1.23456E+005"},
        {"negative frequency: raw ticks", -kFrequency, TRUE, 1000, 1000 + 123456, "1.23456E+005"},
        {"query result ignored", kFrequency, FALSE, 1000, 1000 + 123456, "1.23456E-002"},
        {"rounded half up", kFrequency, TRUE, 0, 12345678, "1.23457E+000"},
        {"thirds", 3, TRUE, 1000, 1001, "3.33333E-001"},
        {"no time", kFrequency, TRUE, 5000, 5000, "0.00000E+000"},
        {"start after the reading: read again", kFrequency, TRUE, 1000, 900, "1.00000E-005", 1100},
        {"counter ran backwards", kFrequency, TRUE, 1000, 900, "-1.00000E-005", 950},
        {"counter wrapped", kFrequency, TRUE, kMax - 15, kMin + 16, "3.20000E-006"},
    };
    // One start point for every case; each case's lap point takes its frequency at its load.
    ASSERT_EQ(0, load_copies({"chainlap.auf"}));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
    for (const Case& c : cases) {
        refhost::frequency_set(c.frequency, c.result);
        ASSERT_EQ(1, refhost::load("chainlap2.auf")) << c.what;
        EXPECT_EQ(1, refhost::startup_result(1)) << c.what;
        refhost::counter_queue(c.start);
        refhost::counter_queue(c.lap);
        if (c.reread) refhost::counter_queue(c.reread);
        refhost::run_pass();
        EXPECT_TRUE(same_bytes(lap_title(kName + "2", c.seconds), refhost::title(1))) << c.what;
        ASSERT_TRUE(refhost::unload(1)) << c.what;
    }
}

TEST_F(Chainlap, StartCapturesOnlyWhenArmedAndEveryReadingRearms)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf"}));
    FilterRecord* r = refhost::record(0);
    ChainlapDiffFn diff = diff_of(0);
    ASSERT_NE(nullptr, diff);
    refhost::log_clear();

    // Before any capture the reading is the counter itself.
    refhost::counter_queue(777);
    EXPECT_EQ(777, diff());
    // Armed: capture. Captured: the next calls keep it.
    refhost::counter_queue(1000);
    EXPECT_EQ(1, r->func_proc(r, refhost::proc_record()));
    EXPECT_EQ(1, r->func_proc(r, refhost::proc_record()));
    EXPECT_EQ(1, r->func_proc(r, refhost::proc_record()));
    refhost::counter_queue(1234);
    EXPECT_EQ(234, diff());
    // Two readings in a row, both from the same start; then one capture.
    refhost::counter_queue(1300);
    EXPECT_EQ(300, diff());
    refhost::counter_queue(2000);
    EXPECT_EQ(1, r->func_proc(r, refhost::proc_record()));
    EXPECT_EQ(1, r->func_proc(r, refhost::proc_record()));
    refhost::counter_queue(2500);
    EXPECT_EQ(500, diff());
    expect_log({{LOG_COUNTER, 0, 777}, {LOG_COUNTER, 0, 1000}, {LOG_COUNTER, 0, 1234},
                {LOG_COUNTER, 0, 1300}, {LOG_COUNTER, 0, 2000}, {LOG_COUNTER, 0, 2500}},
               "direct calls");
    EXPECT_TRUE(same_bytes(kName, refhost::title(0))) << "the start point never titles itself";
}

TEST_F(Chainlap, PassesCaptureAndRearm)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    refhost::log_clear();
    refhost::counter_queue(1000);
    refhost::counter_queue(1100);
    refhost::run_pass();
    // The clock is read (in the start module) before the lap point asks about saving.
    expect_log(captured_and_read(1000, 1100), "first pass");
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "1.00000E-005"), refhost::title(1)));

    refhost::log_clear();
    refhost::counter_queue(2000);
    refhost::counter_queue(2500);
    refhost::run_pass();
    expect_log(captured_and_read(2000, 2500), "second pass");
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "5.00000E-005"), refhost::title(1)));
}

TEST_F(Chainlap, UnreadCaptureSurvivesLaterStartCalls)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    refhost::set_enabled(1, false, false);
    refhost::log_clear();
    refhost::counter_set(1000, 1000);
    // No reading: the start captures once (1000) and then keeps that capture.
    for (int pass = 0; pass < 3; ++pass) refhost::run_pass();
    expect_log({{LOG_COUNTER, 0, 1000}, {LOG_PROC, 0, 1}, {LOG_PROC, 0, 1}, {LOG_PROC, 0, 1}},
               "start point alone");

    refhost::set_enabled(1, true, false);
    refhost::log_clear();
    refhost::run_pass();
    expect_log({{LOG_PROC, 0, 1}, {LOG_COUNTER, 0, 2000}, {LOG_SERVICE, 1, 5}, {LOG_PROC, 1, 1}},
               "lap point back");
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "1.00000E-004"), refhost::title(1)));

    refhost::log_clear();
    refhost::run_pass();
    expect_log(captured_and_read(3000, 4000), "re-armed");
}

TEST_F(Chainlap, TwoLapPointsReadTheSameCapture)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap10.auf", "chainlap20.auf"}));
    const std::string name = kName + "0";
    const int64_t counts[][3] = {{1000, 1200, 1500}, {2000, 2100, 2300}};
    for (const auto& c : counts) {
        refhost::log_clear();
        for (int64_t v : c) refhost::counter_queue(v);
        refhost::run_pass();
        expect_log({{LOG_COUNTER, 0, c[0]}, {LOG_PROC, 0, 1}, {LOG_COUNTER, 0, c[1]},
                    {LOG_SERVICE, 1, 5}, {LOG_PROC, 1, 1}, {LOG_COUNTER, 0, c[2]},
                    {LOG_SERVICE, 2, 5}, {LOG_PROC, 2, 1}},
                   "pass from " + std::to_string(c[0]));
    }
    EXPECT_TRUE(same_bytes(lap_title(name, "1.00000E-005"), refhost::title(1)));
    EXPECT_TRUE(same_bytes(lap_title(name, "3.00000E-005"), refhost::title(2)));
}

TEST_F(Chainlap, LapBeforeStartReadsThePreviousPassCapture)
{
    ASSERT_EQ(0, load_copies({"chainlap2.auf", "chainlap.auf"}));
    refhost::log_clear();
    refhost::counter_queue(7000);
    refhost::counter_queue(8000);
    refhost::run_pass();
    expect_log({{LOG_COUNTER, 1, 7000}, {LOG_SERVICE, 0, 5}, {LOG_PROC, 0, 1},
                {LOG_COUNTER, 1, 8000}, {LOG_PROC, 1, 1}},
               "first pass");
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "7.00000E-004"), refhost::title(0)))
        << "no capture yet: the whole counter value";

    refhost::counter_queue(9500);
    refhost::counter_queue(10000);
    refhost::run_pass();
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "1.50000E-004"), refhost::title(0)));
}

TEST_F(Chainlap, SwitchedOffStartLeavesItsLastCapture)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    refhost::set_enabled(0, false, false);
    std::vector<int> results;
    refhost::counter_queue(4000);
    refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{-1, 1}), results);
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "4.00000E-004"), refhost::title(1)))
        << "never ran: the whole counter value";

    refhost::set_enabled(0, true, false);
    refhost::counter_queue(5000);
    refhost::counter_queue(5100);
    refhost::run_pass();
    refhost::set_enabled(0, false, false);
    refhost::counter_queue(6000);
    refhost::run_pass();
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "1.00000E-004"), refhost::title(1)))
        << "from the capture at 5000";
}

// The lap module's own module lookups.
int g_module_lookups;
decltype(&GetModuleHandleA) g_get_module_handle;
HMODULE WINAPI counted_get_module_handle(LPCSTR name)
{
    ++g_module_lookups;
    return g_get_module_handle(name);
}

TEST_F(Chainlap, StartPointIsLookedUpOnEveryCallUntilFound)
{
    ASSERT_EQ(0, load_copies({"chainlap2.auf"}));
    g_module_lookups = 0;
    g_get_module_handle = (decltype(&GetModuleHandleA))refhost::patch_import(
        refhost::module(0), "kernel32.dll", "GetModuleHandleA", (void*)counted_get_module_handle);
    ASSERT_NE(nullptr, g_get_module_handle);
    poison_title(0);
    refhost::log_clear();
    std::vector<int> results;
    for (int pass = 0; pass < 2; ++pass) {
        refhost::run_pass(&results);
        EXPECT_EQ((std::vector<int>{0}), results) << pass;
    }
    expect_log({{LOG_PROC, 0, 0}, {LOG_PROC, 0, 0}}, "nothing read, nothing asked");
    EXPECT_EQ(kPoison, refhost::title(0));

    // A module named chainlap.auf without the export: still not found, and not kept loaded.
    ASSERT_TRUE(refhost::install_built("spin.auf", "chainlap.auf"));
    ASSERT_EQ(1, refhost::load("chainlap.auf"));
    refhost::set_enabled(1, false, false);
    refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{0, -1}), results);
    EXPECT_EQ(kPoison, refhost::title(0));
    ASSERT_TRUE(refhost::unload(1));
    EXPECT_EQ(nullptr, GetModuleHandleA("chainlap.auf")) << "the failed lookup kept a reference";

    // The start point arrives later in the chain: the next call finds it.
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
    ASSERT_EQ(1, refhost::load("chainlap.auf"));
    refhost::counter_queue(3000);
    refhost::counter_queue(3100);
    refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{1, 1}), results);
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "3.00000E-004"), refhost::title(0)));
    EXPECT_EQ(4, g_module_lookups) << "one a call while missing, and the one that found it";
    refhost::counter_queue(3600);
    refhost::counter_queue(3700);
    refhost::run_pass();
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "5.00000E-005"), refhost::title(0)));
    for (int pass = 0; pass < 3; ++pass) refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{1, 1}), results);
    EXPECT_EQ(4, g_module_lookups) << "looked up again after it was found";
}

TEST_F(Chainlap, SavingKeepsTheTitleButStillRearms)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    refhost::counter_queue(1000);
    refhost::counter_queue(1100);
    refhost::run_pass();
    const std::string before = refhost::title(1);
    ASSERT_TRUE(same_bytes(lap_title(kName + "2", "1.00000E-005"), before));

    refhost::set_saving(true);
    refhost::log_clear();
    std::vector<int> results;
    refhost::counter_queue(2000);
    refhost::counter_queue(2600);
    refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{1, 1}), results);
    expect_log(captured_and_read(2000, 2600), "saving pass");
    EXPECT_TRUE(same_bytes(before, refhost::title(1))) << "title changed while saving";

    refhost::set_saving(false);
    refhost::log_clear();
    refhost::counter_queue(3000);
    refhost::counter_queue(3050);
    refhost::run_pass();
    expect_log(captured_and_read(3000, 3050), "pass after saving captures anew");
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "5.00000E-006"), refhost::title(1)));
}

TEST_F(Chainlap, CaseOnlyNameNeverCaptures)
{
    // No exact chainlap.auf: the lookup finds CHAINLAP.auf, itself a lap point.
    ASSERT_EQ(0, load_copies({"CHAINLAP.auf", "chainlap2.auf"}));
    const int64_t counts[][2] = {{1000, 2000}, {3000, 4000}};
    for (const auto& c : counts) {
        refhost::log_clear();
        refhost::counter_queue(c[0]);
        refhost::counter_queue(c[1]);
        refhost::run_pass();
        expect_log({{LOG_COUNTER, 0, c[0]}, {LOG_SERVICE, 0, 5}, {LOG_PROC, 0, 1},
                    {LOG_COUNTER, 0, c[1]}, {LOG_SERVICE, 1, 5}, {LOG_PROC, 1, 1}},
                   "pass from " + std::to_string(c[0]));
    }
    EXPECT_TRUE(same_bytes(lap_title(kName + "P", "3.00000E-004"), refhost::title(0)));
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "4.00000E-004"), refhost::title(1)));
}

TEST_F(Chainlap, LapPointThatFindsItselfDoesNotPinItself)
{
    ASSERT_EQ(0, load_copies({"CHAINLAP.auf"}));
    refhost::counter_queue(2500);
    std::vector<int> results;
    refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{1}), results);
    EXPECT_TRUE(same_bytes(lap_title(kName + "P", "2.50000E-004"), refhost::title(0)));
    ASSERT_TRUE(refhost::unload(0));
    EXPECT_EQ(nullptr, GetModuleHandleA("CHAINLAP.auf"));
}

TEST_F(Chainlap, LapPointKeepsTheStartModuleLoaded)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    refhost::counter_queue(1000);
    refhost::counter_queue(1100);
    refhost::run_pass();
    HMODULE loaded = refhost::module(0);
    ASSERT_TRUE(refhost::unload(0));
    // Pinned, not counted: freed more often than it was loaded, it stays all the same.
    for (int extra = 0; extra < 4; ++extra) FreeLibrary(loaded);
    ASSERT_NE(nullptr, GetModuleHandleA("chainlap.auf")) << "unloaded under a lap point";

    // The lap point still reads the old start module's clock, from its last capture.
    std::vector<int> results;
    refhost::counter_queue(5000);
    refhost::run_pass(&results);
    EXPECT_EQ((std::vector<int>{1}), results);
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "4.00000E-004"), refhost::title(0)));

    // Pinned: loaded again from the same file it is the same module, with the same clock.
    std::string start = refhost::plugin_folder() + "\\chainlap.auf";
    HMODULE first = GetModuleHandleA(start.c_str());
    ASSERT_EQ(1, refhost::load("chainlap.auf"));
    EXPECT_EQ(first, refhost::module(1));
    refhost::shutdown();
    EXPECT_EQ(first, GetModuleHandleA(start.c_str())) << "the start point went with the host";
}

// Leaves the MMX registers in use, as a filter written with MMX code and no EMMS would.
int HOST_CDECL mmx_proc(FilterRecord*, ProcRecord*)
{
    __asm__ __volatile__("movd %0, %%mm0" ::"r"(1) : "mm0");
    return 1;
}

FilterRecord mmx_filter = {0, 0, 0, "mmx", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                           nullptr, mmx_proc};

TEST_F(Chainlap, LapClearsMmxStateLeftByAnEarlierFilter)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf"}));
    ASSERT_EQ(1, refhost::add_builtin(&mmx_filter));
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
    ASSERT_EQ(2, refhost::load("chainlap2.auf"));
    ASSERT_EQ(3, refhost::add_builtin(&x87_tags::probe));
    refhost::counter_queue(1000);
    refhost::counter_queue(1000 + 123456);
    refhost::run_pass();
    EXPECT_TRUE(same_bytes(lap_title(kName + "2", "1.23456E-002"), refhost::title(2)));

    // While saving, no window call follows the reading: the next filter finds the state as the
    // lap point left it.
    refhost::set_saving(true);
    x87_tags::g_seen = 0x1234;
    refhost::run_pass();
    __asm__ __volatile__("emms");
    EXPECT_EQ(x87_tags::kAllEmpty, x87_tags::g_seen) << "the MMX state is still in use";
}

// What the processor says about MMX, as the lap module's import gets it.
struct MmxQuestion {
    BOOL answer;
    int calls;
    DWORD feature;
} g_mmx;

BOOL WINAPI counted_is_processor_feature_present(DWORD feature)
{
    ++g_mmx.calls;
    g_mmx.feature = feature;
    return g_mmx.answer;
}

// EMMS only on a processor with MMX: the module asks once, at startup, and a processor without
// MMX (where EMMS would fault) gets none. The module is loaded by the test first, so that its
// import of the question can be answered before the host's load runs its startup.
TEST_F(Chainlap, EmmsOnlyWhenTheProcessorHasMmx)
{
    const BOOL answers[] = {TRUE, FALSE};
    for (BOOL answer : answers) {
        ASSERT_TRUE(fresh_host()) << answer;
        ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
        ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap2.auf"));
        const std::string lap_path = refhost::plugin_folder() + "\\chainlap2.auf";
        HMODULE early = LoadLibraryA(lap_path.c_str());
        ASSERT_NE(nullptr, early) << answer;
        g_mmx = {answer, 0, 0};
        ASSERT_NE(nullptr, refhost::patch_import(early, "kernel32.dll", "IsProcessorFeaturePresent",
                                                 (void*)counted_is_processor_feature_present));

        ASSERT_EQ(0, load_copies({"chainlap.auf"})) << answer;
        ASSERT_EQ(1, refhost::add_builtin(&mmx_filter)) << answer;
        ASSERT_EQ(2, refhost::load("chainlap2.auf")) << answer;
        ASSERT_EQ(3, refhost::add_builtin(&x87_tags::probe)) << answer;
        // While saving, the lap point clears the state and returns: no window call after it.
        refhost::set_saving(true);
        for (int pass = 0; pass < 3; ++pass) {
            x87_tags::g_seen = 0x1234;
            refhost::run_pass();
            __asm__ __volatile__("emms");
            const uint16_t tags = x87_tags::g_seen;
            bool all_empty = tags == x87_tags::kAllEmpty, none_empty = true;
            for (int r = 0; r < 8; ++r) none_empty &= ((tags >> (2 * r)) & 3) != 3;
            EXPECT_TRUE(answer ? all_empty : none_empty)
                << "pass " << pass << ", MMX " << answer << ", tags " << tags;
        }
        EXPECT_EQ(1, g_mmx.calls) << "asked once, MMX " << answer;
        EXPECT_EQ((DWORD)PF_MMX_INSTRUCTIONS_AVAILABLE, g_mmx.feature) << answer;
        refhost::shutdown();
        FreeLibrary(early);
    }
}

// The start, lap and frequency-setup callbacks, called as the host calls them, under each
// floating-point state a host may leave: the seconds of the default modes, and the host's
// control word, status flags, condition codes and MXCSR given back. Under 24-bit precision
// 1234575 ticks at 10 MHz would read 1.23457.
TEST_F(Chainlap, CallbacksLeaveTheHostFpuStateAsFound)
{
    struct Case {
        const char* what;
        int64_t frequency;
        int64_t ticks;
        const char* seconds;
    } cases[] = {
        {"no frequency: raw ticks", 0, 123456, "1.23456E+005"},
        {"6th decimal needs 53 bits", kFrequency, 1234575, "1.23458E-001"},
        {"3.579545 MHz", 3579545, 3579545 * 2, "2.00000E+000"},
    };
    // One start point for every state: a pinned start point outlives a host, and a fresh host's
    // start point from another folder would be a second module that the lap point never reads.
    // The lap point is loaded anew for each state, so that it starts from a frequency of 1.0.
    ASSERT_TRUE(fresh_host(0, FALSE));
    ASSERT_EQ(0, load_copies({"chainlap.auf", "chainlap2.auf"}));
    FilterRecord* start = refhost::record(0);
    for (int h = 0; h < kHostStateCount; ++h) {
        const HostFpu& host = kHostStates[h];
        if (h > 0) {
            refhost::frequency_set(0, FALSE);  // what the lap point's startup at load takes
            ASSERT_TRUE(refhost::unload(1)) << host.name;
            ASSERT_EQ(1, refhost::load("chainlap2.auf")) << host.name;
        }
        fpu_neutral::WindowCalls window_calls(refhost::module(1));
        FilterRecord* lap = refhost::record(1);
        for (const Case& c : cases) {
            refhost::frequency_set(c.frequency);
            const FpuSpan setup = fpu_around(host.state, [&] { lap->func_startup(lap); });
            EXPECT_EQ("", fpu_changed(setup)) << host.name << ", " << c.what << ": setup";

            refhost::counter_queue(1000);
            refhost::counter_queue(1000 + c.ticks);
            int results[2] = {-1, -1};
            const FpuSpan pass = fpu_around(host.state, [&] {
                results[0] = start->func_proc(start, refhost::proc_record());
                results[1] = lap->func_proc(lap, refhost::proc_record());
            });
            EXPECT_EQ("", fpu_changed(pass)) << host.name << ", " << c.what << ": pass";
            EXPECT_EQ(1, results[0]) << host.name << ", " << c.what;
            EXPECT_EQ(1, results[1]) << host.name << ", " << c.what;
            EXPECT_TRUE(same_bytes(lap_title(kName + "2", c.seconds), refhost::title(1)))
                << host.name << ", " << c.what;
        }
    }
}

// A reading on another thread may come at any moment, so from the moment the start callback arms
// (its flag becomes the sentinel, the flag's own address) a reading measures from the new
// capture. The test watches every write into the start module's image and reads right then.
TEST_F(Chainlap, ReadingAtTheMomentTheStartArmsMeasuresFromTheNewCapture)
{
    ASSERT_EQ(0, load_copies({"chainlap.auf"}));
    FilterRecord* start = refhost::record(0);
    ChainlapDiffFn diff = diff_of(0);
    ASSERT_NE(nullptr, diff);
    char* image = (char*)refhost::module(0);
    const IMAGE_NT_HEADERS* headers =
        (const IMAGE_NT_HEADERS*)(image + ((const IMAGE_DOS_HEADER*)image)->e_lfanew);
    int armed = 0;
    int64_t reading = -1, read_at = 0;
    ASSERT_TRUE(refhost::watch_writes(image, headers->OptionalHeader.SizeOfImage, [&](void* at) {
        if (*(volatile uint32_t*)at != (uint32_t)(uintptr_t)at) return;
        ++armed;
        refhost::counter_queue(read_at);
        reading = diff();
    }));
    // The first capture, and one after a reading, over a start count already set.
    const int64_t counts[][2] = {{1000, 1500}, {3000, 3700}};
    for (const auto& c : counts) {
        armed = 0;
        reading = -1;
        read_at = c[1];
        refhost::counter_queue(c[0]);
        start->func_proc(start, refhost::proc_record());
        EXPECT_EQ(1, armed) << "capture at " << c[0];
        EXPECT_EQ(c[1] - c[0], reading) << "capture at " << c[0];
    }
    refhost::unwatch_writes();
}

// A counter, for the start module alone, that alternates between 2^32 - 1 and 2^32 + 1 on the
// start callback's thread (both halves of the value change) and stays at 2^32 + 1 on others.
namespace alternating {
const int64_t kHalfway = (int64_t)1 << 32;
std::atomic<DWORD> g_start_thread;
bool g_low;
BOOL WINAPI counter(LARGE_INTEGER* value)
{
    if (GetCurrentThreadId() == g_start_thread) {
        g_low = !g_low;
        value->QuadPart = g_low ? kHalfway - 1 : kHalfway + 1;
    } else {
        value->QuadPart = kHalfway + 1;
    }
    return TRUE;
}
}  // namespace alternating

// The start count crosses threads as one 64-bit unit: with the start callback capturing on one
// thread and ChainlapDiff reading on another, every reading is 0 or 2 ticks; a start count torn
// into halves of the two captures would read about 2^32 ticks either way.
TEST_F(Chainlap, StartCountIsNeverTornBetweenThreads)
{
    ASSERT_TRUE(refhost::install_built("chainlap.auf", "chainlap.auf"));
    refhost::LoadOptions direct;
    direct.intercept = false;
    direct.window = false;
    ASSERT_EQ(0, refhost::load("chainlap.auf", direct));
    void* real = refhost::patch_import(refhost::module(0), "kernel32.dll",
                                       "QueryPerformanceCounter", (void*)alternating::counter);
    ASSERT_NE(nullptr, real);
    FilterRecord* start = refhost::record(0);
    ProcRecord* proc = refhost::proc_record();
    ChainlapDiffFn diff = diff_of(0);
    ASSERT_NE(nullptr, diff);

    start->func_proc(start, proc);  // a first start count of 2^32 + 1, before the threads
    std::atomic<bool> stop(false);
    alternating::g_start_thread = 0;
    std::thread starter([&] {
        alternating::g_start_thread = GetCurrentThreadId();
        while (!stop) start->func_proc(start, proc);
    });
    while (alternating::g_start_thread == 0) Sleep(0);
    // Several readers, so that some reader's load falls inside a capture's store. A reader that
    // has not yet seen both captures (the starter got little processor time on a loaded
    // machine) reads on, up to a hundred times as many.
    const int kReaders = 3, kReadings = 1000000, kReadingsAtMost = 100 * kReadings;
    struct Count {
        int zero = 0, two = 0, other = 0;
        int64_t first_other = 0;
    } counts[kReaders];
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            Count& n = counts[r];
            for (int i = 0; i < kReadings || ((n.zero == 0 || n.two == 0) && i < kReadingsAtMost); ++i) {
                const int64_t ticks = diff();
                if (ticks == 0) {
                    ++n.zero;
                } else if (ticks == 2) {
                    ++n.two;
                } else if (n.other++ == 0) {
                    n.first_other = ticks;
                }
            }
        });
    }
    for (std::thread& t : readers) t.join();
    stop = true;
    starter.join();
    refhost::patch_import(refhost::module(0), "kernel32.dll", "QueryPerformanceCounter", real);
    for (int r = 0; r < kReaders; ++r) {
        const Count& n = counts[r];
        EXPECT_EQ(0, n.other) << "reader " << r << ": of " << kReadings << ", the first "
                              << n.first_other;
        EXPECT_GT(n.zero, 0) << "reader " << r << " read no capture of 2^32 + 1";
        EXPECT_GT(n.two, 0) << "reader " << r << " read no capture of 2^32 - 1";
    }
}

}  // namespace
