// hookwatch: times one other filter of the host's chain. Switched on, it puts a measuring entry of
// its own, bound to the selected filter's callback, into that filter's func_proc word, and shows
// the target's name and the seconds its real callback took in a read-only text box of its own
// filter window.
#include <string.h>

#include "common/measuring_entry.h"
#include "common/mmx_state.h"
#include "common/seconds_quotient.h"
#include "common/seconds_text.h"
#include "host/filter_record.h"

// Built against the Windows XP headers, so that a call Windows XP lacks does not compile.
#if _WIN32_WINNT != 0x0501 || WINVER != 0x0501
#error "the plug-ins are built with _WIN32_WINNT and WINVER 0x0501"
#endif

// WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY
enum : DWORD { STATUS_EDIT_STYLE = 0x50800800 };
static_assert(STATUS_EDIT_STYLE == (WS_CHILD | WS_VISIBLE | WS_BORDER | ES_READONLY),
              "the text box is a visible, bordered, read-only child");
enum { STATUS_EDIT_X = 4, STATUS_EDIT_Y = 37, STATUS_EDIT_WIDTH = 294, STATUS_EDIT_HEIGHT = 17 };
enum { STATUS_EDIT_ID = 2234 };
// A reading adds at most 21 bytes to a name (colon, 14-byte seconds, "(sec)"); more is cut.
enum { STATUS_TEXT_SIZE = 1024 };
enum : UINT { WARNING_STYLE = MB_OK | MB_ICONWARNING | MB_SYSTEMMODAL };
static_assert(WARNING_STYLE == 0x1030, "one OK button, warning icon, system modal");

// "ペルナモFP"; the split keeps 'F' out of the last hex escape.
static const char DISPLAY_NAME[] = "\x83\x79\x83\x8B\x83\x69\x83\x82" "FP";
// "%s：%s" and "%s：%.6E(sec)" with the full-width colon.
static const char STATUS_FORMAT[] = "%s\x81\x46%s";
static const char READING_FORMAT[] = "%s\x81\x46%.6E(sec)";
static const char MARK_HAS_PROC[] = "\x81\x9B";  // ○
static const char MARK_NO_PROC[] = "\x81\x7E";   // ×
// "func_proc()が書き換えられています。\nこれ以降正しく動作・測定できない可能性があります。"
static const char WARNING_TEXT[] =
    "func_proc()"
    "\x82\xaa\x8f\x91\x82\xab\x8a\xb7\x82\xa6\x82\xe7\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7"
    "\x81\x42\x0a"
    "\x82\xb1\x82\xea\x88\xc8\x8d\x7e\x90\xb3\x82\xb5\x82\xad\x93\xae\x8d\xec\x81\x45\x91\xaa"
    "\x92\xe8\x82\xc5\x82\xab\x82\xc8\x82\xa2\x89\xc2\x94\x5c\x90\xab\x82\xaa\x82\xa0\x82\xe8"
    "\x82\xdc\x82\xb7\x81\x42";
static_assert(sizeof WARNING_TEXT == 86 + 1, "the warning is 86 bytes, one line feed, no CR");

static const char* const track_names[] = {"ID"};
static int32_t track_defaults[] = {0};
static int32_t track_minima[] = {0};
static int32_t track_maxima[] = {0};

// The hook in place: its entry (null: none) and the index of the filter it was put into.
// Volatile keeps the stores in the order a measuring call on another thread relies on.
static MeasuringEntry* volatile live_entry = nullptr;
static volatile int32_t hooked_index = -1;
// For the warning only: the hooked filter as it was at install: its record, its module, and the
// file that module was loaded from by its wide path (two files loaded at one base, or two whose
// names read the same in the ANSI code page, are two filters). A longer path is cut the same way
// at install and at remove.
enum { MODULE_PATH_CHARS = 1024 };
static FilterRecord* hooked_record = nullptr;
static HINSTANCE hooked_instance = nullptr;
static wchar_t hooked_file[MODULE_PATH_CHARS];
static DWORD hooked_file_length = 0;
static HWND status_edit = nullptr;
// The status line's own buffer; each reading formats on its call's stack, so a reading on a
// processing thread never shares bytes with the status line or with another reading.
static char status_line[STATUS_TEXT_SIZE];

static int HOST_CDECL hookwatch_startup(FilterRecord* filter);
static int HOST_CDECL hookwatch_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                        void* ignored, FilterRecord* filter);

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION | FILTER_FLAG_WINDOW_SIZE, 320, 82, DISPLAY_NAME, 1, track_names,
    track_defaults, track_minima, track_maxima, 0, nullptr, nullptr, nullptr, hookwatch_startup,
    {0, 0}, hookwatch_message, nullptr, {0, 0, 0},
    "hookwatch: times one filter of the chain, by the timing plug-ins team, ver1.1",
};

