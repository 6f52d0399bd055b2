// chainlap as the stress run's model has it: the start point's capture and a lap point's reading
// and title.
#include "common/seconds_text.h"
#include "stress/stress.h"

namespace stress {

int model_lap(Slot& s, PassModel& m)
{
    LapFile& lap = g_laps[s.id];
    if (!lap.clock) {
        if (!g_start.mapped) return 0;
        lap.clock = true;
    }
    int64_t now = m.read();
    int64_t ticks = tick_difference(now, g_start.start_count);
    g_start.armed = true;
    ++g_stats.lap_calls;
    if (g_saving) return 1;
    s.title = cut(lap.display + " sec:" + scientific(ticks_to_seconds(ticks, lap.frequency), 5),
                  kTitleLimit);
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

// A call of the filter's own callback (or the other party's) with its record.
}  // namespace stress
