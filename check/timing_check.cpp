// timing-check.exe: for the people who install the plug-ins. Double-clicked in the release
// zip's check folder, it plays a user's session with the three plug-ins of the zip's top folder
// in the reference host's real windows on the desktop (the demo's chain, hookwatch first off
// with its status as its track moves, then on with chainwatch), checks the performance counter
// on every processor, writes timing-check-report.txt beside itself (or in the temporary folder
// when that folder cannot be written) and opens it. Options for tests and scripts: --passes, --report,
// --figures, --no-open. When it has ended, a copy of it removes the plug-in folder it used.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cpuid.h>

#include <algorithm>
#include <string>
#include <vector>

#include "check/instance.h"
#include "check/report.h"
#include "refhost/refhost.h"

#include <shellapi.h>  // after windows.h, which refhost.h brings

namespace {

// Short lines without columns, so that a message box shows it as it stands.
const wchar_t kUsage[] =
    L"timing-check [--passes N] [--report FILE]\n"
    L"        [--figures FILE] [--no-open]\n"
    L"--passes N: passes with hookwatch and chainwatch on\n"
    L"    (2 to 10000, default 100)\n"
    L"--report FILE: write the report there (default:\n"
    L"    " TIMING_CHECK_REPORT L" beside\n"
    L"    timing-check.exe, or in the temporary folder\n"
    L"    when that folder cannot be written)\n"
    L"--figures FILE: also write what the run measured\n"
    L"    there, tab-separated, for tests\n"
    L"--no-open: do not open the report; messages go\n"
    L"    to the output streams, not to boxes\n";
// The copy of the program that removes the session's plug-in folder: --remove-after HANDLE FOLDER.
const wchar_t kRemoveAfter[] = L"--remove-after";
const DWORD kRemoveTries = 50, kRemoveRetryMs = 100;  // while the ended check's files are let go

// chainwatch's table is read once it covers every pass of the session.
const long kDefaultPasses = 100, kMinPasses = 1, kMaxPasses = 10000;
const int kHookwatchTextBox = 2234;  // control identifier of hookwatch's text box
const int kChainwatchTable = 2235;   // and of chainwatch's table
const DWORD kStatusStepMs = 300;     // the ID track rests this long on each filter
const DWORD kPassGapMs = 30;         // pause between passes, so that a person can watch
// chainwatch's timer shows a table within a quarter second of the last pass; a busy machine may
// take longer, but not this long.
const DWORD kTableWaitMs = 10000;
const long kTablePassesMin = 10, kTablePassesMax = 1000;  // chainwatch's "passes" track
const int kReadRuns = 21;            // runs of back-to-back counter reads for a read's cost
const int kReadsPerRun = 10000;
const int kTours = 4;                // times the reading thread goes over every processor
const int kReadsPerVisit = 20000;    // counter reads on each processor at each visit
const wchar_t kTitle[] = L"timing-check";

// The demo's chain, in the order the host runs it; chainwatch last, so that each of its passes
// is one of the host's.
enum { START, SPIN_2MS, LAP_2, SPIN_5MS, LAP_3, HOOKWATCH, CHAINWATCH, CHAIN_LENGTH };
enum Source { CHAINLAP_FILE, SPIN_2MS_FILE, SPIN_5MS_FILE, HOOKWATCH_FILE, CHAINWATCH_FILE, SOURCES };
struct Link {
    const char* installed;  // name in the plug-in folder; chainlap's copies take their role from it
    Source source;
    double spin_seconds;    // for the sample filters: how long they busy-wait (their nominal time)
};
// The sample filters "spin 2ms" and "spin 5ms" wait that long by the counter's own frequency.
const Link kChain[CHAIN_LENGTH] = {
    {"chainlap.auf", CHAINLAP_FILE, 0},  {"spin-2ms.auf", SPIN_2MS_FILE, 0.002},
    {"chainlap2.auf", CHAINLAP_FILE, 0}, {"spin-5ms.auf", SPIN_5MS_FILE, 0.005},
    {"chainlap3.auf", CHAINLAP_FILE, 0}, {"hookwatch.auf", HOOKWATCH_FILE, 0},
    {"chainwatch.auf", CHAINWATCH_FILE, 0},
};

struct Options {
    long passes = kDefaultPasses;
    std::wstring report, figures;
    bool no_open = false;
};

// --- texts, paths and messages -------------------------------------------------------------------

std::wstring wide(const std::string& text) { return refhost::wide_from_utf8(text); }
std::string utf8(const std::wstring& text) { return refhost::utf8_from_wide(text); }

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...)
{
    char text[512];  // the longest: a status line, or a processor's maker and model numbers
    va_list args;
    va_start(args, f);
    vsnprintf(text, sizeof text, f, args);
    va_end(args);
    return text;
}