// Every entry of this module jumps here. An entry always calls the callback it was made for;
// it times the call and shows the reading only while its hook is the live one. The entry of a
// removed hook, still held by a copy of a record, a moved record or another party that chained
// over it, runs its filter untimed, or returns 0 once that filter's code has gone.
static int __attribute__((regparm(1))) HOST_CDECL measuring_proc(MeasuringEntry* entry,
                                                                  FilterRecord* filter,
                                                                  ProcRecord* proc)
{
    FuncProc real = entry->saved;
    if (!real) return 0;
    if (entry != live_entry) return real(filter, proc);
    char status_text[STATUS_TEXT_SIZE];
    LARGE_INTEGER t0, t1;
    t0.QuadPart = 0;
    t1.QuadPart = 0;
    QueryPerformanceCounter(&t0);
    int result = real(filter, proc);
    QueryPerformanceCounter(&t1);
    // The target may have left the MMX registers in use; the host's x87 work would read garbage.
    clear_mmx_state();
    if (filter->services->is_saving_output(proc->edit_handle)) return result;
    if (!status_edit) return result;
    int64_t ticks = tick_difference(t1.QuadPart, t0.QuadPart);
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    // In integer arithmetic, so the host's floating-point modes play no part; a frequency of 0
    // gives an infinity or NaN without dividing.
    double seconds = double_from_bits(seconds_bits(ticks, frequency.QuadPart));
    bounded_format(status_text, STATUS_TEXT_SIZE, READING_FORMAT, filter->display_name, seconds);
    SendMessageA(status_edit, WM_SETTEXT, 0, (LPARAM)status_text);
    return result;
}

static void show_target_status(FilterRecord* filter)
{
    if (live_entry || !status_edit) return;
    FilterRecord* target = filter->services->filter_at(filter->track_values[0]);
    if (!target) return;
    const char* mark = target->func_proc ? MARK_HAS_PROC : MARK_NO_PROC;
    bounded_format(status_line, STATUS_TEXT_SIZE, STATUS_FORMAT, target->display_name, mark);
    SendMessageA(status_edit, WM_SETTEXT, 0, (LPARAM)status_line);
}

// The word may hold an entry of an earlier hook, this module's or another's: the new entry
// calls through it, and it calls its own filter. The entry is whole before the word names it.
static void install_hook(FilterRecord* filter)
{
    if (live_entry) return;
    int32_t index = filter->track_values[0];
    FilterRecord* target = filter->services->filter_at(index);
    if (!target) return;
    FuncProc current = target->func_proc;
    if (!current || !pin_own_module()) return;
    MeasuringEntry* entry = make_entry(measuring_proc, current, 0);
    if (!entry) return;
    hooked_index = index;
    hooked_record = target;
    hooked_instance = target->module_instance;
    hooked_file_length = GetModuleFileNameW(hooked_instance, hooked_file, MODULE_PATH_CHARS);
    live_entry = entry;
    set_func_proc(target, entry_callback(entry));
}

// Whether `record`, found at the hooked index, is still the filter hooked at install: the same
// record, module and module file.
static bool is_hooked_filter(const FilterRecord* record)
{
    if (record != hooked_record || record->module_instance != hooked_instance) return false;
    wchar_t file[MODULE_PATH_CHARS];
    DWORD length = GetModuleFileNameW(record->module_instance, file, MODULE_PATH_CHARS);
    return length == hooked_file_length && memcmp(file, hooked_file, length * sizeof *file) == 0;
}

// Writes one word at most: the record at the hooked index gets the saved callback back where it
// holds exactly this hook's entry (and the callback's code is still there). Any other record
// holding the entry goes on running the hooked filter through it, untimed. Where the hooked
// filter still stands at its index with a word that is neither, another party replaced it: the
// word stays as that party set it, and the warning says so. The box comes last, once the hook
// is gone, so that messages handled while it is up find no hook, and nothing is touched after.
static void remove_hook(FilterRecord* filter)
{
    MeasuringEntry* entry = live_entry;
    if (!entry) return;
    FuncProc saved = entry->saved;
    bool present = retire_entry(entry);
    FilterRecord* target = filter->services->filter_at(hooked_index);
    bool warn = false;
    if (target) {
        FuncProc word = target->func_proc;
        if (word == entry_callback(entry)) {
            if (present) set_func_proc(target, saved);
        } else if (word != saved && is_hooked_filter(target)) {
            warn = true;
        }
    }
    live_entry = nullptr;
    hooked_index = -1;
    hooked_record = nullptr;
    hooked_instance = nullptr;
    hooked_file_length = 0;
    if (warn) MessageBoxA(nullptr, WARNING_TEXT, filter->display_name, WARNING_STYLE);
}

static void create_status_box(HWND window, FilterRecord* filter)
{
    status_edit = CreateWindowExA(0, "EDIT", nullptr, STATUS_EDIT_STYLE, STATUS_EDIT_X,
                                  STATUS_EDIT_Y, STATUS_EDIT_WIDTH, STATUS_EDIT_HEIGHT, window,
                                  (HMENU)STATUS_EDIT_ID, filter->module_instance, nullptr);
    if (!status_edit) return;
    SendMessageA(status_edit, WM_SETFONT, (WPARAM)GetStockObject(DEFAULT_GUI_FONT), 0);
    show_target_status(filter);
}

static int HOST_CDECL hookwatch_startup(FilterRecord* filter)
{
    ask_mmx_present();
    SysInfoRecord info = {};
    if (!filter->services->query_system_info(nullptr, &info)) return 0;
    track_maxima[0] = info.filter_count - 1;
    filter->services->refresh_filter_window(filter);
    return 1;
}

static int HOST_CDECL hookwatch_message(HWND window, UINT message, WPARAM, LPARAM, void*,
                                        FilterRecord* filter)
{
    switch (message) {
    case HOSTMSG_WINDOW_READY:
        create_status_box(window, filter);
        return 1;
    case HOSTMSG_ENABLE_CHANGED:
        if (filter->services->is_filter_enabled(filter))
            install_hook(filter);
        else
            remove_hook(filter);
        return 0;
    case HOSTMSG_SETTING_CHANGED:
        show_target_status(filter);
        return 0;
    default:
        return 0;
    }
}

// Nothing at attach or detach: once it has hooked, the module is pinned, so no record is left
// pointing into freed code, and nothing runs under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
