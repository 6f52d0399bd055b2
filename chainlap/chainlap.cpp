// chainlap: times stretches of the host's filter chain. The module loaded as "chainlap.auf" is the
// start point (captures a start count, exports ChainlapDiff); every copy under another name turns
// itself into a lap point at attach and shows the seconds since the start in its window title.
#include <shlwapi.h>
#include <string.h>

#include "common/mmx_state.h"
#include "common/seconds_text.h"
#include "common/x87_quotient.h"
#include "host/filter_record.h"

// Built against the Windows XP headers, so that a call Windows XP lacks does not compile.
#if _WIN32_WINNT != 0x0501 || WINVER != 0x0501
#error "the plug-ins are built with _WIN32_WINNT and WINVER 0x0501"
#endif

typedef int64_t(HOST_CDECL* ChainlapDiffFn)(void);

// The start point's file name, terminator included: the role test compares all 13 bytes.
static const char START_FILE_NAME[] = "chainlap.auf";
enum { START_FILE_NAME_BYTES = sizeof START_FILE_NAME };
static_assert(START_FILE_NAME_BYTES == 13, "the role test compares the name with its terminator");

// Longest name plus suffix is 127 bytes, so every display name keeps its terminator.
enum { DISPLAY_NAME_SIZE = 128 };
// A module path of up to MAX_PATH characters in any ANSI code page: two bytes a character in the
// double-byte code pages, three in UTF-8 for the characters of a path, so 260 * 3 + 1 bytes are
// enough. A path that fills the buffer all the same counts as cut.
enum { PATH_SIZE = 1024 };
static_assert(PATH_SIZE >= MAX_PATH * 3 + 1, "the path buffer holds any MAX_PATH-character path");
// display_name (at most 127 bytes) + " sec:" + a seconds text of at most 13 bytes fits easily.
enum { TITLE_SIZE = 256 };

// "ペルナモ" in code page 932; a lap point appends one byte of its file stem.
static char display_name[DISPLAY_NAME_SIZE] = "\x83\x79\x83\x8B\x83\x69\x83\x82";
static double counter_frequency = 1.0;
static int64_t start_count = 0;
// Equals the sentinel from a capture until the next reading; every reading adds one.
static volatile LONG capture_flag = 0;

// Lap point only: the start module's ChainlapDiff once found, and the reference that keeps that
// module loaded while we may call it (null when the found module is this one).
static ChainlapDiffFn clock_source = nullptr;
static HMODULE clock_module = nullptr;
static HMODULE own_module = nullptr;

// The address of capture_flag: never 0, so the initial flag is armed.
static inline LONG capture_sentinel(void)
{
    return (LONG)(uintptr_t)&capture_flag;
}

static int HOST_CDECL frequency_setup(FilterRecord*)
{
    ask_mmx_present();
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    // A missing counter leaves 1.0, so lap points show raw ticks. The conversion rounds to
    // nearest under our own x87 modes, not the host's.
    if (frequency.QuadPart > 0)
        counter_frequency = double_from_bits(x87_double_bits_of_int64(frequency.QuadPart));
    return 1;
}

static int HOST_CDECL start_proc(FilterRecord*, ProcRecord*)
{
    // An unread capture stays: the start is the first call since the last reading.
    if (capture_flag != capture_sentinel()) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        start_count = now.QuadPart;
        InterlockedExchange(&capture_flag, capture_sentinel());
    }
    return 1;
}

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, display_name, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
    nullptr, start_proc, frequency_setup, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "chainlap: lap times along the filter chain, ver1.1",
};

extern "C" __declspec(dllexport) int64_t HOST_CDECL ChainlapDiff(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    InterlockedIncrement(&capture_flag);
    return tick_difference(now.QuadPart, start_count);
}

// Finds the start module's clock and pins that module so that it cannot unload under us.
static bool find_clock_source(void)
{
    HMODULE start = nullptr;
    if (!GetModuleHandleExA(0, START_FILE_NAME, &start)) return false;
    ChainlapDiffFn found = (ChainlapDiffFn)(void*)GetProcAddress(start, "ChainlapDiff");
    if (!found) {
        FreeLibrary(start);
        return false;
    }
    // A reference on ourselves would keep us loaded for ever; the host's reference suffices.
    if (start == own_module)
        FreeLibrary(start);
    else
        clock_module = start;
    clock_source = found;
    return true;
}

static int HOST_CDECL lap_proc(FilterRecord* filter, ProcRecord* proc)
{
    if (!clock_source && !find_clock_source()) return 0;
    // The reading comes first, so our own checks and window work fall into later laps' readings.
    int64_t ticks = clock_source();
    clear_mmx_state();
    if (filter->services->is_saving_output(proc->edit_handle)) return 1;
    double seconds = double_from_bits(x87_seconds_bits_per(ticks, &counter_frequency));
    char title[TITLE_SIZE];
    bounded_format(title, sizeof title, "%s sec:%.5E", filter_record.display_name, seconds);
    SetWindowTextA(filter->filter_window, title);
    return 1;
}

// Start and length of the last character of text[0 .. length-1]: one byte, or two for a
// double-byte character of the ANSI code page. Walked from the front, since a trail byte can
// carry a lead byte's value (モ is 83 82). A lead byte at the very end has lost its trail byte:
// that half character is passed over and the whole character before it is the last.
static size_t last_character(const char* text, size_t length, size_t* start)
{
    size_t last = 0, last_length = 0;
    for (size_t i = 0; i < length;) {
        size_t n = IsDBCSLeadByteEx(CP_ACP, (BYTE)text[i]) ? 2 : 1;
        if (i + n > length) break;
        last = i;
        last_length = n;
        i += n;
    }
    *start = last;
    return last_length;
}

// Decides the role from our own file name: exactly "chainlap.auf" starts, any other name laps.
static void choose_role(HMODULE module)
{
    char path[PATH_SIZE] = {0};
    DWORD length = GetModuleFileNameA(module, path, PATH_SIZE);
    // Unreadable, or cut (the call filled the buffer): the module stays a start point, rather
    // than deciding on a name that is not its own.
    if (length == 0 || length >= PATH_SIZE) return;
    PathStripPathA(path);
    if (memcmp(path, START_FILE_NAME, START_FILE_NAME_BYTES) == 0) return;
    filter_record.func_proc = lap_proc;
    PathRemoveExtensionA(path);
    size_t start = 0;
    size_t suffix = last_character(path, strlen(path), &start);
    if (suffix == 0) return;
    char* end = (char*)memchr(display_name, '\0', DISPLAY_NAME_SIZE);
    // No terminator, or no room for the whole character and a terminator: the name stays.
    if (!end || (size_t)(end - display_name) + suffix + 1 > DISPLAY_NAME_SIZE) return;
    memcpy(end, path + start, suffix);
    end[suffix] = '\0';
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        own_module = instance;
        choose_role(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr && clock_module) {
        // Unloaded by FreeLibrary: let the start module go after its last lap point.
        FreeLibrary(clock_module);
        clock_module = nullptr;
    }
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
