// The stress run's walk: a seeded random walk through everything a host can do to hookwatch.auf
// and chainlap.auf (its start point and up to 100 lap copies) and to in-process test filters:
// loads and unloads, host messages, another party's writes into the records, saving and counter
// frequencies, and processing passes against a scripted counter, each step mirrored in the model.
#include <stdio.h>

#include "stress/stress.h"

namespace stress {

Options g_options;
Stats g_stats;
long long g_passed, g_failed;
long g_first_failed_step = -1;
std::vector<Slot> g_chain;
std::vector<LapFile> g_laps;
StartPoint g_start;
Hookwatch g_hw;
uintptr_t g_measuring_offset, g_start_offset, g_lap_offset;
bool g_saving;
int64_t g_frequency = 10000000;
size_t g_seen_creations;
size_t g_lap_target = 3;
// Set from an unload of a hooked hookwatch, or of the start point under lap points, until the
// module is loaded again: the passes in between are the ones that would call into a freed module.
bool g_after_hooked_unload, g_after_start_unload;
bool g_had_full_chain;  // all lap copies were in the chain at once
long g_expected_warnings;

int model_own(FuncProc word, Slot& s, PassModel& m)
{
    if (word == other_proc) {
        m.calls.push_back(Call{kOtherCallback, s.record});
        return kOtherResult;
    }
    if (word != s.own) {
        report("cannot tell what %s does for %s", describe_word(word).c_str(),
               describe_slot(index_of_record(s.record)).c_str());
        return -1000;
    }
    switch (s.kind) {
    case BUILTIN: m.calls.push_back(Call{s.id, s.record}); return builtin_result(s.id);
    case START: return model_start(m);
    case LAP: return model_lap(s, m);
    default: return -1000;
    }
}

int64_t random_base()
{
    switch (below(4)) {
    case 0: return (int64_t)next_random();
    case 1: return INT64_MAX - (int64_t)below(1000000);
    default: return (int64_t)(next_random() >> 24);
    }
}

int64_t random_step()
{
    switch (below(10)) {
    case 0: return 0;
    case 1: return -(int64_t)below(100000) - 1;
    case 2: return (int64_t)next_random();
    case 3: return (int64_t)(next_random() % 10000000000ull);
    default: return (int64_t)below(1000000) + 1;
    }
}

void run_pass()
{
    check_callable();
    PassModel m;
    m.base = (uint64_t)random_base();
    m.step = (uint64_t)random_step();
    m.reads = m.frequency_reads = 0;
    m.results.assign(g_chain.size(), -1);
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (!s.enabled || !s.word) continue;
        m.results[i] = g_hw.loaded && s.word == g_hw.measuring ? model_measuring(s, m)
                                                               : model_own(s.word, s, m);
    }

    refhost::counter_set((int64_t)m.base, (int64_t)m.step);
    refhost::log_clear();
    refhost::set_logging(true);
    g_calls.clear();
    std::vector<int> results;
    refhost::run_pass(&results);
    refhost::set_logging(false);
    ++g_stats.passes;
    if (g_saving) ++g_stats.saving_passes;
    if (g_after_hooked_unload) ++g_stats.passes_after_hooked_unload;
    if (g_after_start_unload) ++g_stats.passes_after_start_unload;

