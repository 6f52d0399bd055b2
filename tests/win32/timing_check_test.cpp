// timing-check.exe as the release zip ships it, run under wine in a copy of the zip's layout (the
// plug-ins on top, the program and its two sample filters in check\): a full run shows the
// reference host's windows and its own, exits 0 and writes a report whose figures are those the
// run measured (its status lines name each sample filter by its wait) and chainwatch's table of
// the session, and leaves no plug-in folder behind; cut to one processor, it says it could not compare the counter between
// processors; a folder it cannot write sends the report to the temporary folder; the bad cases
// each end with one message, a non-zero exit and no report, found before the session.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "check/instance.h"
#include "check/report.h"
#include "refhost/refhost.h"

#include <tlhelp32.h>  // after windows.h, which refhost.h brings

namespace {

const DWORD kRunTimeoutMs = 60000;  // a run of a few passes takes a few seconds
// Characters of the longest line a message box shows unwrapped at 640 by 480 pixels, in the
// system's message font (about 8 pixels each for Latin letters).
const int kBoxLineMax = 60;

std::string g_unpacked;  // the zip's top folder, unpacked by the test's fixture

std::string read_file(const std::string& path)
{
    std::string data;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return data;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
    fclose(f);
    return data;
}

void write_file(const std::string& path, const std::string& data)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string temp_folder()
{
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    return std::string(temp, n);
}

// The zip's top folder: the only timing-plugins-* folder of the unpacked zip beside bin\.
std::string find_unpacked()
{
    std::string auf = refhost::built_auf_dir();  // build\auf
    std::string root = auf.substr(0, auf.find_last_of('\\')) + "\\check\\unpacked";
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((root + "\\timing-plugins-*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    FindClose(h);
    return root + "\\" + fd.cFileName;
}

// A copy of the zip's layout in a folder of its own, so that a case can take files away.
struct Layout {
    std::string top, check, exe, report;

    Layout()
    {
        char name[64];
        static int serial;
        snprintf(name, sizeof name, "timing-check-test-%lu-%d", (unsigned long)GetCurrentProcessId(), ++serial);
        top = temp_folder() + name;
        check = top + "\\check";
        exe = check + "\\timing-check.exe";
        report = check + "\\" TIMING_CHECK_REPORT;
        CreateDirectoryA(top.c_str(), nullptr);
        CreateDirectoryA(check.c_str(), nullptr);
        for (const char* file : {"hookwatch.auf", "chainlap.auf", "chainwatch.auf", "check\\timing-check.exe",
                                 "check\\" TIMING_CHECK_SAMPLE_2MS, "check\\" TIMING_CHECK_SAMPLE_5MS})
            EXPECT_TRUE(CopyFileA((g_unpacked + "\\" + file).c_str(), (top + "\\" + file).c_str(), FALSE))
                << "cannot copy " << file << " from " << g_unpacked;
    }
    ~Layout() { remove_tree(top); }

    static void remove_tree(const std::string& folder)
    {
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::string name = fd.cFileName, path = folder + "\\" + name;
                if (name == "." || name == "..") continue;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(path);
                else
                    DeleteFileA(path.c_str());
            } while (FindNextFileA(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryA(folder.c_str());
    }
};

// What one run of the program did.
struct CheckRun {
    bool finished = false;
    DWORD exit_code = 0;
    DWORD process_id = 0;
    std::string out, err;
    int filter_windows = 0;  // the most visible reference-host windows of the process at once
    bool status_window = false;
    std::vector<std::string> boxes;  // texts of the message boxes it showed (UTF-8), each answered OK
};

struct WindowCount {
    DWORD process;
    int filters;
    HWND status;
    HWND box;
};

BOOL CALLBACK count_window(HWND window, LPARAM param)
{
    WindowCount* c = (WindowCount*)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char cls[64];
    if (pid != c->process || !IsWindowVisible(window) || !GetClassNameA(window, cls, sizeof cls))
        return TRUE;
    if (strcmp(cls, "RefHostFilterWindow") == 0) c->filters++;
    if (strcmp(cls, "TimingCheckStatus") == 0) c->status = window;
    if (strcmp(cls, "#32770") == 0) c->box = window;  // a message box
    return TRUE;
}

// The message box's text (its static control), as UTF-8; then OK, as a user clicks it.
std::string answer_box(HWND box)
{
    wchar_t text[2048] = L"";
    GetDlgItemTextW(box, 0xFFFF, text, 2048);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    char utf8[8192] = "";
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    return utf8;
}

// Waits for the copies of the program that `parent` started and that still run (the one that
// removes its plug-in folder), so that the layout's files are free again when the run is over.
// Not for the editor it opens the report in.
void wait_for_copies(DWORD parent)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32 e;
    e.dwSize = sizeof e;
    for (BOOL more = Process32First(snapshot, &e); more; more = Process32Next(snapshot, &e)) {
        if (e.th32ParentProcessID != parent || lstrcmpiA(e.szExeFile, "timing-check.exe") != 0) continue;
        HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID);
        if (!child) continue;
        WaitForSingleObject(child, kRunTimeoutMs);
        CloseHandle(child);
    }
    CloseHandle(snapshot);
}

struct EditorFind {
    HWND editor;
};

BOOL CALLBACK find_editor(HWND window, LPARAM param)
{
    char cls[64], title[512];
    if (GetClassNameA(window, cls, sizeof cls) && strcmp(cls, "Notepad") == 0 &&
        GetWindowTextA(window, title, sizeof title) && strstr(title, "timing-check-report")) {
        ((EditorFind*)param)->editor = window;
        return FALSE;
    }
    return TRUE;
}

// Waits for an editor window showing the report, and closes it; false when none appeared.
bool close_report_editor()
{
    DWORD start = GetTickCount();
    do {
        EditorFind f = {nullptr};
        EnumWindows(find_editor, (LPARAM)&f);
        if (f.editor) {
            PostMessageA(f.editor, WM_CLOSE, 0, 0);
            return true;
        }
        Sleep(100);
    } while (GetTickCount() - start < 20000);
    return false;
}

// Runs the program in `layout`; with `close_early`, closes its status window once the session
// has its windows up, as a user who gives up; with `one_processor`, on the first processor only
// (as start /affinity 1 runs it).
CheckRun run_check(const Layout& layout, const std::string& arguments, bool close_early = false,
                   bool one_processor = false)
{
    CheckRun run;
    std::string out_path = layout.top + "\\out.txt", err_path = layout.top + "\\err.txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    std::string command = "\"" + layout.exe + "\" " + arguments;
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    if (CreateProcessA(layout.exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                       nullptr, layout.top.c_str(), &si, &pi)) {
        run.process_id = pi.dwProcessId;
        if (one_processor) SetProcessAffinityMask(pi.hProcess, 1);
        ResumeThread(pi.hThread);
        DWORD start = GetTickCount();
        while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
            WindowCount c = {pi.dwProcessId, 0, nullptr, nullptr};
            EnumWindows(count_window, (LPARAM)&c);
            run.filter_windows = std::max(run.filter_windows, c.filters);
            run.status_window |= c.status != nullptr;
            if (close_early && c.status && c.filters > 0) PostMessageA(c.status, WM_CLOSE, 0, 0);
            if (c.box && IsWindowEnabled(c.box)) {
                run.boxes.push_back(answer_box(c.box));
                EnableWindow(c.box, FALSE);  // answered: not read again while it closes
            }
            if (GetTickCount() - start > kRunTimeoutMs) {
                TerminateProcess(pi.hProcess, 99);
                WaitForSingleObject(pi.hProcess, INFINITE);
                break;
            }
        }
        GetExitCodeProcess(pi.hProcess, &run.exit_code);
        run.finished = run.exit_code != 99;
        wait_for_copies(pi.dwProcessId);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The plug-in folder the reference host made for the run (refhost-<process>-1) is gone once
// the run and the copy it started have ended.
bool plugin_folder_removed(const CheckRun& run)
{
    std::string folder = temp_folder() + "refhost-" + std::to_string(run.process_id) + "-1";
    return GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// The words after `head` on each line of `text` that starts with it, a line each.
std::vector<std::vector<std::string>> rows_of(const std::string& text, const std::string& head)
{
    std::vector<std::vector<std::string>> rows;
    for (size_t at = text.find("\n" + head); at != std::string::npos; at = text.find("\n" + head, at + 1)) {
        size_t start = at + 1 + head.size(), end = text.find('\r', start);
        std::istringstream words(text.substr(start, end - start));
        rows.emplace_back();
        for (std::string w; words >> w;) rows.back().push_back(w);
    }
    return rows;
}

// A figure of chainwatch's table: milliseconds with three decimals.
bool ms_figure(const std::string& s)
{
    size_t point = s.find('.');
    return point != std::string::npos && point > 0 && s.size() == point + 4 &&
           s.find_first_not_of("0123456789.") == std::string::npos;
}

std::string ms(double seconds)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    return text;
}

// The --figures file: named counter figures, then a header and one row per pass.
struct Figures {
    std::map<std::string, std::string> named;
    std::map<std::string, std::vector<double>> column;
    size_t rows = 0;
};

Figures read_figures(const std::string& path)
{
    Figures f;
    std::istringstream in(read_file(path));
    std::string line;
    std::vector<std::string> header;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
        if (cells.size() == 2 && header.empty()) {
            f.named[cells[0]] = cells[1];
        } else if (header.empty()) {
            header = cells;
        } else {
            for (size_t i = 0; i < cells.size() && i < header.size(); ++i)
                f.column[header[i]].push_back(strtod(cells[i].c_str(), nullptr));
            f.rows++;
        }
    }
    return f;
}

TEST(TimingCheck, FullRunShowsTheWindowsAndReportsWhatItMeasured)
{
    Layout layout;
    // A stale report, longer than the new one: it is replaced, not written over in part.
    write_file(layout.report, std::string(200000, 'x'));
    const long passes = 20;
    std::string figures_path = layout.top + "\\figures.tsv";
    CheckRun run = run_check(layout, "--no-open --passes 20 --figures \"" + figures_path + "\"");
    ASSERT_TRUE(run.finished) << "did not end within a minute";
    ASSERT_EQ(0u, run.exit_code) << "out:\n" << run.out << "err:\n" << run.err;
    EXPECT_EQ(7, run.filter_windows) << "the chain's filter windows, seen at once";
    EXPECT_TRUE(run.status_window) << "its own status window";
    EXPECT_TRUE(has(run.out, "the report is written: " + layout.report)) << run.out;

    std::string r = read_file(layout.report);
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ("\xEF\xBB\xBF", r.substr(0, 3));
    EXPECT_FALSE(has(r, "xxx")) << "the stale report's bytes are left at its end";
    for (size_t at = r.find('\n'); at != std::string::npos; at = r.find('\n', at + 1))
        ASSERT_EQ('\r', r[at - 1]) << "bare LF at byte " << at;
    for (const char* item : {"■ この PC", "■ パフォーマンス カウンタ", "■ この PC でのウィンドウ更新のコスト",
                             "■ セッション: デモのチェーン", "■ まとめ", "The PC", "The performance counter",
                             "Window work on this PC", "The session: the demo's chain", "What to do with it",
                             "(run under wine ", "    ID 0  ペルナモ：○", "    ID 1  spin 2ms：○",
                             "    ID 2  ペルナモ2：○", "    ID 3  spin 5ms：○", "    ID 4  ペルナモ3：○",
                             "    ID 5  ペルナモFP：×", "    ID 6  フィルタ別処理時間：○"})
        EXPECT_TRUE(has(r, item)) << "missing: " << item << "\nin:\n" << r;

    // The PC and its counter, as this process sees them.
    Figures f = read_figures(figures_path);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_EQ(std::to_string(frequency.QuadPart), f.named["frequency"]);
    DWORD_PTR process_mask = 0, system_mask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
    int usable = 0;
    for (; process_mask; process_mask &= process_mask - 1) usable++;
    EXPECT_EQ(std::to_string(si.dwNumberOfProcessors), f.named["processors"]);
    EXPECT_EQ(std::to_string(usable), f.named["processors_visited"]);
    EXPECT_TRUE(has(r, "Processors:        " + std::to_string(si.dwNumberOfProcessors) +
                           " (the check could use " + std::to_string(usable) + ")\r\n")) << r;
    long reads = atol(f.named["reads"].c_str()), steps = atol(f.named["backward_steps"].c_str());
    EXPECT_GT(reads, 0);
    std::string went_back = steps == 0 ? "Ran backwards:     no ("
                                       : "Ran backwards:     yes: " + std::to_string(steps) + " times";
    EXPECT_TRUE(has(r, went_back)) << r;

    // Every pass read, and each reading holds what its span holds.
    ASSERT_EQ((size_t)passes, f.rows);
    for (const char* column : {"lap2", "lap3", "hookwatch", "spin_2ms_call", "spin_5ms_call", "lap2_call", "lap3_call"})
        ASSERT_EQ(f.rows, f.column[column].size()) << column;
    double tick = 1.0 / (double)frequency.QuadPart, text = 1e-7;  // the texts' last digit
    std::vector<double>& lap2 = f.column["lap2"];
    std::vector<double>& lap3 = f.column["lap3"];
    std::vector<double>& hooked = f.column["hookwatch"];
    for (size_t i = 0; i < f.rows; ++i) {
        EXPECT_GE(lap2[i], 0.002 - tick - text) << "pass " << i + 1 << ": the 2 ms filter's span";
        EXPECT_GE(hooked[i], 0.005 - tick - text) << "pass " << i + 1 << ": the 5 ms filter";
        EXPECT_GE(lap3[i], lap2[i] + hooked[i] - text) << "pass " << i + 1 << ": ペルナモ3's span holds ペルナモ2's and the 5 ms filter";
        EXPECT_GE(f.column["spin_5ms_call"][i], hooked[i] - text) << "pass " << i + 1 << ": the host's timing holds hookwatch's";
    }

    // The report's figures are the medians of those passes.
    // ペルナモ3's window work is a difference of three figures, whose last bit depends on the
    // order of the sums (and on x87 registers): a median on a rounding tie then prints either
    // way. So it comes from the report's own sums over the passes of the figures file.
    std::vector<double> titles, boxes, filters3;
    std::vector<check::Pass> figured(f.rows);
    for (size_t i = 0; i < f.rows; ++i) {
        titles.push_back(f.column["lap2_call"][i]);
        titles.push_back(f.column["lap3_call"][i]);
        boxes.push_back(f.column["spin_5ms_call"][i] - hooked[i]);
        filters3.push_back(f.column["spin_2ms_call"][i] + hooked[i]);
        figured[i] = check::Pass{{lap2[i], lap3[i], hooked[i]}, f.column["spin_2ms_call"][i],
                                 f.column["spin_5ms_call"][i], f.column["lap2_call"][i],
                                 f.column["lap3_call"][i]};
    }
    check::Findings summed;
    check::sum_up(figured, 0.002, 0.005, &summed);
    check::Spread title = check::spread_of(titles), box = check::spread_of(boxes);
    std::string expected[] = {
        "A lap point's title update:      median " + ms(title.median) + ", max " + ms(title.max) + " (40 calls)",
        "hookwatch's text-box update:     median " + ms(box.median) + ", max " + ms(box.max) + " (20 calls)",
        "medians of 20 passes",
        "reading " + ms(check::spread_of(lap3).median) + " / nominal 7.000 ms / the filters as the host measured them " +
            ms(check::spread_of(filters3).median) + " / window work and the host's loop " + ms(summed.window_work[1].median),
        "That is why ペルナモ3 showed " + ms(check::spread_of(lap3).median) + " here: ",
        "reading " + ms(check::spread_of(hooked).median) + " / nominal 5.000 ms / its filter's call alone",
        "読み取り値 " + ms(check::spread_of(lap2).median) + " / 公称 2.000 ms",
    };
    for (const std::string& e : expected) EXPECT_TRUE(has(r, e)) << "missing: " << e << "\nin:\n" << r;

    // chainwatch's table in each language: its passes track at the session's 20 passes, a row
    // for every filter with a processing step, timed (four figures), and the sum; the sample
    // filters' medians at least what they wait. Then its whole run since it was switched on:
    // each row's calls, total, mean, 99th percentile, maximum and share.
    EXPECT_EQ(2u, count_of(r, "\n    単位 ms、直近 20 パス (パス 1～20)\r\n      # フィルタ")) << r;
    EXPECT_EQ(2u, count_of(r, "\n    オンから: 20 パス\r\n")) << r;
    EXPECT_EQ(2u, count_of(r, "\n    オンから: ")) << r;
    for (const char* head : {"      0 ペルナモ ", "      1 spin 2ms ", "      2 ペルナモ2 ", "      3 spin 5ms ",
                             "      4 ペルナモ3 ", "        合計 "}) {
        std::vector<std::vector<std::string>> rows, whole;
        for (const std::vector<std::string>& w : rows_of(r, head)) (w.size() == 6 ? whole : rows).push_back(w);
        ASSERT_EQ(2u, rows.size()) << "chainwatch's row '" << head << "' in each language:\n" << r;
        ASSERT_EQ(2u, whole.size()) << "chainwatch's whole-run row '" << head << "' in each language:\n" << r;
        for (const std::vector<std::string>& w : rows) {
            ASSERT_EQ(4u, w.size()) << head;
            EXPECT_TRUE(ms_figure(w[0]) && ms_figure(w[1]) && ms_figure(w[2])) << head << w[0] << " " << w[1] << " " << w[2];
            EXPECT_EQ('%', w[3].back()) << head << w[3];
        }
        for (const std::vector<std::string>& w : whole) {
            EXPECT_GT(atol(w[0].c_str()), 0) << head << w[0];
            EXPECT_TRUE(ms_figure(w[2]) && ms_figure(w[3]) && ms_figure(w[4])) << head << w[2] << " " << w[3] << " " << w[4];
            EXPECT_EQ('%', w[5].back()) << head << w[5];
        }
        if (has(head, "spin")) {
            EXPECT_GE(atof(rows[0][1].c_str()), has(head, "2ms") ? 2.0 : 5.0) << head << "median";
            EXPECT_GE(atof(whole[0][2].c_str()), has(head, "2ms") ? 2.0 : 5.0) << head << "mean";
        }
    }
    EXPECT_FALSE(has(r, "chainwatch showed no table")) << r;
    EXPECT_TRUE(plugin_folder_removed(run)) << "the plug-in folder of the session is left in " << temp_folder();
}

// Cut to one of the PC's processors, it says how many it could use and that it did not compare
// the counter between processors.
TEST(TimingCheck, OneProcessorOfSeveralComparesNothing)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    if (si.dwNumberOfProcessors < 2) GTEST_SKIP() << "this PC has one processor";
    Layout layout;
    CheckRun run = run_check(layout, "--no-open --passes 2", false, true);
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(0u, run.exit_code) << run.out << run.err;
    std::string r = read_file(layout.report);
    for (const std::string& shown :
         {"Processors:        " + std::to_string(si.dwNumberOfProcessors) + " (the check could use 1)\r\n",
          std::string("over 1 processor, 4 rounds"), std::string("the counter was not compared between processors")})
        EXPECT_TRUE(has(r, shown)) << "missing: " << shown << "\nin:\n" << r;
    EXPECT_FALSE(has(r, "can be trusted:")) << r;
    EXPECT_FALSE(has(r, "this PC has one processor")) << r;
}

// A report that cannot be written beside the program (here: a folder stands in its name) goes to
// the temporary folder, and the program says so.
TEST(TimingCheck, ReportGoesToTheTemporaryFolderWhenItsFolderCannotBeWritten)
{
    Layout layout;
    ASSERT_TRUE(CreateDirectoryA(layout.report.c_str(), nullptr));
    std::string in_temp = temp_folder() + TIMING_CHECK_REPORT;
    DeleteFileA(in_temp.c_str());
    CheckRun run = run_check(layout, "--no-open --passes 3");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.exit_code) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "cannot be written, so the report went to the temporary folder: " + in_temp))
        << run.out;
    EXPECT_EQ("\xEF\xBB\xBF", read_file(in_temp).substr(0, 3)) << in_temp;
    DeleteFileA(in_temp.c_str());
}

