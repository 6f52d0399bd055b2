// The reference host itself: loading under chosen names, the host words, the services table,
// passes in chain order, the scripted counter and reading window texts back.
#include <gtest/gtest.h>
#include <stdio.h>

#include "refhost/refhost.h"

namespace {

class RefHost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(refhost::start()); }
    void TearDown() override { refhost::shutdown(); }
};

// A test filter that names itself in the window title with code-page-932 bytes and marks the log.
int HOST_CDECL titled_proc(FilterRecord* filter, ProcRecord* proc)
{
    refhost::mark(7);
    SetWindowTextA(filter->filter_window, "\x83\x79\x83\x8B\x81\x46\x81\x9B");
    return proc == refhost::proc_record() ? 1 : 0;
}

FilterRecord titled = {0, 0, 0, "titled", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                       nullptr, titled_proc};

TEST_F(RefHost, LoadsUnderAnyNameAndFillsTheHostWords)
{
    const char* names[] = {"spin.auf", "CHAINLAP.auf", ".auf", "with space.auf"};
    for (const char* name : names) {
        ASSERT_TRUE(refhost::install_built("spin.auf", name)) << name;
        int i = refhost::load(name);
        ASSERT_GE(i, 0) << name;
        FilterRecord* r = refhost::record(i);
        EXPECT_STREQ("spin", r->display_name) << name;
        EXPECT_EQ(&refhost::record(i)->services->filter_at, &r->services->filter_at);
        EXPECT_EQ((HINSTANCE)refhost::module(i), r->module_instance) << name;
        EXPECT_TRUE(IsWindow(r->filter_window)) << name;
        ASSERT_NE(nullptr, r->track_values);
        EXPECT_EQ(20000, r->track_values[0]) << name;
    }
    EXPECT_EQ(4, refhost::count());
    EXPECT_EQ(-1, refhost::load("missing.auf"));
    EXPECT_EQ(4, refhost::count());
}

TEST_F(RefHost, ServicesAnswerByIndexAndRecord)
{
    ASSERT_TRUE(refhost::install_built("noproc.auf", "noproc.auf"));
    ASSERT_EQ(0, refhost::load("noproc.auf"));
    ASSERT_EQ(1, refhost::add_builtin(&titled));
    HostServices* s = refhost::record(0)->services;
    EXPECT_EQ(refhost::record(1), s->filter_at(1));
    EXPECT_EQ(nullptr, s->filter_at(2));
    EXPECT_EQ(nullptr, s->filter_at(-1));

    SysInfoRecord info = {};
    EXPECT_EQ(1, s->query_system_info(nullptr, &info));
    EXPECT_EQ(2, info.filter_count);
    refhost::set_system_info_fails(true);
    info.filter_count = 99;
    EXPECT_EQ(0, s->query_system_info(nullptr, &info));
    EXPECT_EQ(99, info.filter_count);

    EXPECT_EQ(1, s->is_filter_enabled(refhost::record(1)));
    refhost::set_enabled(1, false, false);
    EXPECT_EQ(0, s->is_filter_enabled(refhost::record(1)));
    EXPECT_EQ(0, s->is_saving_output(refhost::proc_record()->edit_handle));
    refhost::set_saving(true);
    EXPECT_EQ(1, s->is_saving_output(refhost::proc_record()->edit_handle));
    EXPECT_EQ(1, s->refresh_filter_window(refhost::record(0)));
    EXPECT_EQ(1, refhost::refresh_count(0));
}

TEST_F(RefHost, PassesCallEnabledFiltersInChainOrderAndScriptTheCounter)
{
    ASSERT_TRUE(refhost::install_built("spin.auf", "spin.auf"));
    ASSERT_TRUE(refhost::install_built("fail.auf", "fail.auf"));
    ASSERT_TRUE(refhost::install_built("noproc.auf", "noproc.auf"));
    ASSERT_EQ(0, refhost::load_chain({"spin.auf", "fail.auf", "noproc.auf"}));
    ASSERT_EQ(3, refhost::add_builtin(&titled));
    refhost::set_track(0, 0, 30, false);
    refhost::script_counter(true);
    refhost::counter_set(1000, 10);
    refhost::log_clear();

    std::vector<int> results;
    EXPECT_EQ(3, refhost::run_pass(&results));
    EXPECT_EQ((std::vector<int>{1, 0, -1, 1}), results);
    // spin read 1000, then 1010, 1020, 1030 and stopped; then fail, then the builtin.
    std::vector<refhost::LogEntry> expected = {
        {refhost::LOG_COUNTER, 0, 1000}, {refhost::LOG_COUNTER, 0, 1010},
        {refhost::LOG_COUNTER, 0, 1020}, {refhost::LOG_COUNTER, 0, 1030},
        {refhost::LOG_PROC, 0, 1},       {refhost::LOG_PROC, 1, 0},
        {refhost::LOG_MARK, -1, 7},      {refhost::LOG_PROC, 3, 1},
    };
    const std::vector<refhost::LogEntry>& got = refhost::log();
    ASSERT_EQ(expected.size(), got.size()) << refhost::log_text();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].kind, got[i].kind) << i << "\n" << refhost::log_text();
        EXPECT_EQ(expected[i].filter, got[i].filter) << i << "\n" << refhost::log_text();
        EXPECT_EQ(expected[i].value, got[i].value) << i << "\n" << refhost::log_text();
    }

    // The window title comes back as the same bytes.
    EXPECT_EQ("\x83\x79\x83\x8B\x81\x46\x81\x9B", refhost::title(3)) << refhost::hex(refhost::title(3));

    refhost::set_enabled(0, false, false);
    refhost::counter_queue(5);
    refhost::log_clear();
    EXPECT_EQ(2, refhost::run_pass(&results));
    EXPECT_EQ((std::vector<int>{-1, 0, -1, 1}), results);
}