    for (size_t i = 0; i < g_chain.size() && i < results.size(); ++i)
        CHECK(results[i] == m.results[i], "%s returned %d, expected %d",
              describe_slot((int)i).c_str(), results[i], m.results[i]);
    bool same_calls = g_calls.size() == m.calls.size();
    for (size_t c = 0; same_calls && c < g_calls.size(); ++c)
        same_calls = g_calls[c].callback == m.calls[c].callback &&
                     g_calls[c].record == m.calls[c].record;
    if (!CHECK(same_calls, "test-filter callbacks: %u calls, expected %u",
               (unsigned)g_calls.size(), (unsigned)m.calls.size())) {
        for (size_t c = 0; c < g_calls.size() || c < m.calls.size(); ++c) {
            printf("  call %u: expected %d on filter %d, got %d on filter %d\n", (unsigned)c,
                   c < m.calls.size() ? m.calls[c].callback : 0,
                   c < m.calls.size() ? index_of_record(m.calls[c].record) : -9,
                   c < g_calls.size() ? g_calls[c].callback : 0,
                   c < g_calls.size() ? index_of_record(g_calls[c].record) : -9);
        }
    }
    int reads = 0, frequency_reads = 0;
    for (const refhost::LogEntry& e : refhost::log()) {
        reads += e.kind == refhost::LOG_COUNTER;
        frequency_reads += e.kind == refhost::LOG_FREQUENCY;
    }
    CHECK(reads == m.reads && frequency_reads == m.frequency_reads,
          "%d counter and %d frequency reads, expected %d and %d", reads, frequency_reads,
          m.reads, m.frequency_reads);

    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (s.kind != LAP && s.kind != START) continue;
        std::string title = refhost::title((int)i);
        CHECK(title.size() <= kTitleLimit, "%s title of %u bytes", describe_slot((int)i).c_str(),
              (unsigned)title.size());
        if (!check_text(s.title, title, "%s title", describe_slot((int)i).c_str())) s.title = title;
    }
    check_box();
}

// --- loading and unloading ------------------------------------------------------------------------

Slot new_slot(Kind kind, int id, int index)
{
    static long serial;
    // A hidden window takes a new title without repainting its caption: twice as fast a pass.
    ShowWindow(refhost::record(index)->filter_window, SW_HIDE);
    Slot s;
    s.uid = ++serial;
    s.kind = kind;
    s.id = id;
    s.record = refhost::record(index);
    s.module = refhost::module(index) ? refhost::module(index) : GetModuleHandleA(nullptr);
    s.own = s.word = s.record->func_proc;
    s.enabled = true;
    s.replaced = s.planted = false;
    s.title = refhost::title(index);
    return s;
}

// The callback's place in its module: the same for every copy of a file.
bool check_offset(uintptr_t* known, FuncProc proc, HMODULE module, const char* what)
{
    uintptr_t offset = (uintptr_t)proc - (uintptr_t)module;
    if (!CHECK(module_of((const void*)proc) == module, "%s at %p lies outside its module", what,
               (void*)proc))
        return false;
    if (!*known) *known = offset;
    return CHECK(offset == *known, "%s at offset 0x%lX, expected 0x%lX", what,
                 (unsigned long)offset, (unsigned long)*known);
}

void check_display_name(const FilterRecord* r, const std::string& expected, const char* what)
{
    if (!CHECK(r->display_name != nullptr, "%s has no display name", what)) return;
    std::string buffer(r->display_name, kDisplayNameSize);
    check_text(expected + std::string(kDisplayNameSize - expected.size(), '\0'), buffer,
               "%s display name (its 128-byte buffer)", what);
}

void load_lap(int j)
{
    LapFile& lap = g_laps[j];
    step("load lap point %s", printable(lap.name).c_str());
    int index = refhost::load(lap.name.c_str());
    if (!CHECK(index == (int)g_chain.size(), "loading %s gave index %d",
               printable(lap.name).c_str(), index))
        return;
    lap.loaded = true;
    lap.clock = false;
    lap.frequency = g_frequency > 0 ? (double)g_frequency : 1.0;
    g_chain.push_back(new_slot(LAP, j, index));
    Slot& s = g_chain.back();
    check_offset(&g_lap_offset, s.own, s.module, "a lap point's callback");
    CHECK(g_lap_offset != g_start_offset, "lap and start callbacks at the same offset");
    check_display_name(s.record, lap.display, "lap point");
    check_text(lap.display, s.title, "new lap point's title");
    s.title = lap.display;
    CHECK(refhost::startup_result(index) == 1, "lap point startup gave %d",
          refhost::startup_result(index));
    int most = laps_in_chain();
    if (most > g_stats.most_laps) g_stats.most_laps = most;
}