// Double-clicked, as a user starts it: every message is a box (answered here as a user would),
// and the report opens in an editor at the end.
TEST(TimingCheck, DoubleClickedItTellsInBoxesAndOpensTheReport)
{
    Layout layout;
    ASSERT_TRUE(DeleteFileA((layout.top + "\\hookwatch.auf").c_str()));
    CheckRun run = run_check(layout, "");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1u, run.exit_code);
    ASSERT_EQ(1u, run.boxes.size());
    EXPECT_TRUE(has(run.boxes[0], "hookwatch.auf が見つかりません。")) << run.boxes[0];
    EXPECT_TRUE(has(run.boxes[0], "hookwatch.auf is missing.")) << run.boxes[0];

    ASSERT_TRUE(CopyFileA((g_unpacked + "\\hookwatch.auf").c_str(), (layout.top + "\\hookwatch.auf").c_str(), FALSE));
    run = run_check(layout, "--passes 3");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.exit_code) << run.err;
    ASSERT_EQ(1u, run.boxes.size());
    EXPECT_TRUE(has(run.boxes[0], "レポートを書きました: " + layout.report)) << run.boxes[0];
    EXPECT_TRUE(has(run.boxes[0], "the report is written: " + layout.report)) << run.boxes[0];
    EXPECT_TRUE(close_report_editor()) << "no editor window showed the report";
    EXPECT_EQ("", run.out + run.err) << "a double-clicked program has nobody to read its output";

    // A bad option: its message once in each language, and a usage whose lines fit a box.
    run = run_check(layout, "--fast");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(2u, run.exit_code);
    ASSERT_EQ(1u, run.boxes.size());
    const std::string& box = run.boxes[0];
    EXPECT_EQ(1u, count_of(box, "unknown argument --fast")) << box;
    EXPECT_EQ(1u, count_of(box, "不明な引数です: --fast")) << box;
    EXPECT_TRUE(has(box, "--passes N")) << box;
    std::istringstream lines(box);
    for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        int characters = MultiByteToWideChar(CP_UTF8, 0, l.c_str(), -1, nullptr, 0) - 1;
        EXPECT_LE(characters, kBoxLineMax) << "a line the box would wrap: " << l;
    }
}

