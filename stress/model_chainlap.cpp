// chainlap as the stress run's model has it: the start point's capture, and a lap point's
// reading and title, the first of which pins the start module.
#include "common/seconds_quotient.h"
#include "common/seconds_text.h"
#include "stress/stress.h"

namespace stress {

// The lap point of `lap`, called for the filter whose window is `window` (its own, or another's
// when a stale callback hands it a foreign record).
int model_lap(LapFile& lap, Slot& window, PassModel& m)
{
    if (!lap.clock) {
        if (!g_start.mapped) return 0;
        lap.clock = true;
        g_start.pinned = true;
    }
    int64_t ticks = tick_difference(m.read(), g_start.start_count);
    // A reading before the start count (a capture on another thread, or a counter that ran
    // backwards) reads the counter once more; still before it, the first reading stands.
    if (ticks < 0) {
        int64_t again = tick_difference(m.read(), g_start.start_count);
        if (again >= 0) ticks = again;
    }
    g_start.armed = true;
    ++g_stats.lap_calls;
    if (g_saving) return 1;
    double seconds = double_from_bits(seconds_bits_per(ticks, bits_of_double(lap.frequency)));
    window.title = cut(lap.display + " sec:" + scientific(seconds, 5), kTitleLimit);
    return 1;
}

int model_start(PassModel& m)
{
    if (g_start.armed) {
        g_start.start_count = m.read();
        g_start.armed = false;
        ++g_stats.start_captures;
    }
    return 1;
}

}  // namespace stress
