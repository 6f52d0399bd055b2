// The busy-wait of the spin sample filters: until the performance counter has advanced by
// `ticks`, or has gone backwards.
#pragma once

#include "host/filter_record.h"

static inline void spin_wait(int64_t ticks)
{
    LARGE_INTEGER start, now;
    QueryPerformanceCounter(&start);
    do {
        QueryPerformanceCounter(&now);
    } while (now.QuadPart - start.QuadPart < ticks && now.QuadPart >= start.QuadPart);
}