// Each bad case: a message naming what is wrong, a non-zero exit, and nothing written; a report
// already there is left as it was.
TEST(TimingCheck, BadCasesEndWithAMessageAndNothingHalfDone)
{
    struct Case {
        const char* name;
        const char* remove;      // file of the layout taken away first
        bool hold_mutex;         // another copy runs
        bool close_early;        // the user closes the status window during the session
        std::string arguments;
        DWORD exit_code;
        const char* message;
    } cases[] = {
        {"hookwatch.auf missing", "hookwatch.auf", false, false, "", 1, "hookwatch.auf is missing"},
        {"chainlap.auf missing", "chainlap.auf", false, false, "", 1, "chainlap.auf is missing"},
        {"chainwatch.auf missing", "chainwatch.auf", false, false, "", 1, "chainwatch.auf is missing"},
        {"2 ms sample missing", "check\\" TIMING_CHECK_SAMPLE_2MS, false, false, "", 1, TIMING_CHECK_SAMPLE_2MS " is missing"},
        {"5 ms sample missing", "check\\" TIMING_CHECK_SAMPLE_5MS, false, false, "", 1, TIMING_CHECK_SAMPLE_5MS " is missing"},
        {"second copy", nullptr, true, false, "", 1, "timing-check is already running"},
        {"closed during the session", nullptr, false, true, "", 1, "the check stopped before its end; no report was written"},
        {"report folder missing", nullptr, false, false, "--report \"no-such-folder\\r.txt\"", 1, "cannot write the report to"},
        {"figures folder missing", nullptr, false, false, "--figures \"no-such-folder\\f.tsv\"", 1, "cannot write no-such-folder"},
        {"an option for a file", nullptr, false, false, "--report --no-open", 2, "missing value after --report"},
        {"passes out of range", nullptr, false, false, "--passes 0", 2, "--passes takes a whole number from 1 to 10000, not 0"},
        {"passes too many", nullptr, false, false, "--passes 10001", 2,
         "--passes takes a whole number from 1 to 10000, not 10001"},
        {"unknown option", nullptr, false, false, "--fast", 2, "unknown argument --fast"},
    };
    for (const Case& c : cases) {
        Layout layout;
        if (c.remove) {
            ASSERT_TRUE(DeleteFileA((layout.top + "\\" + c.remove).c_str())) << c.name;
        }
        write_file(layout.report, "the last run's report");
        HANDLE mutex = c.hold_mutex ? CreateMutexA(nullptr, FALSE, TIMING_CHECK_MUTEX) : nullptr;
        CheckRun run = run_check(layout, "--no-open " + c.arguments, c.close_early);
        if (mutex) CloseHandle(mutex);
        ASSERT_TRUE(run.finished) << c.name;
        EXPECT_EQ(c.exit_code, run.exit_code) << c.name;
        EXPECT_TRUE(has(run.err, c.message)) << c.name << ": " << run.err;
        if (c.exit_code == 1 && c.remove) {
            EXPECT_TRUE(has(run.err, "unpack the whole zip first")) << c.name << ": " << run.err;
        }
        EXPECT_EQ("the last run's report", read_file(layout.report)) << c.name;
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((layout.top + "\\--no-open").c_str())) << c.name;
        if (!c.close_early) {
            EXPECT_EQ(0, run.filter_windows) << c.name << ": found only after the session began";
        } else {
            EXPECT_TRUE(plugin_folder_removed(run)) << c.name << ": the plug-in folder is left";
        }
    }

    // Without an earlier report, a stopped run leaves none: the file it opened at its start goes.
    Layout layout;
    CheckRun run = run_check(layout, "--no-open", true);
    EXPECT_EQ(1u, run.exit_code);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(layout.report.c_str()));
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    g_unpacked = find_unpacked();
    if (g_unpacked.empty()) {
        fprintf(stderr, "no unpacked release zip beside the build's bin folder\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