void load_start()
{
    step("load the start point chainlap.auf");
    HMODULE before = GetModuleHandleA("chainlap.auf");
    int index = refhost::load("chainlap.auf");
    if (!CHECK(index == (int)g_chain.size(), "loading chainlap.auf gave index %d", index)) return;
    g_chain.push_back(new_slot(START, 0, index));
    g_after_start_unload = false;
    Slot& s = g_chain.back();
    if (g_start.mapped) {
        CHECK(before == s.module, "chainlap.auf, still held by lap points, loaded anew");
    } else {
        g_start.mapped = true;
        g_start.armed = true;
        g_start.start_count = 0;
    }
    g_start.module = s.module;
    g_start.start_proc = s.own;
    check_offset(&g_start_offset, s.own, s.module, "the start callback");
    CHECK(g_lap_offset != g_start_offset, "lap and start callbacks at the same offset");
    check_display_name(s.record, kLapBaseName, "start point");
    check_text(kLapBaseName, s.title, "start point's title");
    s.title = kLapBaseName;
}

void load_hookwatch()
{
    bool fail_box = chance(1, 8);
    step("load hookwatch.auf%s", fail_box ? " (its text box fails)" : "");
    if (fail_box) refhost::fail_create_window(1);
    int index = (int)g_chain.size();
    // The model's view during the load: hookwatch is in the chain when its window is ready.
    g_hw = Hookwatch();
    g_hw.loaded = true;
    g_hw.hooked_index = -1;
    int got = refhost::load("hookwatch.auf");
    if (!CHECK(got == index, "loading hookwatch.auf gave index %d", got)) {
        g_hw.loaded = false;
        return;
    }
    g_after_hooked_unload = false;
    g_hw.module = refhost::module(index);
    g_hw.measuring = (FuncProc)((uintptr_t)g_hw.module + g_measuring_offset);
    g_chain.push_back(new_slot(HOOKWATCH, 0, index));
    FilterRecord* r = refhost::record(index);
    CHECK(refhost::startup_result(index) == 1, "hookwatch startup gave %d",
          refhost::startup_result(index));
    CHECK(r->track_maxima[0] == index, "track maximum %d with %d filters", r->track_maxima[0],
          index + 1);
    check_text(kHookwatchName, name_of(r), "hookwatch's display name");
    take_new_box(index);
    check_box();
}

void count_cycle() { ++g_stats.cycles; }

// Once nothing is hooked, the other party takes back any callback of its own that is left (only
// where hookwatch did not put the saved one back over it), after the records were checked as
// hookwatch left them.
void withdraw_other_party()
{
    if (g_hw.hooked) return;
    end_of_step();
    for (Slot& s : g_chain)
        if (s.replaced) {
            s.record->func_proc = s.own;
            s.word = s.own;
            s.replaced = false;
        }
}

// Takes filter i out of the model's chain, counting what that does to a hooked filter: it
// leaves, or it moves down to an index other than the one hookwatch keeps.
void take_out(int i)
{
    int hooked = g_hw.hooked ? index_of_uid(g_hw.hooked_uid) : -1;
    if (hooked == i)
        ++g_stats.hooked_removed;
    else if (hooked > i)
        ++g_stats.hooked_moved;
    g_chain.erase(g_chain.begin() + i);
}

void unload_lap(int i)
{
    Slot s = g_chain[i];
    LapFile& lap = g_laps[s.id];
    bool hooked = g_hw.hooked && s.uid == g_hw.hooked_uid;
    step("unload lap point %s (filter %d)%s", printable(lap.name).c_str(), i,
         hooked ? ", hooked by hookwatch" : "");
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    lap.loaded = false;
    lap.clock = false;
    if (!start_in_chain() && !start_held_by_laps()) g_start.mapped = false;
    CHECK(GetModuleHandleA(lap.name.c_str()) == nullptr, "%s still mapped after its unload",
          printable(lap.name).c_str());
    check_modules_mapped();
    ++g_stats.lap_cycles;
    count_cycle();
}

