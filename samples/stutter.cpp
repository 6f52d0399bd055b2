// Sample filter "stutter 1ms/8ms": the processing callback busy-waits 1 ms of the performance
// counter, and 8 ms on every Nth call (its track "every", 30 unless moved), so that a timing
// plug-in has a rare long call to show (a maximum and a 99th percentile far above the median).
#include "samples/spin_wait.h"

enum { USUAL_MS = 1, LONG_MS = 8, LONG_EVERY = 30 };

static const char* const track_names[] = {"every"};
static int32_t track_defaults[] = {LONG_EVERY};
static int32_t track_minima[] = {2};
static int32_t track_maxima[] = {1000};

static int64_t usual_ticks, long_ticks;
static volatile LONG calls;

static int HOST_CDECL stutter_startup(FilterRecord*)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
    usual_ticks = frequency.QuadPart * USUAL_MS / 1000;
    long_ticks = frequency.QuadPart * LONG_MS / 1000;
    return 1;
}

static int HOST_CDECL stutter_proc(FilterRecord* filter, ProcRecord*)
{
    int32_t every = filter->track_values && filter->track_values[0] > 1 ? filter->track_values[0]
                                                                        : (int32_t)LONG_EVERY;
    spin_wait(InterlockedIncrement(&calls) % every == 0 ? long_ticks : usual_ticks);
    return 1;
}

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "stutter 1ms/8ms", 1, track_names, track_defaults, track_minima,
    track_maxima, 0, nullptr, nullptr, stutter_proc, stutter_startup, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "stutter 1ms/8ms: waits 1 ms of the performance counter, 8 ms on every 30th call (its track)",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
