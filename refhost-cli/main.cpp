// The reference host as a program: installs .auf files under chosen names, loads them as one
// chain, switches the filters named with --on on (as a click on their on/off box does), runs
// processing passes and prints every filter window's texts in UTF-8. Its arguments are taken as
// UTF-8 from the wide command line and its paths opened with the wide file calls, so that a path
// works whatever the system's code page.
//   refhost [--passes N] [--on NAME] ... FILE[=NAME] ...
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace {

const char kUsage[] =
    "usage: refhost [--passes N] [--on NAME.auf] ... FILE.auf[=NAME.auf] ...\n"
    "  installs each .auf under NAME.auf (default: its own file name), loads them as one chain,\n"
    "  runs N processing passes (1 to 1000000000, default 3) and prints each pass's window texts\n"
    "  (a text box of several lines, such as chainwatch's table, in full with the last pass).\n"
    "  FILE is a path (it holds a / or \\), or the bare name of a file in the build's auf or\n"
    "  samples folder.\n"
    "  --on NAME.auf  switches the filter installed under that name on once the chain has\n"
    "                 loaded, as a click on its on/off box does: every filter runs in the\n"
    "                 passes, but hookwatch and chainwatch start their work only then. The\n"
    "                 last pass then waits until the text box of several lines of each such\n"
    "                 filter (chainwatch's table, shown from a timer) has been given a text\n"
    "                 since the pass before it began, so that the table covers that pass\n"
    "  --save-from K  passes K to N run as the host saving its output, those before as a\n"
    "                 preview; then, after one more preview pass and the same wait, the texts\n"
    "                 are printed once more, chainwatch's table with its part of the saved\n"
    "                 output, and then each filter's calls in the saved passes as the host\n"
    "                 timed them: from just before each call to just after it, hooks included\n";

const long kMaxPasses = 1000000000;
// The end of the wait for the switched-on filters' tables, for a box that is never written
// again: chainwatch writes its table four times a second once passes have run.
const DWORD kTableWaitLimitMs = 60000;

int usage(const std::string& why)
{
    fprintf(stderr, "refhost: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int fail(const std::string& why)
{
    fflush(stdout);
    fprintf(stderr, "refhost: %s\n", why.c_str());
    refhost::shutdown();
    return 1;
}

bool is_path(const std::string& file) { return file.find_first_of("/\\:") != std::string::npos; }

std::string base_name(const std::string& path)
{
    size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool file_exists(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Why `path` is no 32-bit Windows module, from its headers; "" when its headers are those of one.
std::string not_a_module(const std::wstring& path)
{
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return "cannot be read";
    IMAGE_DOS_HEADER dos = {};
    IMAGE_NT_HEADERS32 nt = {};
    size_t got = fread(&dos, 1, sizeof dos, f);
    bool pe = got == sizeof dos && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
              fseek(f, dos.e_lfanew, SEEK_SET) == 0 && fread(&nt, sizeof nt, 1, f) == 1 &&
              nt.Signature == IMAGE_NT_SIGNATURE;
    fclose(f);
    if (got == 0) return "not a 32-bit Windows module: the file is empty";
    if (!pe) return "not a 32-bit Windows module: no Windows executable header";
    if (nt.FileHeader.Machine != IMAGE_FILE_MACHINE_I386 ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        char why[96];
        snprintf(why, sizeof why, "not a 32-bit Windows module: built for machine 0x%04X",
                 nt.FileHeader.Machine);
        return why;
    }
    return "";
}

// Why the installed `name` cannot load, found by loading it once more the host's way; ""
// when it loads.
std::string load_failure(const std::string& name)
{
    std::string path = refhost::plugin_folder() + "\\" + name;
    std::string why = not_a_module(refhost::wide_from_ansi(path));
    if (!why.empty()) return why;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        DWORD error = GetLastError();
        char text[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text, sizeof text, nullptr);
        text[strcspn(text, "\r\n")] = '\0';
        char line[320];
        snprintf(line, sizeof line, "the system cannot load it (error %lu: %s)",
                 (unsigned long)error, text);
        return line;
    }
    GetFilterTableFn get = (GetFilterTableFn)(void*)GetProcAddress(module, "GetFilterTable");
    why = !get ? "no GetFilterTable export" : !get() ? "its GetFilterTable returned null" : "";
    FreeLibrary(module);
    return why;
}

// A decimal number without sign or spaces, within [low, high].
bool whole_number(const std::string& text, long low, long high, long* out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (*end || errno || value < low || value > high) return false;
    *out = value;
    return true;
}

// A plug-in's file name in the ANSI code page, in which the host names the files it loads;
// false when that code page cannot spell it.
bool ansi_name(const std::string& utf8, std::string* out)
{
    std::wstring wide = refhost::wide_from_utf8(utf8);
    BOOL lost = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, nullptr, 0,
                                nullptr, &lost);
    if (n <= 0 || lost) return false;
    out->assign(n, '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, &(*out)[0], n, nullptr,
                        nullptr);
    out->resize(n - 1);
    return true;
}

// The file that FILE names: the path itself, or the built file of that bare name.
std::wstring source_path(const std::string& file)
{
    if (is_path(file)) return refhost::wide_from_utf8(file);
    std::string bare;
    return ansi_name(file, &bare) ? refhost::wide_from_ansi(refhost::built_auf(bare.c_str()))
                                  : std::wstring();
}

// Equal names of files, whatever their letter case, as the file system compares them.
bool same_file_name(const std::string& a, const std::string& b)
{
    return lstrcmpiW(refhost::wide_from_utf8(a).c_str(), refhost::wide_from_utf8(b).c_str()) == 0;
}

// Whether a control is a picture (a static control showing a bitmap), which has no text.
bool picture(HWND control)
{
    char name[8] = "";
    GetClassNameA(control, name, sizeof name);
    return lstrcmpiA(name, "STATIC") == 0 &&
           (GetWindowLongA(control, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP;
}

// Each filter's title and its plug-in's own controls with text (the host's on/off box, tracks
// and checks are left out, and pictures), one line a filter. A text of several lines shows its
// first line and how many follow; with `in_full`, all of them, indented below the filter's line.
void print_pass(long pass, bool in_full)
{
    printf("pass %ld\n", pass);
    for (int i = 0; i < refhost::count(); ++i) {
        printf("  [%d] %s", i, refhost::utf8_from_cp932(refhost::title(i)).c_str());
        std::vector<std::string> below;
        for (HWND child = GetWindow(refhost::record(i)->filter_window, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            int id = GetDlgCtrlID(child);
            if ((id >= refhost::CONTROL_ENABLE && id < refhost::CONTROL_END) || picture(child))
                continue;
            std::vector<std::string> lines = refhost::text_lines(refhost::window_text(child));
            if (lines.size() <= 1) {
                printf(" | %s", lines.empty() ? "" : refhost::utf8_from_cp932(lines[0]).c_str());
            } else if (!in_full) {
                printf(" | %s (+%u lines)", refhost::utf8_from_cp932(lines[0]).c_str(),
                       (unsigned)lines.size() - 1);
            } else {
                printf(" |");
                below.insert(below.end(), lines.begin(), lines.end());
            }
        }
        printf("\n");
        for (const std::string& line : below)
            printf("      %s\n", refhost::utf8_from_cp932(line).c_str());
    }
}

// The text boxes of several lines in the windows of these filters: chainwatch's table, which
// its window thread shows from a timer after the passes.
std::vector<HWND> table_boxes(const std::vector<size_t>& filters)
{
    std::vector<HWND> boxes;
    for (size_t k : filters) {
        for (HWND child = GetWindow(refhost::record((int)k)->filter_window, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            char name[8] = "";
            GetClassNameA(child, name, sizeof name);
            if (lstrcmpiA(name, "EDIT") == 0 && (GetWindowLongA(child, GWL_STYLE) & ES_MULTILINE))
                boxes.push_back(child);
        }
    }
    return boxes;
}

// Texts given to windows are captured from the start of the pass that the tables must cover.
void watch_tables()
{
    refhost::captured_texts_clear();
    refhost::capture_texts(true);
}

// Delivers this thread's messages, timers' included, until each box has been given a text
// since watch_tables (a table that covers the passes run since then), whatever that takes on a
// busy machine; false when one is given none within the limit.
bool wait_for_tables(const std::vector<HWND>& boxes)
{
    DWORD start = GetTickCount();
    bool all = false;
    for (;;) {
        refhost::pump_messages();
        std::vector<refhost::TextCall> texts = refhost::captured_texts();
        all = true;
        for (HWND box : boxes) {
            bool given = false;
            for (const refhost::TextCall& t : texts) given |= t.window == box;
            all &= given;
        }
        if (all || GetTickCount() - start >= kTableWaitLimitMs) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    refhost::capture_texts(false);
    refhost::captured_texts_clear();
    return all;
}

// Each filter's calls in the saved passes as the host timed them (refhost::call_ticks).
struct HostTiming {
    long calls = 0;
    int64_t ticks = 0;
};

void print_host_timing(long from, long to, const std::vector<HostTiming>& timing)
{
    double frequency = (double)refhost::real_frequency();
    printf("saved passes %ld to %ld, each filter's calls as the host timed them:\n", from, to);
    for (int i = 0; i < refhost::count(); ++i) {
        const char* name = refhost::record(i)->display_name;
        double seconds = timing[i].ticks / frequency;
        printf("  [%d] %s | %ld calls, %.6f s, mean %.6f ms\n", i,
               refhost::utf8_from_cp932(name ? name : "").c_str(), timing[i].calls, seconds,
               timing[i].calls ? seconds * 1000 / timing[i].calls : 0.0);
    }
}

}  // namespace

int main()
{
    long passes = 3, save_from = 0;
    // Files and names as typed (UTF-8), for messages; the names as the host gets them; the names
    // of the filters to switch on.
    std::vector<std::string> args = refhost::arguments(), files, names, installed, on;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--passes") {
            if (i + 1 >= args.size()) return usage("missing value after --passes");
            if (!whole_number(args[++i], 1, kMaxPasses, &passes))
                return usage("--passes takes a whole number from 1 to 1000000000, not '" +
                             args[i] + "'");
            continue;
        }
        if (a == "--save-from") {
            if (i + 1 >= args.size()) return usage("missing value after --save-from");
            if (!whole_number(args[++i], 1, kMaxPasses, &save_from))
                return usage("--save-from takes a whole number from 1 to 1000000000, not '" +
                             args[i] + "'");
            continue;
        }
        if (a == "--on") {
            // A value never starts with "--": "--on --passes 3" lacks its name.
            if (i + 1 >= args.size() || args[i + 1].compare(0, 2, "--") == 0)
                return usage("missing value after --on");
            on.push_back(args[++i]);
            continue;
        }
        if (a[0] == '-') return usage("unknown option '" + a + "'");
        size_t eq = a.find('=');
        std::string file = a.substr(0, eq);
        std::string name = eq == std::string::npos ? base_name(file) : a.substr(eq + 1);
        if (file.empty() || name.empty()) return usage("'" + a + "' names no file");
        std::string ansi;
        if (!ansi_name(name, &ansi))
            return usage("'" + name + "' cannot be a plug-in's file name here: this system's "
                         "code page (" + std::to_string(GetACP()) + ") cannot spell it; give "
                         "the file another name with FILE=NAME");
        files.push_back(file);
        names.push_back(name);
        installed.push_back(ansi);
    }
    if (names.empty()) return usage("no plug-ins named");
    if (save_from > passes)
        return usage("--save-from " + std::to_string(save_from) + ": there are only " +
                     std::to_string(passes) + " passes (--passes N)");
    // The filters installed under each --on NAME, each once, in chain order: one click each.
    std::vector<size_t> switched_on;
    for (size_t k = 0; k < names.size(); ++k) {
        for (const std::string& name : on) {
            if (same_file_name(name, names[k])) {
                switched_on.push_back(k);
                break;
            }
        }
    }
    for (const std::string& name : on) {
        bool found = false;
        for (size_t k : switched_on) found |= same_file_name(name, names[k]);
        if (!found)
            return usage("--on " + name + ": no file of the chain is installed under that name "
                         "(FILE's own name, or NAME of FILE=NAME)");
    }

    if (!refhost::start()) return fail("cannot make the plug-in folder");
    // The log keeps every intercepted counter read, a busy-waiting filter's included, and
    // nothing here reads it: on, it would grow without end.
    refhost::set_logging(false);
    for (size_t k = 0; k < files.size(); ++k) {
        std::wstring source = source_path(files[k]);
        if (!file_exists(source))
            return fail(files[k] + (is_path(files[k]) ? ": not found"
                                                      : ": not found in the build's auf or "
                                                        "samples folder"));
        if (!refhost::install(source, installed[k].c_str()))
            return fail("cannot install " + files[k] + " as " + names[k]);
    }
    if (refhost::load_chain(installed) < 0) {
        for (size_t k = 0; k < installed.size(); ++k) {
            std::string why = load_failure(installed[k]);
            if (!why.empty()) return fail(files[k] + ": " + why);
        }
        return fail("the chain did not load");
    }
    for (int i = 0; i < refhost::count(); ++i)
        if (refhost::startup_result(i) == 0)
            return fail(files[i] + ": its startup failed (func_startup returned 0)");
    // The windows open in rows of three down from the screen's top: a long chain runs off it.
    refhost::lay_out_windows(refhost::tall_window(), 0);
    for (size_t k : switched_on) refhost::set_enabled((int)k, true);
    std::vector<HWND> boxes = table_boxes(switched_on);
    std::vector<HostTiming> timing(refhost::count());
    std::vector<int> results;
    bool shown = true;
    for (long p = 1; p <= passes; ++p) {
        // The last pass shows the tables of the passes before it.
        bool table_next = !boxes.empty() && save_from == 0 && p == passes - 1;
        if (table_next) watch_tables();
        bool saving = save_from > 0 && p >= save_from;
        refhost::set_saving(saving);
        refhost::run_pass(&results);
        for (int i = 0; saving && i < refhost::count(); ++i) {
            if (results[i] == -1) continue;
            timing[i].calls++;
            timing[i].ticks += refhost::call_ticks(i);
        }
        print_pass(p, p == passes && save_from == 0);
        if (table_next) shown = wait_for_tables(boxes);
    }
    if (save_from > 0) {
        // The first preview pass after saving, then the tables that the saved output brings.
        refhost::set_saving(false);
        if (!boxes.empty()) watch_tables();
        refhost::run_pass();
        if (!boxes.empty()) shown = wait_for_tables(boxes);
        print_pass(passes + 1, true);
        print_host_timing(save_from, passes, timing);
    }
    if (!shown)
        return fail("a switched-on filter's table was not shown within " +
                    std::to_string(kTableWaitLimitMs / 1000) + " s of the passes it covers");
    fflush(stdout);
    refhost::shutdown();
    return 0;
}