void unload_start(int i)
{
    bool held = start_held_by_laps();
    bool hooked = g_hw.hooked && g_chain[i].uid == g_hw.hooked_uid;
    step("unload the start point (filter %d)%s%s", i, held ? " under live lap points" : "",
         hooked ? ", hooked by hookwatch" : "");
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    if (!held) g_start.mapped = false;
    if (held) {
        ++g_stats.start_unloaded_under_laps;
        g_after_start_unload = true;
    }
    check_modules_mapped();
    ++g_stats.start_cycles;
    count_cycle();
}

void unload_hookwatch(int i)
{
    bool hooked = g_hw.hooked;
    step("unload hookwatch.auf (filter %d)%s", i, hooked ? " while hooked" : "");
    check_old_boxes();
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    model_release_at_unload();
    g_chain.erase(g_chain.begin() + i);
    g_hw = Hookwatch();
    g_hw.hooked_index = -1;
    CHECK(GetModuleHandleA("hookwatch.auf") == nullptr, "hookwatch.auf still mapped after its unload");
    if (hooked) {
        ++g_stats.hookwatch_unloaded_hooked;
        g_after_hooked_unload = true;
    }
    ++g_stats.hookwatch_cycles;
    count_cycle();
    withdraw_other_party();
}

// --- the steps ------------------------------------------------------------------------------------

void step_pass()
{
    step("pass %ld%s", g_stats.passes + 1, g_saving ? " while saving" : "");
    run_pass();
}

void step_saving()
{
    g_saving = !g_saving;
    step("saving %s", g_saving ? "on" : "off");
    refhost::set_saving(g_saving);
}

void step_frequency()
{
    static const int64_t values[] = {10000000, 10000000, 10000000, 1, 3, 1000, 10000000000LL,
                                     (int64_t)1 << 62, 0, -1, INT64_MIN};
    g_frequency = values[below(sizeof values / sizeof values[0])];
    step("counter frequency %lld", (long long)g_frequency);
    refhost::frequency_set(g_frequency, TRUE);
}

void step_toggle()
{
    int i = (int)below((uint32_t)g_chain.size());
    if (g_chain[i].kind == HOOKWATCH) return step_pass();
    bool on = !g_chain[i].enabled || chance(1, 2);
    step("switch %s %s", describe_slot(i).c_str(), on ? "on" : "off");
    refhost::set_enabled(i, on, false);
    g_chain[i].enabled = on;
}

void step_hookwatch_switch()
{
    int hw = hookwatch_index();
    bool on = chance(3, 5);
    step("switch hookwatch %s (track %d%s)", on ? "on" : "off", g_hw.track,
         g_hw.hooked ? ", while hooked" : "");
    refhost::set_enabled(hw, on, false);
    g_chain[hw].enabled = on;
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    if (on) {
        model_install();
    } else {
        model_remove();
        withdraw_other_party();
    }
}

int32_t random_track()
{
    int32_t n = (int32_t)g_chain.size();
    switch (below(10)) {
    case 0: return n + (int32_t)below(3);  // past the end
    case 1: return -1 - (int32_t)below(2);
    case 2: return below(2) ? INT32_MIN : INT32_MAX;
    default: return (int32_t)below((uint32_t)n);
    }
}

void step_hookwatch_track(bool notify)
{
    int hw = hookwatch_index();
    int32_t value = random_track();
    step("move hookwatch's track to %d%s", value, notify ? "" : " without a message");
    refhost::set_track(hw, 0, value, false);
    g_hw.track = value;
    if (!notify) return;
    CHECK(refhost::send(hw, HOSTMSG_SETTING_CHANGED) == 0, "setting message did not give 0");
    model_show_status();
    check_box();
}

void step_window_ready()
{
    int hw = hookwatch_index();
    bool fail_box = chance(1, 4);
    step("window ready again for hookwatch%s", fail_box ? " (the text box fails)" : "");
    if (fail_box) refhost::fail_create_window(1);
    CHECK(refhost::send(hw, HOSTMSG_WINDOW_READY) == 1, "window ready did not give 1");
    ++g_stats.window_readies;
    take_new_box(hw);
    check_box();
    check_old_boxes();
}

