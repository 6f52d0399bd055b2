// The stress run's threaded phase: for a bounded stretch the host runs passes on a thread of its
// own while this thread delivers switch and track messages to the hookwatch copies (and now and
// then runs a pass of its own at the same time). Only what holds whatever the timing is gets
// checked then: every text a plug-in sets is whole, and no reading is negative. Afterwards the
// model takes over the state that the timing decided, and the exact checks go on.
#include <stdio.h>

#include "common/seconds_text.h"
#include "stress/stress.h"

namespace stress {

bool g_threaded;

namespace {

// Lap points that the pass thread may call while the start point is mapped and they have not
// found it yet: they may have pinned it.
void note_possible_finds()
{
    if (!g_start.mapped) return;
    for (const Slot& s : g_chain)
        if (s.kind == LAP && s.enabled && !g_laps[s.id].clock && resolve(s.word, s) == OWN)
            g_laps[s.id].maybe = true;
}

void threaded_message()
{
    int copy = (int)below(kCopies);
    int hw = hookwatch_index(copy);
    ++g_stats.threaded_messages;
    if (hw < 0 || chance(1, 6)) {
        refhost::run_pass();
        return;
    }
    if (chance(1, 2)) {
        switch_copy(copy, chance(1, 2));
    } else {
        move_track(copy, (int32_t)below((uint32_t)g_chain.size() + 1), true);
    }
    note_possible_finds();
}

typedef int64_t(HOST_CDECL* DiffFn)(void);

DiffFn start_clock()
{
    DiffFn diff = (DiffFn)(void*)GetProcAddress(g_start.module, "ChainlapDiff");
    CHECK(diff != nullptr, "the start point has no ChainlapDiff");
    return diff;
}

// A start count of the scripted counter may lie far ahead of the real one the phase runs on, and
// a reading from it would show the counter running backwards: the start point captures afresh.
void capture_on_the_real_counter()
{
    if (!g_start.mapped) return;
    DiffFn diff = start_clock();
    if (!diff) return;
    diff();  // re-arms
    g_start.start_proc(nullptr, nullptr);
}

// The start point's state after the phase, read from its clock with the counter held at 0: the
// reading, negative or not, is minus the start count. The reading leaves the start point armed.
void learn_start_point()
{
    if (!g_start.mapped) return;
    DiffFn diff = start_clock();
    if (!diff) return;
    refhost::counter_set(0, 0);
    g_start.start_count = tick_difference(0, diff());
    g_start.armed = true;
}

}  // namespace

void step_threaded()
{
    int messages = 8 + (int)below(40);
    step("threaded phase: passes on a thread of the host's, %d messages meanwhile", messages);
    end_of_step();
    note_possible_finds();
    refhost::script_counter(false);
    g_recording = false;
    capture_on_the_real_counter();
    refhost::captured_texts_clear();
    refhost::capture_texts(true);
    if (!CHECK(refhost::start_pass_threads(1), "the pass thread did not start")) {
        refhost::capture_texts(false);
        refhost::script_counter(true);
        g_recording = true;
        return;
    }
    g_threaded = true;
    for (int k = 0; k < messages; ++k) {
        threaded_message();
        refhost::pump_messages();
        Sleep(below(3));
    }
    long passes = refhost::stop_pass_threads();
    g_threaded = false;
    refhost::capture_texts(false);
    g_recording = true;
    g_calls.clear();
    refhost::script_counter(true);
    ++g_stats.threaded_phases;
    g_stats.threaded_passes += passes;

    std::vector<refhost::TextCall> texts = refhost::captured_texts();
    for (const refhost::TextCall& t : texts) {
        ++g_stats.texts_checked;
        CHECK(text_well_formed(t), "a text set during the threaded phase is not whole: %s",
              refhost::hex(t.text.substr(0, 64)).c_str());
    }
    // What the last text before the stop was is up to the timing.
    for (int c = 0; c < kCopies; ++c)
        if (g_hw[c].loaded && g_hw[c].box) g_hw[c].box_text = refhost::window_text(g_hw[c].box);
    // A lap callback racing a switch may have run with the start point's record, too.
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == LAP || g_chain[i].kind == START)
            g_chain[i].title = refhost::title((int)i);
    learn_start_point();
    end_of_step();

    step("pass %ld after the threaded phase", g_stats.passes + 1);
    run_pass();
    for (LapFile& lap : g_laps) {
        if (lap.maybe && !lap.clock && !g_start.pinned) g_start.pin_unknown = true;
        lap.maybe = false;
    }
}

}  // namespace stress
