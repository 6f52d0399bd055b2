// Sample filter "stutter 1ms/8ms": the processing callback busy-waits 1 ms of the performance
// counter, and 8 ms on every 30th call, so that a timing plug-in has a rare long call to show
// (a maximum and a 99th percentile far above the median).
#include "samples/spin_wait.h"

enum { USUAL_MS = 1, LONG_MS = 8, LONG_EVERY = 30 };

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

static int HOST_CDECL stutter_proc(FilterRecord*, ProcRecord*)
{
    spin_wait(InterlockedIncrement(&calls) % LONG_EVERY == 0 ? long_ticks : usual_ticks);
    return 1;
}

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION, 0, 0, "stutter 1ms/8ms", 0, nullptr, nullptr, nullptr,
    nullptr, 0, nullptr, nullptr, stutter_proc, stutter_startup, {0, 0}, nullptr, nullptr, {0, 0, 0},
    "stutter 1ms/8ms: waits 1 ms of the performance counter, 8 ms on every 30th call",
};

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