void step_replace()
{
    int t = hooked_slot_in_chain();
    step("another party replaces the callback of %s", describe_slot(t).c_str());
    g_chain[t].record->func_proc = other_proc;
    g_chain[t].word = other_proc;
    g_chain[t].replaced = true;
    ++g_stats.replaced;
}

void step_restore(int i)
{
    Slot& s = g_chain[i];
    bool hooked = g_hw.hooked && s.uid == g_hw.hooked_uid;
    step("the other party puts back what it replaced in %s", describe_slot(i).c_str());
    s.word = hooked ? g_hw.measuring : s.own;
    s.record->func_proc = s.word;
    s.replaced = false;
}

// The other party leaves the measuring callback in a record while nothing is hooked; hookwatch
// then refuses to hook it, and the host's calls of it do nothing.
void step_plant(int k)
{
    int hw = hookwatch_index();
    Slot& s = g_chain[k];
    step("another party leaves the measuring callback in %s; hookwatch selects it",
         describe_slot(k).c_str());
    s.record->func_proc = g_hw.measuring;
    s.word = g_hw.measuring;
    s.planted = true;
    ++g_stats.planted;
    end_of_step();

    step("select %d, switch hookwatch on over the planted callback", k);
    refhost::set_track(hw, 0, k, false);
    g_hw.track = k;
    CHECK(refhost::send(hw, HOSTMSG_SETTING_CHANGED) == 0, "setting message did not give 0");
    model_show_status();
    check_box();
    refhost::set_enabled(hw, true, false);
    g_chain[hw].enabled = true;
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    model_install();
    CHECK(!g_hw.hooked, "the model hooked a planted measuring callback");
    end_of_step();

    step("pass %ld over the planted callback", g_stats.passes + 1);
    run_pass();
    end_of_step();

    step("switch hookwatch off; the other party takes its value back");
    refhost::set_enabled(hw, false, false);
    g_chain[hw].enabled = false;
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    model_remove();
    end_of_step();
    Slot& again = g_chain[k];
    again.record->func_proc = again.own;
    again.word = again.own;
    again.planted = false;
}

void step_builtin_add()
{
    std::vector<int> free;
    for (int k = 0; k < kBuiltins; ++k) {
        bool used = false;
        for (const Slot& s : g_chain) used = used || (s.kind == BUILTIN && s.id == k);
        if (!used) free.push_back(k);
    }
    int k = free[below((uint32_t)free.size())];
    step("add test filter %d (%d-byte name)", k, kNameLengths[k] < 0 ? 0 : kNameLengths[k]);
    int index = refhost::add_builtin(&g_builtin[k]);
    if (!CHECK(index == (int)g_chain.size(), "adding test filter %d gave index %d", k, index))
        return;
    g_chain.push_back(new_slot(BUILTIN, k, index));
    CHECK(g_chain.back().own == g_builtin[k].func_proc, "test filter %d's record lost its callback",
          k);
    check_text(kNameLengths[k] >= 0 ? g_builtin_name[k] : std::string(), g_chain.back().title,
               "test filter %d's title", k);
}

// Picks a filter of `kind` to take out: now and then the hooked one.
int pick_to_remove(Kind kind)
{
    int hooked = hooked_slot_in_chain();
    bool hooked_fits = hooked >= 0 && g_chain[hooked].kind == kind;
    if (hooked_fits && chance(1, 3)) return hooked;
    std::vector<int> candidates;
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == kind) candidates.push_back((int)i);
    return candidates.empty() ? -1 : candidates[below((uint32_t)candidates.size())];
}

void step_builtin_remove()
{
    int i = pick_to_remove(BUILTIN);
    if (i < 0) return step_pass();
    bool hooked = g_hw.hooked && g_chain[i].uid == g_hw.hooked_uid;
    step("remove %s from the host%s", describe_slot(i).c_str(), hooked ? ", hooked by hookwatch" : "");
    CHECK(refhost::remove(i), "remove of filter %d failed", i);
    take_out(i);
}