bool g_no_open;  // scripted: messages to the output streams, never a box waiting for a click
HWND g_status;   // the program's own status window, owner of its message boxes

// A message to the user, in Japanese and then English.
void tell(const std::string& japanese, const std::string& english, bool error)
{
    if (g_no_open) {
        FILE* stream = error ? stderr : stdout;
        fprintf(stream, "timing-check: %s\n%s\n", japanese.c_str(), english.c_str());
        fflush(stream);
        return;
    }
    MessageBoxW(g_status, wide(japanese + "\n\n" + english).c_str(), kTitle,
                MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

std::wstring folder_of(const std::wstring& path)
{
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

std::wstring program_folder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L".";
    return folder_of(std::wstring(path, n));
}

bool file_exists(const std::wstring& path)
{
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// --- options -------------------------------------------------------------------------------------

bool whole_number(const wchar_t* text, long low, long high, long* out)
{
    if (!text || *text < L'0' || *text > L'9') return false;
    wchar_t* end;
    long value = wcstol(text, &end, 10);
    if (*end || value < low || value > high) return false;
    *out = value;
    return true;
}

// Returns -1 when the check should run, otherwise the exit code.
int parse_options(Options* o)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 2;
    for (int i = 1; i < argc; ++i) g_no_open |= wcscmp(argv[i], L"--no-open") == 0;
    o->no_open = g_no_open;
    int rc = -1;
    std::string ja, en;  // what is wrong, in each language
    for (int i = 1; i < argc && rc < 0; ++i) {
        const wchar_t* flag = argv[i];
        // A value never starts with "--": "--report --no-open" lacks a file, it does not name one.
        const wchar_t* value =
            i + 1 < argc && wcsncmp(argv[i + 1], L"--", 2) != 0 ? argv[i + 1] : nullptr;
        if (wcscmp(flag, L"--no-open") == 0) continue;
        if (wcscmp(flag, L"--help") == 0 || wcscmp(flag, L"-h") == 0) {
            rc = 0;
            break;
        }
        bool takes_value = wcscmp(flag, L"--passes") == 0 || wcscmp(flag, L"--report") == 0 ||
                           wcscmp(flag, L"--figures") == 0;
        rc = 2;
        if (!takes_value) {
            ja = "不明な引数です: " + utf8(flag);
            en = "unknown argument " + utf8(flag);
        } else if (!value || !*value) {
            ja = utf8(flag) + " の値がありません";
            en = "missing value after " + utf8(flag);
        } else if (wcscmp(flag, L"--passes") == 0 && !whole_number(value, kMinPasses, kMaxPasses, &o->passes)) {
            ja = "--passes の値は 1 から 10000 までの整数です (" + utf8(value) + " ではなく)";
            en = "--passes takes a whole number from 1 to 10000, not " + utf8(value);
        } else {
            if (wcscmp(flag, L"--report") == 0) o->report = value;
            if (wcscmp(flag, L"--figures") == 0) o->figures = value;
            rc = -1;
            ++i;
        }
    }
    LocalFree(argv);
    if (rc == 0 && g_no_open)
        fputs(utf8(kUsage).c_str(), stdout);
    else if (rc == 0)
        MessageBoxW(nullptr, kUsage, kTitle, MB_OK | MB_ICONINFORMATION);
    else if (rc == 2)
        tell(ja, en + "\n\n" + utf8(kUsage), true);
    return rc;
}

// --- the output files ------------------------------------------------------------------------------

// A file the run writes (the report, the figures), opened before the session so that a folder
// that cannot be written is known before anything runs; deleted again when the run fails and the
// file was not there before.
struct OutputFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
    bool created = false;
};

bool open_output(const std::wstring& path, OutputFile* r)
{
    r->path = path;
    r->handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    r->created = GetLastError() != ERROR_ALREADY_EXISTS;
    return r->handle != INVALID_HANDLE_VALUE;
}

void abandon_output(OutputFile* r)
{
    if (r->handle == INVALID_HANDLE_VALUE) return;
    CloseHandle(r->handle);
    r->handle = INVALID_HANDLE_VALUE;
    if (r->created) DeleteFileW(r->path.c_str());
}

bool write_output(OutputFile* r, const std::string& text)
{
    DWORD written = 0;
    bool ok = SetFilePointer(r->handle, 0, nullptr, FILE_BEGIN) == 0 &&
              WriteFile(r->handle, text.data(), (DWORD)text.size(), &written, nullptr) &&
              written == text.size() && SetEndOfFile(r->handle);
    CloseHandle(r->handle);
    r->handle = INVALID_HANDLE_VALUE;
    if (!ok && r->created) DeleteFileW(r->path.c_str());
    return ok;
}

// --- the PC and its counter ----------------------------------------------------------------------

// The version Windows itself reports (GetVersionEx reports 6.2 on Windows 8.1 and later to a
// program without a compatibility manifest; RtlGetVersion does not).
std::string windows_version()
{
    typedef LONG(WINAPI * RtlGetVersionFn)(OSVERSIONINFOEXW*);
    OSVERSIONINFOEXW v;
    memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    RtlGetVersionFn get = ntdll ? (RtlGetVersionFn)(void*)GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (!get || get(&v) != 0) {
        v.dwOSVersionInfoSize = sizeof v;
        if (!GetVersionExW((OSVERSIONINFOW*)&v)) return "?";
    }
    unsigned major = v.dwMajorVersion, minor = v.dwMinorVersion;
    const char* name = "Windows";
    bool server = v.wProductType != VER_NT_WORKSTATION;
    if (major == 5 && minor == 0) name = "Windows 2000";
    else if (major == 5 && minor == 1) name = "Windows XP";
    else if (major == 5 && minor == 2) name = server ? "Windows Server 2003" : "Windows XP x64";
    else if (major == 6 && minor == 0) name = server ? "Windows Server 2008" : "Windows Vista";
    else if (major == 6 && minor == 1) name = server ? "Windows Server 2008 R2" : "Windows 7";
    else if (major == 6 && minor == 2) name = server ? "Windows Server 2012" : "Windows 8";
    else if (major == 6 && minor == 3) name = server ? "Windows Server 2012 R2" : "Windows 8.1";
    else if (major == 10) name = server ? "Windows Server" : v.dwBuildNumber >= 22000 ? "Windows 11" : "Windows 10";
    std::string text = format("%s %u.%u.%lu", name, major, minor, (unsigned long)v.dwBuildNumber);
    if (v.szCSDVersion[0]) text += " " + utf8(v.szCSDVersion);
    return text;
}

std::string wine_version()
{
    typedef const char*(CDECL * WineVersionFn)(void);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    WineVersionFn get = ntdll ? (WineVersionFn)(void*)GetProcAddress(ntdll, "wine_get_version") : nullptr;
    return get ? get() : "";
}

// The processor's own name (its brand string), or its maker and model numbers on a processor
// that has none.
std::string processor_name()
{
    unsigned a, b, c, d;
    if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000004) {
        unsigned words[12];
        for (unsigned leaf = 0; leaf < 3; ++leaf)
            __get_cpuid(0x80000002 + leaf, &words[leaf * 4], &words[leaf * 4 + 1],
                        &words[leaf * 4 + 2], &words[leaf * 4 + 3]);
        std::string name((const char*)words, sizeof words);
        name.resize(strnlen(name.c_str(), sizeof words));
        size_t first = name.find_first_not_of(' ');
        if (first != std::string::npos) return name.substr(first);
    }
    if (!__get_cpuid(0, &a, &b, &c, &d)) return "x86 (no CPUID)";
    char vendor[13];
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    return format("%s family %u model %u stepping %u", vendor, (a >> 8) & 15, (a >> 4) & 15, a & 15);
}

