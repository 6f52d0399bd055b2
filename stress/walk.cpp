// The stress run's walk: a seeded random walk through everything a host can do to hookwatch.auf
// and chainlap.auf (its start point and up to 100 lap copies) and to in-process test filters:
// loads and unloads, host messages, another party's writes into the records, saving and counter
// frequencies, and processing passes against a scripted counter, each step mirrored in the model.
#include <stdio.h>
#include <string.h>

#include "common/seconds_quotient.h"
#include "stress/stress.h"

namespace stress {

Options g_options;
Stats g_stats;
long long g_passed, g_failed;
long g_first_failed_step = -1;
std::vector<Slot> g_chain;
std::vector<LapFile> g_laps;
StartPoint g_start;
Hookwatch g_hw[kCopies];
std::vector<Entry> g_entries;
Party g_party[kParties];
const char* const kCopyFiles[kCopies] = {"hookwatch.auf", "hookwatch2.auf"};
uintptr_t g_measuring_offset, g_start_offset, g_lap_offset;
bool g_saving;
bool g_reusing;
int64_t g_frequency = 10000000;
size_t g_seen_creations;
size_t g_lap_target = 3;
// Every host of the run uses one plug-in folder, so that a module that outlived its host (held
// by a hook, or a pinned start point) is the same module when the next host loads its file.
std::string g_folder;
// Set from an unload of a hooked hookwatch, or of a pinned start point, until the module is
// loaded again: the passes in between are the ones that would call into a freed module.
bool g_after_hooked_unload, g_after_start_unload;
bool g_had_full_chain;  // all lap copies were in the chain at once
long g_expected_warnings;

int model_call(FuncProc word, Slot& s, PassModel& m)
{
    int e = entry_of(word);
    if (e >= 0) return model_entry(e, s, m);
    int p = party_of(word);
    if (p >= 0) {
        m.calls.push_back(Call{party_call(p), s.record});
        if (!g_party_chains[p] || !g_party_saved[p]) return kPartyResult;
        ++g_stats.chained_calls;
        return model_call(g_party_saved[p], s, m);
    }
    for (int k = 0; k < kBuiltins; ++k)
        if (word == g_builtin_proc[k]) {
            m.calls.push_back(Call{k, s.record});
            return builtin_result(k);
        }
    if (g_start.mapped && word == g_start.start_proc) return model_start(m);
    for (const Slot& l : g_chain)
        if (l.kind == LAP && word == l.own) return model_lap(g_laps[l.id], s, m);
    report("cannot tell what %s does for %s", describe_word(word).c_str(),
           describe_slot(index_of_record(s.record)).c_str());
    return -1000;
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
        m.results[i] = model_call(s.word, s, m);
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
    for (int c = 0; c < kCopies; ++c) check_box(c);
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
    s.title = refhost::title(index);
    s.handed_over = false;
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

// Filters the host can still take: a reusing host has a fixed number of records.
bool room_in_host() { return !g_reusing || g_chain.size() < (size_t)refhost::MAX_FILTERS; }
size_t lap_room()
{
    return g_reusing ? (size_t)refhost::MAX_FILTERS - kBuiltins - kCopies - 1 : (size_t)kLapFiles;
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
    lap.clock = lap.maybe = false;
    lap.frequency = g_frequency > 0 ? double_from_bits(double_bits_of_int64(g_frequency)) : 1.0;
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
    step("load the start point chainlap.auf%s", g_start.mapped ? " (still mapped)" : "");
    HMODULE before = GetModuleHandleA("chainlap.auf");
    int index = refhost::load("chainlap.auf");
    if (!CHECK(index == (int)g_chain.size(), "loading chainlap.auf gave index %d", index)) return;
    g_chain.push_back(new_slot(START, 0, index));
    g_after_start_unload = false;
    Slot& s = g_chain.back();
    if (g_start.mapped) {
        // Pinned: the same module, its capture flag and start count as they were.
        CHECK(before == s.module, "chainlap.auf, pinned by a lap point, loaded anew");
    } else {
        g_start = StartPoint();
        g_start.armed = true;
    }
    g_start.in_chain = g_start.mapped = true;
    g_start.module = s.module;
    g_start.start_proc = s.own;
    check_offset(&g_start_offset, s.own, s.module, "the start callback");
    CHECK(g_lap_offset != g_start_offset, "lap and start callbacks at the same offset");
    check_display_name(s.record, kLapBaseName, "start point");
    check_text(kLapBaseName, s.title, "start point's title");
    s.title = kLapBaseName;
}

void load_hookwatch(int copy)
{
    Hookwatch& hw = g_hw[copy];
    bool fail_box = chance(1, 8);
    step("load %s%s%s", kCopyFiles[copy], hw.mapped ? " (still mapped)" : "",
         fail_box ? " (its text box fails)" : "");
    if (fail_box) refhost::fail_create_window(1);
    int index = (int)g_chain.size();
    HMODULE before = GetModuleHandleA(kCopyFiles[copy]);
    // A module that outlived its unload comes back as it was, hook included; its old text box
    // went with its filter window.
    bool again = hw.mapped;
    if (!again) hw = Hookwatch();
    hw.loaded = hw.mapped = true;
    hw.track = 0;
    hw.box = nullptr;
    hw.box_text.clear();
    hw.old_boxes.clear();
    int got = refhost::load(kCopyFiles[copy]);
    if (!CHECK(got == index, "loading %s gave index %d", kCopyFiles[copy], got)) {
        hw.loaded = false;
        hw.mapped = again;
        return;
    }
    g_after_hooked_unload = false;
    if (again) {
        ++g_stats.held_reloads;
        CHECK(refhost::module(index) == before, "%s, still mapped, loaded as another module",
              kCopyFiles[copy]);
    }
    hw.module = refhost::module(index);
    g_chain.push_back(new_slot(HOOKWATCH, copy, index));
    FilterRecord* r = refhost::record(index);
    CHECK(refhost::startup_result(index) == 1, "hookwatch startup gave %d",
          refhost::startup_result(index));
    CHECK(r->track_maxima[0] == index, "track maximum %d with %d filters", r->track_maxima[0],
          index + 1);
    check_text(kHookwatchName, name_of(r), "hookwatch's display name");
    take_new_box(copy, index);
    check_box(copy);
}

void count_cycle() { ++g_stats.cycles; }

// A reusing host moves the records after a departed filter down one place: each later filter
// then sits in the record the one before it had.
void follow_records(size_t from)
{
    for (size_t i = from; i < g_chain.size(); ++i) {
        FilterRecord* r = refhost::record((int)i);
        if (r != g_chain[i].record) ++g_stats.reused_records;
        g_chain[i].record = r;
    }
}

// Takes filter i out of the model's chain, counting what that does to a hooked filter: it
// leaves, or it moves down to an index other than the one hookwatch keeps.
void take_out(int i)
{
    for (const Hookwatch& hw : g_hw) {
        int hooked = hw.hooked ? index_of_uid(hw.hooked_uid) : -1;
        if (hooked == i)
            ++g_stats.hooked_removed;
        else if (hooked > i)
            ++g_stats.hooked_moved;
    }
    g_chain.erase(g_chain.begin() + i);
    follow_records(i);
}

bool hooked_by_any(const Slot& s)
{
    for (const Hookwatch& hw : g_hw)
        if (hw.hooked && hw.hooked_uid == s.uid) return true;
    return false;
}

void unload_lap(int i)
{
    Slot s = g_chain[i];
    LapFile& lap = g_laps[s.id];
    step("unload lap point %s (filter %d)%s", printable(lap.name).c_str(), i,
         hooked_by_any(s) ? ", hooked by hookwatch" : "");
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    lap.loaded = lap.clock = lap.maybe = false;
    CHECK(GetModuleHandleA(lap.name.c_str()) == nullptr, "%s still mapped after its unload",
          printable(lap.name).c_str());
    check_modules_mapped();
    ++g_stats.lap_cycles;
    count_cycle();
}

// After a threaded phase the model may not know whether a lap point pinned the start module;
// its unload shows it.
void learn_pin()
{
    if (!g_start.pin_unknown) return;
    g_start.pinned = GetModuleHandleA("chainlap.auf") != nullptr;
    g_start.pin_unknown = false;
}

void unload_start(int i)
{
    bool hooked = hooked_by_any(g_chain[i]);
    step("unload the start point (filter %d)%s%s", i, g_start.pinned ? ", pinned" : "",
         hooked ? ", hooked by hookwatch" : "");
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    learn_pin();
    g_start.in_chain = false;
    g_start.mapped = g_start.pinned;
    if (g_start.pinned) {
        ++g_stats.start_unloaded_pinned;
        g_after_start_unload = true;
    }
    check_modules_mapped();
    ++g_stats.start_cycles;
    count_cycle();
}

// A copy outlives its unload exactly once it has hooked (it is pinned); a hook in place then
// stays in place and keeps measuring.
void let_go_of_copy(int copy)
{
    Hookwatch& hw = g_hw[copy];
    hw.loaded = false;
    hw.mapped = hw.pinned;
    hw.old_boxes.clear();
    if (!hw.mapped) hw = Hookwatch();
}

void unload_hookwatch(int copy, int i)
{
    Hookwatch& hw = g_hw[copy];
    bool hooked = hw.hooked;
    step("unload %s (filter %d)%s", kCopyFiles[copy], i, hooked ? " while hooked" : "");
    check_old_boxes(copy);
    if (!CHECK(refhost::unload(i), "unload of filter %d failed", i)) return;
    take_out(i);
    let_go_of_copy(copy);
    check_modules_mapped();
    if (hooked) {
        ++g_stats.hookwatch_unloaded_hooked;
        g_after_hooked_unload = true;
    }
    ++g_stats.hookwatch_cycles;
    count_cycle();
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

// An entry that another party left in a filter's record made that filter call the hooked
// filter's callback; a remove keeps it doing so, untimed, by writing that callback there. The
// host then gives such a filter its own callback back, as it mends a stale one (check_records).
void mend_handovers()
{
    for (Slot& s : g_chain) {
        if (!s.handed_over) continue;
        s.handed_over = false;
        if (resolve(s.word, s) != FOREIGN) continue;
        s.record->func_proc = s.own;
        s.word = s.own;
        ++g_stats.handovers_mended;
    }
}

// The model goes first: what the host does while a warning box is up then finds the model as
// hookwatch has left the chain, its remove done.
void switch_copy(int copy, bool on)
{
    int hw = hookwatch_index(copy);
    refhost::set_enabled(hw, on, false);
    g_chain[hw].enabled = on;
    if (on)
        model_install(copy);
    else
        model_remove(copy);
    CHECK(refhost::send(hw, HOSTMSG_ENABLE_CHANGED) == 0, "enable message did not give 0");
    if (on) learn_entry(copy);
    mend_handovers();
}

// What the host and its user do while a warning box is up: switch the copy, move its track, run
// a pass; each mirrored in the model.
void act_inside_box(int copy)
{
    int actions = 1 + (int)below(4);
    for (int a = 0; a < actions; ++a) {
        ++g_stats.box_actions;
        switch (below(3)) {
        case 0: switch_copy(copy, chance(1, 2)); break;
        case 1: move_track(copy, (int32_t)below((uint32_t)g_chain.size() + 1), true); break;
        default: run_pass(); break;
        }
    }
}

void step_hookwatch_switch(int copy)
{
    bool on = chance(3, 5);
    bool box_actions = !on && chance(1, 2);
    step("switch %s (filter %d) %s (track %d%s)%s", kCopyFiles[copy], hookwatch_index(copy),
         on ? "on" : "off", g_hw[copy].track, g_hw[copy].hooked ? ", while hooked" : "",
         box_actions ? ", acting while a warning is up" : "");
    if (box_actions) refhost::on_next_message_box([copy] { act_inside_box(copy); });
    switch_copy(copy, on);
    // No warning came: the action is not left for a later box.
    if (box_actions) refhost::on_next_message_box(nullptr);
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

void move_track(int copy, int32_t value, bool notify)
{
    int hw = hookwatch_index(copy);
    refhost::set_track(hw, 0, value, false);
    g_hw[copy].track = value;
    if (!notify) return;
    CHECK(refhost::send(hw, HOSTMSG_SETTING_CHANGED) == 0, "setting message did not give 0");
    model_show_status(copy);
}

void step_hookwatch_track(int copy, bool notify)
{
    int32_t value = random_track();
    step("move %s's track to %d%s", kCopyFiles[copy], value, notify ? "" : " without a message");
    move_track(copy, value, notify);
    check_box(copy);
}

void step_window_ready(int copy)
{
    int hw = hookwatch_index(copy);
    bool fail_box = chance(1, 4);
    step("window ready again for %s%s", kCopyFiles[copy], fail_box ? " (the text box fails)" : "");
    if (fail_box) refhost::fail_create_window(1);
    CHECK(refhost::send(hw, HOSTMSG_WINDOW_READY) == 1, "window ready did not give 1");
    ++g_stats.window_readies;
    take_new_box(copy, hw);
    check_box(copy);
    check_old_boxes(copy);
}

// Marks every party a call of `word` can pass through: behind entries, which call their saved
// callbacks for the rest of the process, and behind chaining parties.
void mark_parties(FuncProc word, bool used[kParties], int depth = 0)
{
    if (!word || depth > 64) return;
    int e = entry_of(word);
    if (e >= 0) {
        if (!g_entries[e].dead) mark_parties(g_entries[e].saved, used, depth + 1);
        return;
    }
    int p = party_of(word);
    if (p < 0) return;
    used[p] = true;
    if (g_party_chains[p]) mark_parties(g_party_saved[p], used, depth + 1);
}

// A party whose callback no word, hook or other party can still call: free to write anew.
int free_party()
{
    bool used[kParties] = {};
    for (const Slot& s : g_chain) mark_parties(s.word, used);
    for (const Hookwatch& hw : g_hw)
        if (hw.hooked) mark_parties(hw.saved, used);
    for (int q = 0; q < kParties; ++q) mark_parties(g_party_saved[q], used);
    for (int p = 0; p < kParties; ++p)
        if (!g_party[p].active && !used[p]) return p;
    return -1;
}

// Another party saves a filter's word (it may hold an entry) and writes its own
// callback there, which either replaces the word or calls the saved one.
void step_party_write(bool chains)
{
    int p = free_party();
    std::vector<int> hooked, any;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        if (!g_chain[i].word) continue;
        any.push_back((int)i);
        if (entry_of(g_chain[i].word) >= 0) hooked.push_back((int)i);
    }
    if (p < 0 || any.empty()) return step_pass();
    const std::vector<int>& from = !hooked.empty() && chance(2, 3) ? hooked : any;
    int i = from[below((uint32_t)from.size())];
    Slot& s = g_chain[i];
    step("party %d %s the word of %s (%s)", p, chains ? "chains over" : "replaces",
         describe_slot(i).c_str(), describe_word(s.word).c_str());
    g_party_saved[p] = s.word;
    g_party_chains[p] = chains;
    s.record->func_proc = g_party_proc[p];
    s.word = g_party_proc[p];
    g_party[p].active = true;
    g_party[p].uid = s.uid;
    ++(chains ? g_stats.chained : g_stats.replaced);
}

// The party puts back what it saved: at once when its callback is still on top, otherwise now
// and then over whatever stands there (hookwatch may have put its saved callback back meanwhile).
void step_party_put_back(int p)
{
    int i = index_of_uid(g_party[p].uid);
    g_party[p].active = false;
    if (i < 0) return step_pass();
    Slot& s = g_chain[i];
    bool on_top = s.word == g_party_proc[p];
    if (!on_top && chance(1, 2)) {
        step("party %d leaves %s as it finds it", p, describe_slot(i).c_str());
        return;
    }
    step("party %d puts back %s into %s%s", p, describe_word(g_party_saved[p]).c_str(),
         describe_slot(i).c_str(), on_top ? "" : " over what stands there");
    s.record->func_proc = g_party_saved[p];
    s.word = g_party_saved[p];
    ++g_stats.put_back;
    if (entry_of(s.word) >= 0 && !on_top) ++g_stats.planted;
}

// Another party leaves an entry of an earlier hook (a copy of a record's word it kept) in a filter's
// record, and a copy hooks that filter: the new entry calls through the old one, which calls the
// filter it was made for, timed once; the switch-off puts the old entry back.
void step_plant(int copy, int k, int e)
{
    Slot& s = g_chain[k];
    step("another party leaves %s in %s; %s selects it", describe_word(g_entries[e].code).c_str(),
         describe_slot(k).c_str(), kCopyFiles[copy]);
    FuncProc before = s.word;
    s.record->func_proc = g_entries[e].code;
    s.word = g_entries[e].code;
    ++g_stats.planted;
    end_of_step();

    step("select %d, switch %s on over the planted entry", k, kCopyFiles[copy]);
    move_track(copy, k, true);
    check_box(copy);
    switch_copy(copy, true);
    end_of_step();

    step("pass %ld over the planted entry", g_stats.passes + 1);
    run_pass();
    end_of_step();

    step("switch %s off; the other party takes its value back", kCopyFiles[copy]);
    switch_copy(copy, false);
    end_of_step();
    int at = index_of_uid(s.uid);
    if (at < 0) return;
    Slot& again = g_chain[at];
    again.record->func_proc = before;
    again.word = before;
}

// An entry another party may have kept and leave in filter k's record: one whose call for k
// ends in a callback that is there (its own filter's or k's), never in a module that has gone.
int plantable_entry(int k)
{
    std::vector<int> fit;
    for (size_t e = 0; e < g_entries.size(); ++e) {
        // Not one that leads through a party: that party may have gone on to other records.
        bool parties[kParties] = {};
        mark_parties(g_entries[e].code, parties);
        bool through_party = false;
        for (bool p : parties) through_party = through_party || p;
        Resolution to = resolve(g_entries[e].code, g_chain[k]);
        if (!through_party && (to == OWN || to == FOREIGN_BEHIND_STALE || to == DEAD_END))
            fit.push_back((int)e);
    }
    return fit.empty() ? -1 : fit[below((uint32_t)fit.size())];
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

// The host duplicates a test filter's record as it stands, a hook included (its "duplicate
// filter", or an undo snapshot put back): a new filter whose word is a copy of the original's.
void step_duplicate()
{
    std::vector<int> builtins, hooked;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        if (g_chain[i].kind != BUILTIN) continue;
        builtins.push_back((int)i);
        if (entry_of(g_chain[i].word) >= 0) hooked.push_back((int)i);
    }
    if (builtins.empty() || !room_in_host()) return step_pass();
    const std::vector<int>& from = !hooked.empty() && chance(2, 3) ? hooked : builtins;
    int i = from[below((uint32_t)from.size())];
    step("duplicate %s (%s)", describe_slot(i).c_str(), describe_word(g_chain[i].word).c_str());
    int index = refhost::duplicate(i);
    if (!CHECK(index == (int)g_chain.size(), "duplicating filter %d gave index %d", i, index))
        return;
    Slot copy = new_slot(BUILTIN, g_chain[i].id, index);
    copy.own = g_chain[i].own;
    copy.enabled = g_chain[i].enabled;
    CHECK(copy.word == g_chain[i].word, "the duplicate holds %s, expected %s",
          describe_word(copy.word).c_str(), describe_word(g_chain[i].word).c_str());
    g_chain.push_back(copy);
    ++g_stats.duplicates;
}

// Picks a filter of `kind` to take out: now and then a hooked one.
int pick_to_remove(Kind kind)
{
    std::vector<int> candidates, hooked;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        if (g_chain[i].kind != kind) continue;
        candidates.push_back((int)i);
        if (hooked_by_any(g_chain[i])) hooked.push_back((int)i);
    }
    if (!hooked.empty() && chance(1, 3)) return hooked[below((uint32_t)hooked.size())];
    return candidates.empty() ? -1 : candidates[below((uint32_t)candidates.size())];
}

void step_builtin_remove()
{
    int i = pick_to_remove(BUILTIN);
    if (i < 0) return step_pass();
    step("remove %s from the host%s", describe_slot(i).c_str(),
         hooked_by_any(g_chain[i]) ? ", hooked by hookwatch" : "");
    CHECK(refhost::remove(i), "remove of filter %d failed", i);
    take_out(i);
}

void step_load_class(bool laps_only)
{
    int family = laps_only ? 0 : (int)below(100);
    if (family >= 80) {
        int copy = (int)below(kCopies);
        int hw = hookwatch_index(copy);
        if (hw < 0) return room_in_host() ? load_hookwatch(copy) : step_pass();
        return unload_hookwatch(copy, hw);
    }
    if (family >= 60) {
        int i = start_index();
        if (i < 0) return room_in_host() ? load_start() : step_pass();
        return unload_start(i);
    }
    size_t laps = (size_t)laps_in_chain();
    size_t room = lap_room();
    bool load = laps < g_lap_target || (laps == g_lap_target && chance(1, 2));
    if (laps >= room || !room_in_host()) load = false;
    if (laps == 0 && room_in_host()) load = true;
    if (!load) {
        int i = pick_to_remove(LAP);
        if (i >= 0) return unload_lap(i);
        return step_pass();
    }
    std::vector<int> free;
    for (int j = 0; j < kLapFiles; ++j)
        if (!g_laps[j].loaded) free.push_back(j);
    load_lap(free[below((uint32_t)free.size())]);
}

// Copies the plug-ins into the folder; a file whose module is still mapped stays as it is.
void install_files()
{
    bool ok = true;
    for (int c = 0; c < kCopies; ++c)
        if (!GetModuleHandleA(kCopyFiles[c]))
            ok = ok && refhost::install_built("hookwatch.auf", kCopyFiles[c]);
    if (!GetModuleHandleA("chainlap.auf"))
        ok = ok && refhost::install_built("chainlap.auf", "chainlap.auf");
    for (const LapFile& lap : g_laps) ok = ok && refhost::install_built("chainlap.auf", lap.name.c_str());
    CHECK(ok, "installing the plug-ins into %s failed", refhost::plugin_folder().c_str());
}

void begin_host()
{
    refhost::HostOptions options;
    options.reuse_records = g_reusing;
    refhost::start(options, g_folder.empty() ? nullptr : g_folder.c_str());
    g_folder = refhost::plugin_folder();
    refhost::script_counter(true);
    refhost::frequency_set(g_frequency, TRUE);
    refhost::set_saving(g_saving);
    g_seen_creations = 0;
    g_expected_warnings = 0;
    for (int p = 0; p < kParties; ++p) {
        g_party[p] = Party();
        g_party_saved[p] = nullptr;
        g_party_chains[p] = false;
    }
    install_files();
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
    for (LapFile& lap : g_laps) lap.loaded = lap.clock = lap.maybe = false;
    learn_pin();
    g_start.in_chain = false;
    g_start.mapped = g_start.pinned;
    for (int c = 0; c < kCopies; ++c) let_go_of_copy(c);
    check_modules_mapped();
    for (const LapFile& lap : g_laps)
        CHECK(GetModuleHandleA(lap.name.c_str()) == nullptr, "%s outlived the host",
              printable(lap.name).c_str());
}

// The hosts of a run take turns: one that keeps a record per filter, one that reuses records.
void step_restart()
{
    g_reusing = !g_reusing;
    step("shut the host down with everything loaded, and start one that %s",
         g_reusing ? "reuses records" : "keeps a record per filter");
    end_host();
    begin_host();
    ++g_stats.restarts;
    if (g_reusing) ++g_stats.reusing_hosts;
}

// Learns where the measuring function lies in hookwatch's module, from the entry of one hook.
bool calibrate()
{
    step("calibrate: hook a test filter once to learn where entries jump");
    begin_host();
    int target = refhost::add_builtin(&g_builtin[0]);
    int hw = refhost::load("hookwatch.auf");
    if (!CHECK(target == 0 && hw == 1, "calibration chain: indices %d and %d", target, hw))
        return false;
    refhost::set_enabled(hw, true);
    const uint8_t* entry = (const uint8_t*)(const void*)refhost::record(target)->func_proc;
    bool ok = CHECK(entry != (const void*)g_builtin_proc[0] && entry != nullptr && entry[0] == 0xB8 &&
                        entry[5] == 0xE9,
                    "switching hookwatch on did not put an entry into test filter 0");
    const uint8_t* jumps_to = nullptr;
    if (ok) {
        int32_t rel;
        memcpy(&rel, entry + 6, sizeof rel);
        jumps_to = entry + 10 + rel;
    }
    ok = ok && CHECK(module_of(jumps_to) == refhost::module(hw),
                     "the entry %p jumps to %p, outside hookwatch's module", (const void*)entry,
                     (const void*)jumps_to);
    if (ok) g_measuring_offset = (uintptr_t)jumps_to - (uintptr_t)refhost::module(hw);
    refhost::set_enabled(hw, false);
    ok = ok && CHECK(refhost::record(target)->func_proc == g_builtin_proc[0],
                     "switching hookwatch off did not restore test filter 0");
    CHECK(refhost::message_boxes().empty(), "calibration showed a warning");
    HMODULE module = refhost::module(hw);
    refhost::shutdown();
    ok = ok && CHECK(GetModuleHandleA("hookwatch.auf") == module,
                     "hookwatch.auf was let go after it had hooked");
    // Pinned, it is the module the walk's first load of hookwatch.auf finds.
    g_hw[0] = Hookwatch();
    g_hw[0].mapped = g_hw[0].pinned = true;
    g_hw[0].module = module;
    // Its entry stays, unused, bound to test filter 0's callback: a later hook of that callback
    // is handed it again.
    if (ok) g_entries.push_back(Entry{(FuncProc)(const void*)entry, 0, g_builtin_proc[0], 0, false});
    ++g_stats.pinned_copies;
    return ok;
}

// The step the walk takes next, from weights that follow the state; the load and unload steps
// are paced so that the cycles are spread over the passes, and the host restarts and threaded
// phases so that every run has several of each.
void take_step()
{
    enum { PASS, SAVING, FREQUENCY, TOGGLE, SWITCH, TRACK, TRACK_SILENT, WINDOW_READY, REPLACE,
           CHAIN, PUT_BACK, PLANT, ADD, COPY_RECORD, REMOVE, LOAD, LOAD_START, LOAD_HOOKWATCH,
           KINDS };
    static long next_restart = g_options.passes / kRestarts, next_threads = g_options.passes / kThreadedPhases;
    if (g_stats.passes >= next_restart) {
        next_restart += g_options.passes / kRestarts;
        return step_restart();
    }
    if (g_stats.passes >= next_threads) {
        next_threads += g_options.passes / kThreadedPhases;
        return step_threaded();
    }
    if (below(4000) == 0)
        g_lap_target = below(8) == 0 ? (size_t)kLapFiles : below(6) == 0 ? 30 : below(9);
    // Every run has all the copies in the chain at least once.
    if (!g_had_full_chain && !g_reusing && g_stats.passes * 5 >= g_options.passes * 2)
        g_lap_target = kLapFiles;
    if (laps_in_chain() == kLapFiles) g_had_full_chain = true;
    if (g_lap_target > lap_room()) g_lap_target = lap_room();

    size_t laps = (size_t)laps_in_chain();
    bool lap_gap = laps + 3 < g_lap_target || laps > g_lap_target + 3;
    double pass_share = (double)g_stats.passes / (double)g_options.passes;
    double load_share = (double)g_stats.cycles / (double)(g_options.loads ? g_options.loads : 1);
    bool loads_behind = g_stats.cycles < g_options.loads && load_share <= pass_share;
    bool passes_left = g_stats.passes < g_options.passes;
    int copy = (int)below(kCopies);
    bool hw = g_hw[copy].loaded;
    int put_back = -1, plantable = -1;
    for (int p = 0; p < kParties; ++p)
        if (g_party[p].active) put_back = p;
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind != HOOKWATCH && g_chain[i].word && g_chain[i].word == g_chain[i].own)
            plantable = (int)i;
    bool any_hooked = false;
    for (const Hookwatch& h : g_hw) any_hooked = any_hooked || h.hooked;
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
    w[REPLACE] = any_hooked ? 10 : 2;
    w[CHAIN] = any_hooked ? 12 : 3;
    w[PUT_BACK] = put_back >= 0 ? 15 : 0;
    int planted = plantable >= 0 ? plantable_entry(plantable) : -1;
    w[PLANT] = hw && !g_hw[copy].hooked && planted >= 0 ? 2 : 0;
    w[ADD] = builtins < kBuiltins && room_in_host() ? (builtins < 10 ? 25 : 8) : 0;
    w[COPY_RECORD] = builtins && builtins < kBuiltins && room_in_host() ? (any_hooked ? 6 : 2) : 0;
    w[REMOVE] = builtins ? (builtins > 10 ? 25 : 12) : 0;
    w[LOAD] = lap_gap ? 3000 : loads_behind ? 500 : (passes_left ? 4 : 100);
    // Lap points without a start point look it up on every call, which takes wine about a
    // millisecond each: that state gets a few passes, not thousands.
    w[LOAD_START] = !g_start.mapped && laps > 0 ? 150 : g_start.in_chain || !room_in_host() ? 0 : 6;
    // hookwatch comes back soon: most steps are about it.
    w[LOAD_HOOKWATCH] = hw || !room_in_host() ? 0 : 30;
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
    case SWITCH: return step_hookwatch_switch(copy);
    case TRACK: return step_hookwatch_track(copy, true);
    case TRACK_SILENT: return step_hookwatch_track(copy, false);
    case WINDOW_READY: return step_window_ready(copy);
    case REPLACE: return step_party_write(false);
    case CHAIN: return step_party_write(true);
    case PUT_BACK: return step_party_put_back(put_back);
    case PLANT: return step_plant(copy, plantable, planted);
    case ADD: return step_builtin_add();
    case COPY_RECORD: return step_duplicate();
    case REMOVE: return step_builtin_remove();
    case LOAD_START: return load_start();
    case LOAD_HOOKWATCH: return load_hookwatch(copy);
    default: return step_load_class(lap_gap);
    }
}

}  // namespace stress