void step_load_class(bool laps_only)
{
    int family = laps_only ? 0 : (int)below(100);
    if (family >= 80) {
        int hw = hookwatch_index();
        if (hw < 0) return load_hookwatch();
        return unload_hookwatch(hw);
    }
    if (family >= 60) {
        int i = -1;
        for (size_t k = 0; k < g_chain.size(); ++k)
            if (g_chain[k].kind == START) i = (int)k;
        if (i < 0) return load_start();
        return unload_start(i);
    }
    size_t laps = (size_t)laps_in_chain();
    bool load = laps < g_lap_target || (laps == g_lap_target && chance(1, 2));
    if (laps == kLapFiles) load = false;
    if (laps == 0) load = true;
    if (!load) {
        int i = pick_to_remove(LAP);
        if (i >= 0) return unload_lap(i);
        if (laps == kLapFiles) return step_pass();
    }
    std::vector<int> free;
    for (int j = 0; j < kLapFiles; ++j)
        if (!g_laps[j].loaded) free.push_back(j);
    load_lap(free[below((uint32_t)free.size())]);
}

void install_files()
{
    bool ok = refhost::install_built("hookwatch.auf", "hookwatch.auf") &&
              refhost::install_built("chainlap.auf", "chainlap.auf");
    for (const LapFile& lap : g_laps) ok = ok && refhost::install_built("chainlap.auf", lap.name.c_str());
    CHECK(ok, "installing the plug-ins into %s failed", refhost::plugin_folder().c_str());
}

void begin_host()
{
    refhost::start();
    refhost::script_counter(true);
    refhost::frequency_set(g_frequency, TRUE);
    refhost::set_saving(g_saving);
    g_seen_creations = 0;
    g_expected_warnings = 0;
    install_files();
}

// Every module the walk loaded is gone once the host has let go of it.
void check_nothing_mapped()
{
    CHECK(GetModuleHandleA("hookwatch.auf") == nullptr, "hookwatch.auf outlived the host");
    CHECK(GetModuleHandleA("chainlap.auf") == nullptr, "chainlap.auf outlived the host");
    for (const LapFile& lap : g_laps)
        CHECK(GetModuleHandleA(lap.name.c_str()) == nullptr, "%s outlived the host",
              printable(lap.name).c_str());
}

void end_host()
{
    for (const Slot& s : g_chain)
        if (s.kind != BUILTIN) {
            ++g_stats.cycles;
            ++g_stats.shutdown_unloads;
        }
    refhost::shutdown();
    g_chain.clear();
    for (LapFile& lap : g_laps) lap.loaded = lap.clock = false;
    g_start = StartPoint();
    g_hw = Hookwatch();
    g_hw.hooked_index = -1;
    check_nothing_mapped();
}

void step_restart()
{
    step("shut the host down with everything loaded, and start it again");
    end_host();
    begin_host();
    ++g_stats.restarts;
}

// Learns where the measuring callback lies in hookwatch's module, from one hooked record.
bool calibrate()
{
    step("calibrate: hook a test filter once to learn the measuring callback");
    begin_host();
    int target = refhost::add_builtin(&g_builtin[0]);
    int hw = refhost::load("hookwatch.auf");
    if (!CHECK(target == 0 && hw == 1, "calibration chain: indices %d and %d", target, hw))
        return false;
    refhost::set_enabled(hw, true);
    FuncProc measuring = refhost::record(target)->func_proc;
    bool ok = CHECK(measuring != g_builtin_proc[0] && measuring != nullptr,
                    "switching hookwatch on did not hook test filter 0");
    ok = ok && CHECK(module_of((const void*)measuring) == refhost::module(hw),
                     "the measuring callback %p is not in hookwatch's module", (void*)measuring);
    if (ok) g_measuring_offset = (uintptr_t)measuring - (uintptr_t)refhost::module(hw);
    refhost::set_enabled(hw, false);
    ok = ok && CHECK(refhost::record(target)->func_proc == g_builtin_proc[0],
                     "switching hookwatch off did not restore test filter 0");
    CHECK(refhost::message_boxes().empty(), "calibration showed a warning");
    refhost::shutdown();
    return ok;
}

