// chainlap: times stretches of the host's filter chain. The module loaded as "chainlap.auf" is the
// start point (captures a start count, exports ChainlapDiff); every copy under another name turns
// itself into a lap point at attach and shows the seconds since the start in its window title.
#include <shlwapi.h>
#include <string.h>

#include "common/mmx_state.h"
#include "common/seconds_quotient.h"
#include "common/seconds_text.h"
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

// "ペルナモ" in code page 932; a lap point appends the last character of its file stem.
static char display_name[DISPLAY_NAME_SIZE] = "\x83\x79\x83\x8B\x83\x69\x83\x82";
static double counter_frequency = 1.0;
// Written by the start callback and read by ChainlapDiff, perhaps on different threads: always
// as one 64-bit unit (load_start_count, store_start_count), never as two halves.
alignas(8) static volatile int64_t start_count = 0;
// Equals the sentinel from a capture until the next reading; every reading adds one.
static volatile LONG capture_flag = 0;

// Lap point only: the start module's ChainlapDiff once found. That module is pinned when found,
// so it stays mapped, with its clock, until the process ends.
static ChainlapDiffFn clock_source = nullptr;
static HMODULE own_module = nullptr;

// The address of capture_flag: never 0, so the initial flag is armed.
static inline LONG capture_sentinel(void)
{
    return (LONG)(uintptr_t)&capture_flag;
}

// 64-bit accesses with lock cmpxchg8b, integer registers only: x87, MMX and SSE moves are out,
// since a filter before us may have left the x87 stack full, and any x86 CPU we run on has it.
static inline int64_t load_start_count(void)
{
    // Compares with 0 and writes 0 back when equal; otherwise loads the value: either way a read.
    int64_t value = 0;
    __asm__ __volatile__("lock cmpxchg8b %1" : "+A"(value), "+m"(start_count) : "b"(0), "c"(0)
                         : "cc", "memory");
    return value;
}

static inline void store_start_count(int64_t value)
{
    int64_t seen = 0;  // a failed compare loads the current value, the next one then succeeds
    __asm__ __volatile__("1: lock cmpxchg8b %1\n\tjnz 1b"
                         : "+A"(seen), "+m"(start_count)
                         : "b"((uint32_t)value), "c"((uint32_t)((uint64_t)value >> 32))
                         : "cc", "memory");
}

static int HOST_CDECL frequency_setup(FilterRecord*)
{
    ask_mmx_present();
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    // A missing counter leaves 1.0, so lap points show raw ticks.
    if (frequency.QuadPart > 0)
        counter_frequency = double_from_bits(double_bits_of_int64(frequency.QuadPart));
    return 1;
}

static int HOST_CDECL start_proc(FilterRecord*, ProcRecord*)
{
    // An unread capture stays: the start is the first call since the last reading.
    if (capture_flag != capture_sentinel()) {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        store_start_count(now.QuadPart);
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
    int64_t start = load_start_count();
    int64_t ticks = tick_difference(now.QuadPart, start);
    if (ticks < 0) {
        // A start callback on another thread captured after our reading. That capture was
        // stored before we loaded it, so a counter read now is not earlier than it.
        LARGE_INTEGER later;
        QueryPerformanceCounter(&later);
        int64_t again = tick_difference(later.QuadPart, start);
        // Still earlier only if the counter itself ran backwards: our reading shows that.
        if (again >= 0) ticks = again;
    }
    return ticks;
}

// Finds the start module's clock. A module other than this one is pinned first, so that it can
// never unload under us; a module without the export is left as it is.
static bool find_clock_source(void)
{
    HMODULE start = GetModuleHandleA(START_FILE_NAME);
    if (!start) return false;
    ChainlapDiffFn found = (ChainlapDiffFn)(void*)GetProcAddress(start, "ChainlapDiff");
    if (!found) return false;
    HMODULE pinned;
    if (start != own_module &&
        !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            (LPCSTR)(void*)found, &pinned))
        return false;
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
    double seconds = double_from_bits(seconds_bits_per(ticks, bits_of_double(counter_frequency)));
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

// Only the role at attach: the start module is pinned, so there is nothing to give back.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        own_module = instance;
        choose_role(instance);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