int64_t counter()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

// Median cost of one counter read, in seconds.
double read_cost(int64_t frequency)
{
    std::vector<double> runs;
    for (int r = 0; r < kReadRuns; ++r) {
        int64_t first = counter();
        for (int i = 0; i < kReadsPerRun; ++i) counter();
        runs.push_back((double)(counter() - first) / (kReadsPerRun + 1) / (double)frequency);
    }
    return check::spread_of(runs).median;
}

struct Tour {
    check::CounterWatch watch;
    int visited = 0;
};

// One thread goes from processor to processor, reading the counter on each in turn; every
// read is compared with the one before it, made on this processor or the last.
DWORD WINAPI tour_processors(void* param)
{
    Tour* t = (Tour*)param;
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) || !process_mask)
        process_mask = 1;
    for (DWORD_PTR bit = 1; bit; bit <<= 1) t->visited += (process_mask & bit) ? 1 : 0;
    for (int round = 0; round < kTours; ++round) {
        for (DWORD_PTR bit = 1; bit; bit <<= 1) {
            if (!(process_mask & bit)) continue;
            if (t->visited > 1) {
                SetThreadAffinityMask(GetCurrentThread(), bit);
                Sleep(0);  // moves to that processor now
            }
            for (int i = 0; i < kReadsPerVisit; ++i) t->watch.read(counter());
        }
    }
    return 0;
}