// The step the walk takes next, from weights that follow the state; the load and unload steps
// are paced so that the cycles are spread over the passes.
void take_step()
{
    enum { PASS, SAVING, FREQUENCY, TOGGLE, SWITCH, TRACK, TRACK_SILENT, WINDOW_READY, REPLACE,
           RESTORE, PLANT, ADD, REMOVE, LOAD, LOAD_START, LOAD_HOOKWATCH, KINDS };
    if (below(4000) == 0)
        g_lap_target = below(8) == 0 ? (size_t)kLapFiles : below(6) == 0 ? 30 : below(9);
    // Every run has all the copies in the chain at least once.
    if (!g_had_full_chain && g_stats.passes * 5 >= g_options.passes * 2) g_lap_target = kLapFiles;
    if (laps_in_chain() == kLapFiles) g_had_full_chain = true;
    if (below(60000) == 0) return step_restart();

    size_t laps = (size_t)laps_in_chain();
    bool lap_gap = laps + 3 < g_lap_target || laps > g_lap_target + 3;
    double pass_share = (double)g_stats.passes / (double)g_options.passes;
    double load_share = (double)g_stats.cycles / (double)(g_options.loads ? g_options.loads : 1);
    bool loads_behind = g_stats.cycles < g_options.loads && load_share <= pass_share;
    bool passes_left = g_stats.passes < g_options.passes;
    bool hw = g_hw.loaded;
    int hooked = hooked_slot_in_chain();
    int replaced = -1, plantable = -1;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        if (g_chain[i].replaced) replaced = (int)i;
        if (g_chain[i].kind != HOOKWATCH && g_chain[i].word && g_chain[i].word == g_chain[i].own)
            plantable = (int)i;
    }
    int builtins = builtins_in_chain();

    unsigned w[KINDS];
    w[PASS] = passes_left ? 400 : 0;
    w[SAVING] = 12;
    w[FREQUENCY] = 8;
    w[TOGGLE] = g_chain.empty() ? 0 : 30;
    w[SWITCH] = hw ? 25 : 0;
    w[TRACK] = hw ? 40 : 0;
    w[TRACK_SILENT] = hw ? 8 : 0;
    w[WINDOW_READY] = hw ? 5 : 0;
    w[REPLACE] = hooked >= 0 && g_chain[hooked].word == g_hw.measuring ? 20 : 0;
    w[RESTORE] = replaced >= 0 ? 15 : 0;
    w[PLANT] = hw && !g_hw.hooked && plantable >= 0 ? 2 : 0;
    w[ADD] = builtins < kBuiltins ? (builtins < 10 ? 25 : 8) : 0;
    w[REMOVE] = builtins ? (builtins > 10 ? 25 : 12) : 0;
    w[LOAD] = lap_gap ? 3000 : loads_behind ? 500 : (passes_left ? 4 : 100);
    // Lap points without a start point look it up on every call, which takes wine about a
    // millisecond each: that state gets a few passes, not thousands.
    w[LOAD_START] = !g_start.mapped && laps > 0 ? 150 : start_in_chain() ? 0 : 6;
    // hookwatch comes back soon: most steps are about it.
    w[LOAD_HOOKWATCH] = hw ? 0 : 30;
    unsigned total = 0;
    for (unsigned x : w) total += x;
    unsigned r = below(total);
    int kind = 0;
    while (r >= w[kind]) r -= w[kind++];

    switch (kind) {
    case PASS: return step_pass();
    case SAVING: return step_saving();
    case FREQUENCY: return step_frequency();
    case TOGGLE: return step_toggle();
    case SWITCH: return step_hookwatch_switch();
    case TRACK: return step_hookwatch_track(true);
    case TRACK_SILENT: return step_hookwatch_track(false);
    case WINDOW_READY: return step_window_ready();
    case REPLACE: return step_replace();
    case RESTORE: return step_restore(replaced);
    case PLANT: return step_plant(plantable);
    case ADD: return step_builtin_add();
    case REMOVE: return step_builtin_remove();
    case LOAD_START: return load_start();
    case LOAD_HOOKWATCH: return load_hookwatch();
    default: return step_load_class(lap_gap);
    }
}

}  // namespace stress