TEST_F(RefHost, UnloadFreesOneModuleAndKeepsTheOthers)
{
    ASSERT_TRUE(refhost::install_built("spin.auf", "a.auf"));
    ASSERT_TRUE(refhost::install_built("fail.auf", "b.auf"));
    ASSERT_EQ(0, refhost::load_chain({"a.auf", "b.auf"}));
    HMODULE a = refhost::module(0);
    ASSERT_TRUE(refhost::unload(0));
    EXPECT_EQ(1, refhost::count());
    HMODULE still;
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    (refhost::plugin_folder() + "\\a.auf").c_str(), &still));
    EXPECT_NE(a, refhost::module(0));
    std::vector<int> results;
    EXPECT_EQ(1, refhost::run_pass(&results));
    EXPECT_EQ((std::vector<int>{0}), results);
}

TEST_F(RefHost, PatchImportRewritesOnlyNamedImports)
{
    ASSERT_TRUE(refhost::install_built("spin.auf", "spin.auf"));
    int i = refhost::load("spin.auf", refhost::LoadOptions{false, false});
    ASSERT_GE(i, 0);
    EXPECT_EQ(nullptr, refhost::patch_import(refhost::module(i), "kernel32.dll", "NoSuchFunction",
                                             (void*)&titled_proc));
    EXPECT_EQ(nullptr, refhost::patch_import(refhost::module(i), "user32.dll", "MessageBoxA",
                                             (void*)&titled_proc));
    EXPECT_NE(nullptr, refhost::patch_import(refhost::module(i), "KERNEL32.DLL",
                                             "QueryPerformanceCounter", (void*)&titled_proc)
                           ? (void*)1 : nullptr);
}

}  // namespace

// --- host modes ------------------------------------------------------------------------------------

FilterRecord* g_seen_record;

int HOST_CDECL seen_proc(FilterRecord* filter, ProcRecord*)
{
    g_seen_record = filter;
    filter->func_proc = nullptr;  // lost when the host passes a copy
    return 1;
}

TEST_F(RefHost, ReusedRecordsShiftDownAndCopiesGoToFuncProc)
{
    static FilterRecord a = {0, 0, 0, "a", 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                             nullptr, titled_proc};
    static FilterRecord b = a, c = a;
    b.display_name = "b";
    c.display_name = "c";
    refhost::HostOptions options;
    options.reuse_records = true;
    ASSERT_TRUE(refhost::start(options));
    ASSERT_EQ(0, refhost::add_builtin(&a));
    ASSERT_EQ(1, refhost::add_builtin(&b));
    ASSERT_EQ(2, refhost::add_builtin(&c));
    FilterRecord* second = refhost::record(1);
    FilterRecord* third = refhost::record(2);
    second->func_proc = seen_proc;
    ASSERT_TRUE(refhost::remove(0));
    EXPECT_EQ(second - 1, refhost::record(0)) << "records did not move down";
    EXPECT_EQ(second, refhost::record(1));
    EXPECT_STREQ("c", refhost::record(1)->display_name);
    EXPECT_EQ((FuncProc)seen_proc, refhost::record(0)->func_proc) << "the word moves with it";
    EXPECT_EQ(nullptr, third->func_proc) << "the vacated place was not cleared";

    options.pass_record_copy = true;
    ASSERT_TRUE(refhost::start(options));
    ASSERT_EQ(0, refhost::add_builtin(&a));
    refhost::record(0)->func_proc = seen_proc;
    refhost::run_pass();
    EXPECT_NE(refhost::record(0), g_seen_record);
    EXPECT_EQ((FuncProc)seen_proc, refhost::record(0)->func_proc) << "the copy's word came back";
}

int HOST_CDECL counting_proc(FilterRecord* filter, ProcRecord*)
{
    static volatile LONG calls;
    char text[16];
    snprintf(text, sizeof text, "%ld", (long)InterlockedIncrement(&calls));
    // A window of the host's thread: the thread waits until the host pumps.
    SendMessageA(filter->filter_window, WM_SETTEXT, 0, (LPARAM)text);
    return 1;
}

TEST_F(RefHost, PassThreadsRunUntilStoppedWhileTheHostPumps)
{
    static FilterRecord counting = {0, 0, 0, "counting", 0, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, nullptr, counting_proc};
    ASSERT_EQ(0, refhost::add_builtin(&counting));
    ASSERT_TRUE(refhost::start_pass_threads(2));
    EXPECT_FALSE(refhost::start_pass_threads(1)) << "already running";
    DWORD until = GetTickCount() + 200;
    while (GetTickCount() < until) refhost::pump_messages();
    long passes = refhost::stop_pass_threads();
    EXPECT_GT(passes, 0);
    EXPECT_EQ(0, refhost::stop_pass_threads()) << "nothing runs after the stop";
    EXPECT_NE("counting", refhost::title(0));
}