bool tour_counter(Tour* t)
{
    HANDLE thread = CreateThread(nullptr, 0, tour_processors, t, 0, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}

// --- the status window ---------------------------------------------------------------------------

bool g_cancelled;  // the user closed a window: the check stops, no report
HWND g_status_text;

LRESULT CALLBACK status_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_CLOSE) {
        g_cancelled = true;
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

const int kStatusWidth = 1024, kStatusHeight = 40, kStatusInset = 6;
const DWORD kStatusStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;

// Sizes the status window to `width` outer pixels at most, its text to fit, and puts it at x, y.
void fit_status_window(int x, int y, int width)
{
    if (!g_status) return;
    RECT r = {0, 0, kStatusWidth, kStatusHeight};
    AdjustWindowRect(&r, kStatusStyle, FALSE);
    int frame = (r.right - r.left) - kStatusWidth;
    if (width > r.right - r.left) width = r.right - r.left;
    if (width < frame + 2 * kStatusInset) width = frame + 2 * kStatusInset;
    SetWindowPos(g_status, nullptr, x, y, width, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(g_status_text, nullptr, 0, 0, width - frame - 2 * kStatusInset, kStatusHeight - 6,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// At the work area's top left until the filter windows are up, then below them.
void open_status_window()
{
    WNDCLASSW wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = status_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"TimingCheckStatus";
    RegisterClassW(&wc);
    g_status = CreateWindowExW(0, wc.lpszClassName, kTitle, kStatusStyle, 0, 0, kStatusWidth,
                               kStatusHeight, nullptr, nullptr, wc.hInstance, nullptr);
    if (!g_status) return;
    g_status_text = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT,
                                    kStatusInset, 4, kStatusWidth - 2 * kStatusInset,
                                    kStatusHeight - 6, g_status, nullptr, wc.hInstance, nullptr);
    SendMessageW(g_status_text, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), 0);
    RECT area = {0, 0, 1024, 768};
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    fit_status_window(area.left + 8, area.top + 8, area.right - area.left - 16);
}

// The height of the status window with its frame.
int status_window_height()
{
    RECT r;
    return g_status && GetWindowRect(g_status, &r) ? r.bottom - r.top : 0;
}

void show_status(const std::string& japanese, const std::string& english)
{
    if (g_status_text) SetWindowTextW(g_status_text, wide(japanese + "\n" + english).c_str());
    refhost::pump_messages();
}

void close_status_window()
{
    if (g_status) DestroyWindow(g_status);
    g_status = g_status_text = nullptr;
    refhost::pump_messages();
}

// Keeps the windows answering for `ms`; false once the user closed one of them.
bool pace(DWORD ms)
{
    DWORD start = GetTickCount();
    do {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        refhost::pump_messages();
        if (g_cancelled || refhost::close_requested()) return false;
    } while (GetTickCount() - start < ms);
    return true;
}

// --- the session ---------------------------------------------------------------------------------

bool read_pass(int64_t frequency, check::Pass* p)
{
    double f = (double)frequency;
    std::string lap2 = refhost::title(LAP_2), lap3 = refhost::title(LAP_3);
    std::string box = refhost::child_text(HOOKWATCH, kHookwatchTextBox);
    // chainlap: "name sec:1.23456E-003"; hookwatch: "name：1.234568E-003(sec)" (full-width colon).
    if (!refhost::seconds_in_text(lap2, " sec:", "", &p->reading[check::READ_LAP_2]) ||
        !refhost::seconds_in_text(lap3, " sec:", "", &p->reading[check::READ_LAP_3]) ||
        !refhost::seconds_in_text(box, "\x81\x46", "(sec)", &p->reading[check::READ_HOOKWATCH]))
        return false;
    p->spin_2ms = refhost::call_ticks(SPIN_2MS) / f;
    p->spin_5ms = refhost::call_ticks(SPIN_5MS) / f;
    p->lap_2 = refhost::call_ticks(LAP_2) / f;
    p->lap_3 = refhost::call_ticks(LAP_3) / f;
    return true;
}

// Installs the chain into the host's plug-in folder (in the temporary folder) and loads it.
bool load_chain(const std::wstring* sources, std::string* problem)
{
    if (!refhost::start()) {
        *problem = "cannot make a plug-in folder in the temporary folder";
        return false;
    }
    refhost::set_logging(false);  // the log would grow on every counter read of the sample filters
    std::vector<std::string> names;
    for (const Link& link : kChain) {
        if (!refhost::install(sources[link.source], link.installed)) {
            *problem = "cannot copy " + utf8(sources[link.source]) + " to " +
                       utf8(refhost::wide_from_ansi(refhost::plugin_folder())) + "\\" + link.installed;
            return false;
        }
        names.push_back(link.installed);
    }
    // The plug-ins call the real counter and message box, as in the host; nothing is scripted.
    refhost::LoadOptions load;
    load.intercept = false;
    if (refhost::load_chain(names, load) != 0) {
        *problem = "a plug-in of the chain failed to load";
        return false;
    }
    // chainwatch's window is taller than a row; the status window goes below the rows.
    RECT room = refhost::lay_out_windows(CHAINWATCH, status_window_height());
    fit_status_window(room.left, room.top, room.right - room.left);
    return true;
}

// hookwatch switched off, its track moving over every filter, a pass at each step; then
// chainwatch switched on, timing every filter over the passes that count, and hookwatch, timing
// the 5 ms filter: its entry then stands over chainwatch's, which times the filter alone. False
// when the user stopped it.
bool play_session(long pass_count, check::Findings* f, std::vector<check::Pass>* passes)
{
    int64_t frequency = refhost::real_frequency();
    refhost::set_enabled(HOOKWATCH, false);
    for (int id = 0; id < CHAIN_LENGTH; ++id) {
        show_status(format("hookwatch はオフです。ID トラックを %d に動かしました (%d / %d)", id, id + 1, CHAIN_LENGTH),
                    format("hookwatch is switched off; its ID track moved to %d (%d of %d)", id, id + 1, CHAIN_LENGTH));
        refhost::set_track(HOOKWATCH, 0, id);
        refhost::run_pass();
        f->status_texts.push_back(
            refhost::utf8_from_cp932(refhost::child_text(HOOKWATCH, kHookwatchTextBox)));
        if (!pace(kStatusStepMs)) return false;
    }
    long table_passes = std::max(kTablePassesMin, std::min(pass_count, kTablePassesMax));
    refhost::set_track(CHAINWATCH, 0, (int32_t)table_passes);
    refhost::set_enabled(CHAINWATCH, true);
    refhost::set_track(HOOKWATCH, 0, SPIN_5MS);
    refhost::set_enabled(HOOKWATCH, true);
    for (long pass = 1; pass <= pass_count; ++pass) {
        refhost::run_pass();
        check::Pass p;
        if (read_pass(frequency, &p)) passes->push_back(p);
        if (pass % 10 == 0 || pass == pass_count)
            show_status(format("hookwatch はオンで、5 ms のフィルタを計測しています: パス %ld / %ld", pass, pass_count),
                        format("hookwatch is switched on, timing the 5 ms filter: pass %ld of %ld", pass, pass_count));
        if (!pace(kPassGapMs)) return false;
    }
    // chainwatch's table once it covers every pass, as its heading says: "単位 ms、直近 N パス
    // (パス first～last)", so that the report holds the same passes on every run.
    long covered = std::min(pass_count, table_passes);
    std::string heading = format("\x92\x50\x88\xCA ms\x81\x41\x92\xBC\x8B\xDF %ld \x83\x70\x83\x58 "
                                 "(\x83\x70\x83\x58 %ld\x81\x60%ld)",
                                 covered, pass_count - covered + 1, pass_count);
    std::vector<std::string> table;
    for (DWORD start = GetTickCount(); GetTickCount() - start < kTableWaitMs;) {
        table = refhost::text_lines(refhost::child_text(CHAINWATCH, kChainwatchTable));
        if (!table.empty() && table[0] == heading) break;
        if (!pace(20)) return false;
    }
    for (const std::string& line : table) f->table.push_back(refhost::utf8_from_cp932(line));
    refhost::set_enabled(HOOKWATCH, false);   // puts chainwatch's entry back on the 5 ms filter
    refhost::set_enabled(CHAINWATCH, false);  // and every filter's own callback
    return true;
}

// What the run measured, tab-separated: the counter's figures, then one row per pass.
std::string figures_text(const check::Findings& f, const std::vector<check::Pass>& passes)
{
    std::string out =
        format("frequency\t%lld\r\nread_seconds\t%.9g\r\nreads\t%ld\r\nbackward_steps\t%ld\r\n",
               (long long)f.frequency, f.read_seconds, f.watch.reads, f.watch.backward_steps);
    out += format("largest_back\t%lld\r\nprocessors_visited\t%d\r\nprocessors\t%d\r\nmmx\t%d\r\n",
                  (long long)f.watch.largest_back, f.processors_visited, f.processors, f.mmx ? 1 : 0);
    out += "pass\tlap2\tlap3\thookwatch\tspin_2ms_call\tspin_5ms_call\tlap2_call\tlap3_call\r\n";
    for (size_t i = 0; i < passes.size(); ++i) {
        const check::Pass& p = passes[i];
        out += format("%u\t%.9g\t%.9g\t%.9g\t%.9g\t%.9g\t%.9g\t%.9g\r\n", (unsigned)i + 1,
                      p.reading[0], p.reading[1], p.reading[2], p.spin_2ms, p.spin_5ms, p.lap_2, p.lap_3);
    }
    return out;
}

void open_in_editor(const std::wstring& path)
{
    if ((INT_PTR)ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL) > 32)
        return;
    std::wstring quoted = L"\"" + path + L"\"";
    ShellExecuteW(nullptr, L"open", L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL);
}

// --- the plug-in folder -------------------------------------------------------------------------

// The plug-ins that pinned themselves stay mapped until this process ends, and their files
// cannot be deleted before: a copy of this program waits for that and then removes `folder`.
void remove_after_exit(const std::wstring& folder)
{
    if (folder.empty() || GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    HANDLE self = nullptr;  // inherited by the copy, which waits on it
    if (n == 0 || n >= MAX_PATH ||
        !DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                         SYNCHRONIZE, TRUE, 0))
        return;
    std::wstring line = L"\"" + std::wstring(exe, n) + L"\" " + kRemoveAfter + L" " +
                        wide(format("%lu", (unsigned long)(UINT_PTR)self)) + L" \"" + folder + L"\"";
    // Nor does it inherit the output streams, which a caller that reads them to their end would
    // wait on, or a file it could not delete while the copy runs.
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD stream : streams) SetHandleInformation(GetStdHandle(stream), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;  // none: it has nothing to say
    PROCESS_INFORMATION pi;
    if (CreateProcessW(exe, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(self);
}

// The copy's work: once the check that started it has ended, deletes the files of its plug-in
// folder and the folder; only a folder of the reference host's in the temporary folder.
int remove_when_ended(const wchar_t* handle, const std::wstring& folder)
{
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    std::wstring prefix = std::wstring(temp, n < MAX_PATH ? n : 0) + L"refhost-";
    if (n == 0 || n >= MAX_PATH || folder.compare(0, prefix.size(), prefix) != 0 ||
        folder.find_first_of(L"\\/", prefix.size()) != std::wstring::npos)
        return 2;
    HANDLE check = (HANDLE)(UINT_PTR)wcstoul(handle, nullptr, 10);
    if (WaitForSingleObject(check, INFINITE) != WAIT_OBJECT_0) return 1;
    // The system may let go of the ended process's mapped files a moment later.
    for (DWORD tries = 0; tries < kRemoveTries; ++tries) {
        if (tries > 0) Sleep(kRemoveRetryMs);
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileW((folder + L"\\" + fd.cFileName).c_str());
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        if (RemoveDirectoryW(folder.c_str()) ||
            GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES)
            return 0;
    }
    return 1;
}

const char kWhereJa[] = "zip を展開したフォルダの check フォルダから timing-check.exe を起動してください。"
                        "hookwatch.auf、chainlap.auf と chainwatch.auf はその一つ上のフォルダ、" TIMING_CHECK_SAMPLE_2MS
                        " と " TIMING_CHECK_SAMPLE_5MS " は timing-check.exe と同じフォルダに必要です。"
                        "zip を開いたまま中から起動すると、"
                        "ほかのファイルは展開されません。まず zip 全体を展開してください。";
const char kWhereEn[] = "Run timing-check.exe from the check folder of the unpacked zip: it needs hookwatch.auf, "
                        "chainlap.auf and chainwatch.auf in the folder above it, and " TIMING_CHECK_SAMPLE_2MS " and "
                        TIMING_CHECK_SAMPLE_5MS " beside it. Started "
                        "from inside an open zip, it gets none of the other files: unpack the whole zip first.";

int run(const Options& o)
{
    // 1. One copy at a time: two sessions would time each other's window work.
    HANDLE running = CreateMutexA(nullptr, FALSE, TIMING_CHECK_MUTEX);
    if (!running || GetLastError() == ERROR_ALREADY_EXISTS) {
        tell("timing-check はすでに実行中です。そのレポートが開くまでお待ちください。",
             "timing-check is already running: wait until its report opens.", true);
        return 1;
    }

    // 2. The plug-ins at the zip's top level, the sample filters beside the program.
    std::wstring here = program_folder(), top = folder_of(here);
    std::wstring sources[SOURCES];
    sources[CHAINLAP_FILE] = top + L"\\chainlap.auf";
    sources[SPIN_2MS_FILE] = here + L"\\" TIMING_CHECK_SAMPLE_2MS;
    sources[SPIN_5MS_FILE] = here + L"\\" TIMING_CHECK_SAMPLE_5MS;
    sources[HOOKWATCH_FILE] = top + L"\\hookwatch.auf";
    sources[CHAINWATCH_FILE] = top + L"\\chainwatch.auf";
    for (const std::wstring& s : sources) {
        if (file_exists(s)) continue;
        tell(utf8(s) + " が見つかりません。\n" + kWhereJa, utf8(s) + " is missing.\n" + kWhereEn, true);
        return 1;
    }

    // 3. Every output's place, known before anything runs.
    OutputFile report, figures;
    std::wstring fallback_from;
    if (!o.report.empty()) {
        if (!open_output(o.report, &report)) {
            tell("レポートを書けません: " + utf8(o.report), "cannot write the report to " + utf8(o.report), true);
            return 1;
        }
    } else if (!open_output(here + L"\\" TIMING_CHECK_REPORT, &report)) {
        fallback_from = here;
        wchar_t temp[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, temp);
        std::wstring in_temp = std::wstring(temp, n < MAX_PATH ? n : 0) + L"" TIMING_CHECK_REPORT;
        if (n == 0 || n >= MAX_PATH || !open_output(in_temp, &report)) {
            tell("レポートを " + utf8(here) + " にも一時フォルダにも書けません。書き込めるフォルダに zip を展開してください。",
                 "cannot write the report in " + utf8(here) + " nor in the temporary folder: unpack the zip into a folder you can write to.",
                 true);
            return 1;
        }
    }
    if (!o.figures.empty() && !open_output(o.figures, &figures)) {
        abandon_output(&report);
        tell("書けません: " + utf8(o.figures), "cannot write " + utf8(o.figures), true);
        return 1;
    }
    auto give_up = [&](const std::string& japanese, const std::string& english) {
        abandon_output(&report);
        abandon_output(&figures);
        tell(japanese, english, true);
        return 1;
    };

    // 4. The PC and its counter.
    check::Findings f;
    f.version = TIMING_CHECK_VERSION;
    SYSTEMTIME now;
    GetLocalTime(&now);
    f.when = format("%04u-%02u-%02u %02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute);
    f.windows = windows_version();
    f.wine = wine_version();
    f.processor = processor_name();
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    f.processors = (int)si.dwNumberOfProcessors;
    f.mmx = IsProcessorFeaturePresent(PF_MMX_INSTRUCTIONS_AVAILABLE) != 0;
    f.frequency = refhost::real_frequency();
    open_status_window();
    show_status("パフォーマンス カウンタを各プロセッサで調べています",
                "checking the performance counter on each processor");
    Tour tour;
    if (f.frequency <= 0 || !tour_counter(&tour)) {
        close_status_window();
        return give_up("この PC にはパフォーマンス カウンタがありません。プラグインはここでは時間を測れません。",
                       "this PC has no performance counter: the plug-ins cannot time anything here.");
    }
    f.read_seconds = read_cost(f.frequency);
    f.watch = tour.watch;
    f.processors_visited = tour.visited;
    f.tours = kTours;

    // 5. The session in the reference host's windows; the plug-in folder it made goes once this
    // process has ended.
    std::string problem;
    std::vector<check::Pass> passes;
    bool loaded = load_chain(sources, &problem);
    bool played = loaded && play_session(o.passes, &f, &passes);
    std::wstring plugin_folder = refhost::wide_from_ansi(refhost::plugin_folder());
    refhost::shutdown();
    remove_after_exit(plugin_folder);
    close_status_window();
    if (!played && !loaded)
        return give_up("セッションを始められません: " + problem, "cannot start the session: " + problem);
    if (!played)
        return give_up("ウィンドウが閉じられたので、チェックを途中で止めました。レポートは書いていません。",
                       "a window was closed, so the check stopped before its end; no report was written.");
    if (passes.empty())
        return give_up("プラグインのウィンドウに読み取り値が表示されませんでした。", "the plug-ins' windows showed no readings.");
    check::sum_up(passes, kChain[SPIN_2MS].spin_seconds, kChain[SPIN_5MS].spin_seconds, &f);

    // 6. The report, and where it is.
    if (!o.figures.empty() && !write_output(&figures, figures_text(f, passes))) {
        abandon_output(&report);
        tell("書けません: " + utf8(o.figures), "cannot write " + utf8(o.figures), true);
        return 1;
    }
    if (!write_output(&report, check::compose_report(f))) {
        tell("レポートを書けませんでした: " + utf8(report.path), "could not write the report to " + utf8(report.path), true);
        return 1;
    }
    std::string where = utf8(report.path);
    if (fallback_from.empty())
        tell("レポートを書きました: " + where, "the report is written: " + where, false);
    else
        tell(utf8(fallback_from) + " には書き込めないので、レポートは一時フォルダに書きました: " + where,
             utf8(fallback_from) + " cannot be written, so the report went to the temporary folder: " + where, false);
    if (!o.no_open) open_in_editor(report.path);
    CloseHandle(running);
    return 0;
}

}  // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 4 && wcscmp(argv[1], kRemoveAfter) == 0) return remove_when_ended(argv[2], argv[3]);
    LocalFree(argv);
    Options o;
    int rc = parse_options(&o);
    if (rc >= 0) return rc;
    return run(o);
}
