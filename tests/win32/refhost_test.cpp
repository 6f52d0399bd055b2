// The reference host itself: loading under chosen names, the host words, the services table,
// passes in chain order, the scripted counter, the host's controls in the filter windows,
// reading window texts back, records on pages of their own and watched writes, duplicated
// records and thunk callbacks.
#include <gtest/gtest.h>
#include <stdio.h>

#include "refhost/refhost.h"

#include <commctrl.h>  // after windows.h, which refhost.h brings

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

// A test filter with one track and one check that records the host messages it gets.
std::vector<UINT> g_messages;
int HOST_CDECL recording_message(HWND, UINT message, WPARAM, LPARAM, void*, FilterRecord*)
{
    g_messages.push_back(message);
    return 0;
}
const char* const knob_names[] = {"knob"};
int32_t knob_defaults[] = {4}, knob_minima[] = {-2}, knob_maxima[] = {10};
const char* const check_names[] = {"fast"};
int32_t check_defaults[] = {0};
FilterRecord settings = {0, 0, 0, "settings", 1, knob_names, knob_defaults, knob_minima,
                         knob_maxima, 1, check_names, check_defaults, nullptr, nullptr, {0, 0},
                         recording_message};

int bar_pos(HWND bar) { return (int)SendMessageA(bar, TBM_GETPOS, 0, 0); }
bool checked(HWND box) { return SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

TEST_F(RefHost, ControlsShowTheHostStateAndSendTheHostMessagesWhenUsed)
{
    g_messages.clear();
    ASSERT_EQ(0, refhost::add_builtin(&settings));
    HWND bar = refhost::child(0, refhost::CONTROL_TRACK);
    HWND on = refhost::child(0, refhost::CONTROL_ENABLE);
    HWND check = refhost::child(0, refhost::CONTROL_CHECK);
    ASSERT_TRUE(bar && on && check);
    EXPECT_EQ("knob", refhost::child_text(0, refhost::CONTROL_TRACK_NAME));
    EXPECT_EQ(-2, (int)SendMessageA(bar, TBM_GETRANGEMIN, 0, 0));
    EXPECT_EQ(10, (int)SendMessageA(bar, TBM_GETRANGEMAX, 0, 0));
    EXPECT_EQ(4, bar_pos(bar));
    EXPECT_EQ("4", refhost::child_text(0, refhost::CONTROL_TRACK_VALUE));
    EXPECT_TRUE(checked(on));
    EXPECT_FALSE(checked(check));
    std::vector<UINT> expected = {HOSTMSG_WINDOW_READY};
    EXPECT_EQ(expected, g_messages);

    // The host's own changes move the controls; the messages are the callers' to send.
    refhost::set_track(0, 0, 7, false);
    refhost::set_enabled(0, false, false);
    EXPECT_EQ(7, bar_pos(bar));
    EXPECT_EQ("7", refhost::child_text(0, refhost::CONTROL_TRACK_VALUE));
    EXPECT_FALSE(checked(on));
    refhost::set_track(0, 0, 8);
    expected.push_back(HOSTMSG_SETTING_CHANGED);
    EXPECT_EQ(expected, g_messages);

    // The user's: a key on the track bar, clicks on the boxes. Each changes the host's state,
    // then tells the filter, once.
    struct Case {
        const char* label;
        HWND control;
        UINT message;
        WPARAM wparam;
        UINT sent;
        int32_t track, check;
        bool on;
    } cases[] = {
        {"right arrow on the track", bar, WM_KEYDOWN, VK_RIGHT, HOSTMSG_SETTING_CHANGED, 9, 0, false},
        {"click on the on/off box", on, BM_CLICK, 0, HOSTMSG_ENABLE_CHANGED, 9, 0, true},
        {"click on the check box", check, BM_CLICK, 0, HOSTMSG_SETTING_CHANGED, 9, 1, true},
        {"home on the track", bar, WM_KEYDOWN, VK_HOME, HOSTMSG_SETTING_CHANGED, -2, 1, true},
        {"click on the on/off box again", on, BM_CLICK, 0, HOSTMSG_ENABLE_CHANGED, -2, 1, false},
    };
    for (const Case& c : cases) {
        g_messages.clear();
        SendMessageA(c.control, c.message, c.wparam, 0);
        refhost::pump_messages();
        EXPECT_EQ(std::vector<UINT>{c.sent}, g_messages) << c.label;
        EXPECT_EQ(c.track, refhost::record(0)->track_values[0]) << c.label;
        EXPECT_EQ(c.track, bar_pos(bar)) << c.label;
        EXPECT_EQ(std::to_string(c.track), refhost::child_text(0, refhost::CONTROL_TRACK_VALUE))
            << c.label;
        EXPECT_EQ(c.check, refhost::check_value(0, 0)) << c.label;
        EXPECT_EQ(c.on, refhost::enabled(0)) << c.label;
    }
    EXPECT_FALSE(refhost::close_requested());
    SendMessageA(refhost::record(0)->filter_window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(refhost::close_requested());
    EXPECT_TRUE(IsWindow(refhost::record(0)->filter_window));
}

// hookwatch's window: the host's on/off box and "ID" track above its text box, nothing
// overlapping, all inside the 320 x 82 client area; the track's range follows its startup.
TEST_F(RefHost, HostControlsLeaveHookwatchsTextBoxFree)
{
    for (const char* name : {"spin.auf", "noproc.auf", "hookwatch.auf"})
        ASSERT_TRUE(refhost::install_built(name, name)) << name;
    ASSERT_EQ(0, refhost::load_chain({"spin.auf", "noproc.auf", "hookwatch.auf"}));
    HWND window = refhost::record(2)->filter_window;
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(320, client.right);
    EXPECT_EQ(82, client.bottom);
    EXPECT_EQ("ID", refhost::child_text(2, refhost::CONTROL_TRACK_NAME));
    EXPECT_EQ(2, (int)SendMessageA(refhost::child(2, refhost::CONTROL_TRACK), TBM_GETRANGEMAX, 0, 0));

    const int ids[] = {refhost::CONTROL_ENABLE, refhost::CONTROL_TRACK_NAME, refhost::CONTROL_TRACK,
                       refhost::CONTROL_TRACK_VALUE, 2234};
    std::vector<RECT> rects;
    for (int id : ids) {
        HWND h = refhost::child(2, id);
        ASSERT_NE(nullptr, h) << id;
        RECT r;
        GetWindowRect(h, &r);
        MapWindowPoints(nullptr, window, (POINT*)&r, 2);
        EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom)
            << id << ": " << r.left << "," << r.top << " to " << r.right << "," << r.bottom;
        rects.push_back(r);
    }
    EXPECT_EQ(37, rects.back().top);
    for (size_t a = 0; a < rects.size(); ++a)
        for (size_t b = a + 1; b < rects.size(); ++b) {
            RECT both;
            EXPECT_FALSE(IntersectRect(&both, &rects[a], &rects[b])) << ids[a] << " and " << ids[b];
        }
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

// Each record on a page of its own; a watch sees each write into its range at the moment it
// lands, lets other writes to its pages through unseen, and gives the pages back afterwards.
TEST_F(RefHost, RecordPagesAndWatchedWrites)
{
    refhost::HostOptions options;
    options.record_pages = true;
    ASSERT_TRUE(refhost::start(options));
    ASSERT_EQ(0, refhost::add_builtin(&titled));
    ASSERT_EQ(1, refhost::duplicate(0));
    FilterRecord* r = refhost::record(0);
    EXPECT_EQ(0u, (uintptr_t)r % 4096) << r;
    EXPECT_EQ(0u, (uintptr_t)refhost::record(1) % 4096) << refhost::record(1);
    EXPECT_NE(r, refhost::record(1));

    static const int kReadOnly = 1;
    EXPECT_FALSE(refhost::watch_writes((void*)&kReadOnly, sizeof kReadOnly, [](void*) {}));
    std::vector<std::pair<void*, FuncProc>> landed;
    ASSERT_TRUE(refhost::watch_writes(&r->func_proc, sizeof r->func_proc, [&](void* at) {
        landed.emplace_back(at, *(FuncProc volatile*)&r->func_proc);
    }));
    EXPECT_FALSE(refhost::watch_writes(r, sizeof *r, [](void*) {})) << "a second watch";
    *(const char* volatile*)&r->display_name = "renamed";  // same page, outside the range
    *(FuncProc volatile*)&r->func_proc = seen_proc;
    refhost::unwatch_writes();
    ASSERT_EQ(1u, landed.size());
    EXPECT_EQ((void*)&r->func_proc, landed[0].first);
    EXPECT_EQ((FuncProc)seen_proc, landed[0].second) << "called before the write had landed";
    EXPECT_STREQ("renamed", r->display_name);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_TRUE(VirtualQuery(r, &info, sizeof info));
    EXPECT_EQ((DWORD)PAGE_READWRITE, info.Protect) << "the page stayed read-only";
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

// Whether `address` can be read.
bool readable(const void* address)
{
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(address, &info, sizeof info) && info.State == MEM_COMMIT &&
           !(info.Protect & (PAGE_NOACCESS | PAGE_GUARD));
}

// A pass on a worker while the host's thread waits without pumping: a filter that only computes
// lets it end; one that sends to a window of the host's thread keeps it waiting until the host
// pumps again. A filter switched off by the host is not called and is reported off.
TEST_F(RefHost, WorkerPassWhileTheWindowThreadWaitsWithoutPumping)
{
    static volatile LONG quiet_calls;
    static FilterRecord quiet = {0, 0, 0, "quiet", 0, nullptr, nullptr, nullptr, nullptr, 0,
                                 nullptr, nullptr, [](FilterRecord*, ProcRecord*) -> int {
                                     InterlockedIncrement(&quiet_calls);
                                     return 1;
                                 }};
    static FilterRecord counting = {0, 0, 0, "counting", 0, nullptr, nullptr, nullptr, nullptr,
                                    0, nullptr, nullptr, counting_proc};
    ASSERT_EQ(0, refhost::add_builtin(&quiet));
    EXPECT_TRUE(refhost::run_pass_on_worker(2000));
    EXPECT_EQ(1, quiet_calls);
    refhost::set_enabled(0, false, false);
    EXPECT_TRUE(refhost::run_pass_on_worker(2000));
    EXPECT_EQ(1, quiet_calls) << "a filter switched off by the host was called";
    refhost::log_clear();
    EXPECT_EQ(0, refhost::record(0)->services->is_filter_enabled(refhost::record(0)));
    ASSERT_EQ(1, refhost::add_builtin(&counting));
    EXPECT_FALSE(refhost::run_pass_on_worker(300)) << "a text sent to the host's window";
    EXPECT_NE("counting", refhost::title(1)) << "the pass ended once the host pumped";
}

// Records moved to a new block: every filter keeps its words at a new address, the old ones can
// no longer be read. A departed record is freed at once when the host frees them.
TEST_F(RefHost, RecordsMovedToANewBlockAndDepartedRecordsFreed)
{
    refhost::HostOptions options;
    options.free_departed_records = true;
    ASSERT_TRUE(refhost::start(options));
    ASSERT_EQ(0, refhost::add_builtin(&titled));
    ASSERT_EQ(1, refhost::add_builtin(&titled));
    FilterRecord* before[2] = {refhost::record(0), refhost::record(1)};
    HWND window = before[0]->filter_window;
    ASSERT_TRUE(refhost::relocate_records());
    for (int i = 0; i < 2; ++i) {
        FilterRecord* now = refhost::record(i);
        EXPECT_NE(before[i], now) << i;
        EXPECT_FALSE(readable(before[i])) << i;
        EXPECT_EQ((FuncProc)titled_proc, now->func_proc) << i;
        EXPECT_EQ(now, now->services->filter_at(i)) << i;
    }
    EXPECT_EQ(window, refhost::record(0)->filter_window);
    EXPECT_EQ(2, refhost::run_pass());
    FilterRecord* departing = refhost::record(1);
    ASSERT_TRUE(refhost::remove(1));
    EXPECT_FALSE(readable(departing));
    EXPECT_FALSE(refhost::undo_remove());
}

// A filter window closed by the user and opened again: a new window, the record's word follows
// it, and the filter hears of the new one.
TEST_F(RefHost, FilterWindowClosedAndReopened)
{
    static int readies;
    static FilterRecord listening = {0, 0, 0, "listening", 0, nullptr, nullptr, nullptr,
                                     nullptr, 0, nullptr, nullptr, nullptr, nullptr, {0, 0},
                                     [](HWND, UINT message, WPARAM, LPARAM, void*,
                                        FilterRecord*) -> int {
                                         readies += message == HOSTMSG_WINDOW_READY;
                                         return 0;
                                     }};
    readies = 0;
    ASSERT_EQ(0, refhost::add_builtin(&listening));
    HWND first = refhost::record(0)->filter_window;
    ASSERT_TRUE(IsWindow(first));
    EXPECT_EQ(1, readies);
    EXPECT_FALSE(refhost::reopen_window(0)) << "a window is open";
    ASSERT_TRUE(refhost::close_window(0));
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(nullptr, refhost::record(0)->filter_window);
    ASSERT_TRUE(refhost::reopen_window(0));
    EXPECT_TRUE(IsWindow(refhost::record(0)->filter_window));
    EXPECT_EQ(2, readies);
}

// --- window layout -------------------------------------------------------------------------------

std::string rect_text(const RECT& r)
{
    char text[64];  // four longs and the punctuation
    snprintf(text, sizeof text, "(%ld,%ld)-(%ld,%ld)", r.left, r.top, r.right, r.bottom);
    return text;
}

bool inside(const RECT& r, const RECT& area)
{
    return r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom;
}

// The work area as the program found it, given back however the test ends.
struct WorkAreaKept {
    RECT kept;
    WorkAreaKept() { SystemParametersInfoA(SPI_GETWORKAREA, 0, &kept, 0); }
    ~WorkAreaKept() { SystemParametersInfoA(SPI_SETWORKAREA, 0, &kept, 0); }
};

// The windows a chain brings: the host's default one, hookwatch's lower one, chainwatch's tall
// one. Work areas of several screens, some with a task bar at the top or left; the room under
// the rows as the check program asks for its status window, or none as the command line does.
// Every window must end wholly in the work area, and the room in it, clear of every window,
// at least as high as asked.
TEST_F(RefHost, WindowsLaidOutInTheWorkAreaWithTheRoomBelowClearOfThem)
{
    static FilterRecord plain = {0, 0, 0, "plain"};
    static FilterRecord low = {FILTER_FLAG_WINDOW_SIZE, 320, 82, "low"};
    static FilterRecord tall = {FILTER_FLAG_WINDOW_SIZE, 576, 469, "tall"};
    WorkAreaKept kept;
    struct Case {
        const char* label;
        RECT area;
        int rows_windows;  // before the tall one, every third of them low
        bool with_tall;
        int below;
    } cases[] = {
        {"the check program on the pictures' screen", {0, 0, 1480, 700}, 6, true, 70},
        {"the check program, 1024x768 with a task bar below", {0, 0, 1024, 728}, 6, true, 70},
        {"the check program, task bar at the left and top", {120, 60, 1024, 768}, 6, true, 70},
        {"the command line's 34 filters on 1024x768", {0, 0, 1024, 768}, 33, true, 0},
        {"34 filters, 1024x768 with a task bar at the top", {0, 40, 1024, 768}, 33, true, 0},
        {"34 filters on 1920x1080 with a task bar at the left", {64, 0, 1920, 1080}, 33, true, 0},
        {"34 filters and room below on 1920x1080", {0, 0, 1920, 1040}, 33, true, 200},
        {"ten without a tall one, area off the corner", {200, 100, 1000, 700}, 10, false, 120},
        {"a single window", {0, 0, 800, 600}, 1, false, 70},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(refhost::start()) << c.label;
        for (int i = 0; i < c.rows_windows; ++i)
            ASSERT_EQ(i, refhost::add_builtin(i % 3 == 1 ? &low : &plain)) << c.label;
        int tall_index = c.with_tall ? refhost::add_builtin(&tall) : -1;
        ASSERT_EQ(tall_index, refhost::tall_window()) << c.label;
        ASSERT_TRUE(SystemParametersInfoA(SPI_SETWORKAREA, 0, (void*)&c.area, 0)) << c.label;
        RECT area;
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
        ASSERT_TRUE(EqualRect(&area, &c.area)) << c.label << ": work area " << rect_text(area);

        RECT room = refhost::lay_out_windows(tall_index, c.below);
        EXPECT_TRUE(inside(room, c.area)) << c.label << ": room " << rect_text(room);
        EXPECT_GE(room.bottom - room.top, c.below) << c.label << ": room " << rect_text(room);
        for (int i = 0; i < refhost::count(); ++i) {
            RECT r, both;
            GetWindowRect(refhost::record(i)->filter_window, &r);
            EXPECT_TRUE(inside(r, c.area))
                << c.label << ": window " << i << " at " << rect_text(r) << ", work area "
                << rect_text(c.area);
            EXPECT_FALSE(IntersectRect(&both, &r, &room))
                << c.label << ": window " << i << " at " << rect_text(r) << ", room "
                << rect_text(room);
        }
    }
}

// --- what hostile hosts and other parties do ----------------------------------------------------

TEST_F(RefHost, DuplicateCopiesTheRecordAndHoldsItsOwnModuleReference)
{
    ASSERT_TRUE(refhost::install_built("spin.auf", "spin.auf"));
    ASSERT_EQ(0, refhost::load("spin.auf"));
    refhost::record(0)->func_proc = titled_proc;  // as a hook would leave it
    refhost::record(0)->track_values[0] = 5;
    ASSERT_EQ(1, refhost::duplicate(0));
    FilterRecord* copy = refhost::record(1);
    EXPECT_EQ((FuncProc)titled_proc, copy->func_proc);
    EXPECT_EQ(refhost::record(0)->display_name, copy->display_name);
    EXPECT_EQ(refhost::record(0)->module_instance, copy->module_instance);
    ASSERT_NE(refhost::record(0)->track_values, copy->track_values) << "shares the track values";
    EXPECT_EQ(5, copy->track_values[0]);
    std::string path = refhost::plugin_folder() + "\\spin.auf";
    HMODULE m;
    ASSERT_TRUE(refhost::unload(0));
    EXPECT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &m));
    ASSERT_TRUE(refhost::unload(0));
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &m));
}

TEST_F(RefHost, ThunkCallsItsTargetFromMemoryOfItsOwn)
{
    ASSERT_EQ(0, refhost::add_builtin(&titled));
    FuncProc thunk = refhost::make_thunk(titled_proc);
    ASSERT_NE(nullptr, thunk);
    HMODULE module;
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    (LPCSTR)(void*)thunk, &module))
        << "the thunk lies in a module";
    refhost::log_clear();
    EXPECT_EQ(1, thunk(refhost::record(0), refhost::proc_record())) << "arguments lost on the way";
    EXPECT_EQ(1u, refhost::log().size());
    refhost::free_thunk(thunk);
}
