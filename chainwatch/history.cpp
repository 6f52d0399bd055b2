// The fold: the log's calls, pass by pass, into the pass history and the whole run; and the
// window thread's reads of what it publishes. Integer arithmetic only.
#include "chainwatch/history.h"

// What runs once a switch-on, a save, a row or a budget is compiled for size, apart from the
// fold's path, which runs once a pass.
#define RARE __attribute__((noinline, optimize("Os")))

namespace {

// Keeps the compiler from moving memory accesses across it; x86 keeps their order itself.
inline void barrier()
{
    __asm__ __volatile__("" ::: "memory");
}

inline uint32_t bit(uint32_t place)
{
    return 1u << place;
}

// The place's new row: its whole run starts, with the next pass.
RARE void start_row(History* h, uint32_t p, uint32_t context)
{
    h->fold_context[p] = context;
    run_stats_reset(&h->run_on[p]);
    run_stats_reset(&h->run_saved[p]);
    h->row_since[p] = h->passes + 1;
    h->last_called[p] = 0;
    h->lead_on[p] = 0;
    h->lead_saved[p] = 0;
    h->pass_values[p] = 0;
    h->pass_called &= ~bit(p);
}

RARE void start_session(History* h, uint32_t session)
{
    h->fold_session = session;
    h->pub_session = session;
    h->folded = h->session_from;
    h->folded_marks = h->marks_from;
    h->passes = 0;
    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
        h->fold_context[p] = 0;
        h->pass_values[p] = 0;
    }
    h->pass_called = 0;
    h->pass_lost = 0;
    h->last_saved = false;
    run_stats_reset(&h->sum_on);
    run_stats_reset(&h->sum_saved);
    h->lost_on = 0;
    h->lost_saved = 0;
    h->fold_budget = -1;  // the counts over it start with the first pass
    h->save = SaveInfo{0, 0, 0, false, false};
    h->saved_passes = 0;
    h->before_valid = false;
}

// Each place's row as the window thread gives it now.
void take_rows(History* h)
{
    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
        uint32_t context = h->place_context[p];
        if (context == h->fold_context[p]) continue;
        if (context == 0) {
            h->fold_context[p] = 0;
            h->pass_values[p] = 0;
            h->pass_called &= ~bit(p);
        } else {
            start_row(h, p, context);
        }
    }
}

// A new frame budget: the passes over it are counted afresh.
RARE void take_budget(History* h)
{
    h->fold_budget = h->budget;
    h->over_on = 0;
    h->over_saved = 0;
    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
        h->lead_on[p] = 0;
        h->lead_saved[p] = 0;
    }
}

// A save begins with this pass: the latest one, if it was whole, becomes the save before.
RARE void start_save(History* h, bool whole)
{
    if (h->save.serial != 0 && h->save.whole) {
        h->before_valid = true;
        for (uint32_t p = 0; p < MAX_PLACES; ++p) {
            h->before_context[p] = h->fold_context[p];
            h->before_calls[p] = run_stats_calls(&h->run_saved[p]);
            h->before_total[p] = run_stats_total(&h->run_saved[p]);
        }
        h->before_calls[MAX_PLACES] = run_stats_calls(&h->sum_saved);
        h->before_total[MAX_PLACES] = run_stats_total(&h->sum_saved);
    }
    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
        run_stats_reset(&h->run_saved[p]);
        h->lead_saved[p] = 0;
    }
    run_stats_reset(&h->sum_saved);
    h->lost_saved = 0;
    h->over_saved = 0;
    h->saved_passes = 0;
    h->save = SaveInfo{h->save.serial + 1, h->passes + 1, h->passes + 1, whole, true};
}

// Before a pass's calls: a save that begins with it. A save seen from its first pass on is
// whole: the pass before it was not saved, or the window thread saw the save before end while
// no pass ran.
void begin_pass(History* h, bool saving)
{
    if (!saving) return;
    bool seen_end = h->save.open && h->save_end_seen == h->save.serial;
    if (!h->last_saved || seen_end) start_save(h, h->passes > 0);
}

void take_call(History* h, uint32_t context, int64_t value, bool saving)
{
    if (context == 0) return;
    uint32_t p = place_of_context(context);
    if (context != h->fold_context[p]) {
        // Another row's, since ended; or the window thread gave the place its row meanwhile.
        if (context != h->place_context[p]) return;
        start_row(h, p, context);
    }
    h->pass_values[p] += value;
    h->pass_called |= bit(p);
    run_stats_fold_one(&h->run_on[p], value);
    if (saving) run_stats_fold_wide(&h->run_saved[p], value);
}

void write_entry(History* h, PassEntry* e, uint32_t number, uint32_t flags)
{
    e->seq = 0;
    barrier();
    e->flags = flags;
    e->called = h->pass_called;
    e->lost = h->pass_lost;
    for (uint32_t p = 0; p < MAX_PLACES; ++p)
        if (h->pass_called & bit(p)) e->values[p] = h->pass_values[p];
    barrier();
    e->seq = number;
}

void end_pass(History* h, bool saving)
{
    uint32_t n = h->passes + 1;
    uint32_t flags = saving ? (uint32_t)PASS_SAVED : 0;
    write_entry(h, &h->recent[n % PASSES_MAX], n, flags);
    h->lost_on += h->pass_lost;
    if (saving) {
        write_entry(h, &h->saved[n % PASSES_MAX], n, flags);
        h->save.last = n;
        ++h->saved_passes;
        h->lost_saved += h->pass_lost;
    } else {
        h->save.open = false;
    }
    if (h->pass_called) {
        // The pass's sum over the places, in 64 bits: 32 calls of up to 2^63 / 32 ticks each;
        // the place that took the most of it.
        int64_t sum = 0, most = 0;
        uint32_t lead = MAX_PLACES;
        for (uint32_t p = 0; p < MAX_PLACES; ++p) {
            if (!(h->pass_called & bit(p))) continue;
            int64_t v = h->pass_values[p];
            sum += v;
            if (lead == MAX_PLACES || v > most) {
                lead = p;
                most = v;
            }
            h->pass_values[p] = 0;
            h->last_called[p] = n;
        }
        run_stats_fold_wide(&h->sum_on, sum);
        if (saving) run_stats_fold_wide(&h->sum_saved, sum);
        if (h->fold_budget > 0 && sum > h->fold_budget) {
            ++h->over_on;
            ++h->lead_on[lead];
            if (saving) {
                ++h->over_saved;
                ++h->lead_saved[lead];
            }
        }
    }
    h->pass_called = 0;
    h->pass_lost = 0;
    h->last_saved = saving;
    h->passes = n;
}

// Whether the slot holds claim c whole; its context and value then.
bool read_slot(const PassLog* log, uint32_t c, uint32_t* context, int64_t* value)
{
    const LogSlot* slot = &log->slots[c % LOG_SLOTS];
    uint32_t tag = slot->tag;
    if (tag != log_tag(c)) return false;
    barrier();
    *context = slot->context;
    *value = slot->value;
    barrier();
    return slot->tag == tag;
}

}  // namespace

void history_switch_on(History* h, const PassLog* log, uint32_t session)
{
    for (uint32_t p = 0; p < MAX_PLACES; ++p) h->place_context[p] = 0;
    h->session_from = log->claims;
    h->marks_from = log->mark_claims;
    barrier();
    h->session = session;
}

void history_switch_off(History* h)
{
    h->session = 0;
    for (uint32_t p = 0; p < MAX_PLACES; ++p) h->place_context[p] = 0;
}

void history_end_pass(History* h, PassLog* log, uint32_t flags)
{
    log_mark(log, flags);
    if (__atomic_exchange_n(&h->busy, 1, __ATOMIC_ACQUIRE) != 0) return;
    history_fold(h, log);
    __atomic_store_n(&h->busy, 0, __ATOMIC_RELEASE);
}

void history_fold(History* h, PassLog* log)
{
    uint32_t session = h->session;
    if (session == 0) return;
    barrier();
    h->generation = h->generation + 1;
    barrier();
    if (session != h->fold_session) start_session(h, session);
    take_rows(h);
    if (h->budget != h->fold_budget) take_budget(h);
    uint32_t claims = log->claims, marks = log->mark_claims;
    barrier();
    // Calls stored over ones not folded yet: lost, counted with the next pass. Passes' ends
    // stored over others: their calls go to the next pass.
    if (claims - h->folded > (uint32_t)LOG_SLOTS) {
        h->pass_lost += claims - h->folded - LOG_SLOTS;
        h->folded = claims - LOG_SLOTS;
    }
    if (marks - h->folded_marks > (uint32_t)MARK_SLOTS) h->folded_marks = marks - MARK_SLOTS;
    for (; h->folded_marks != marks; ++h->folded_marks) {
        // 1. The next pass's end, written whole, and every call before it. A slot still being
        //    written holds the pass back, unless its writer has stalled so long that half the
        //    log (or half the passes' ends) have been claimed since: then it is lost.
        uint32_t m = h->folded_marks;
        const PassMark* mark = &log->marks[m % MARK_SLOTS];
        uint32_t tag = mark->tag;
        barrier();
        uint32_t position = mark->position, flags = mark->flags;
        barrier();
        if (tag != log_tag(m) || mark->tag != tag) {
            if (marks - m > (uint32_t)MARK_SLOTS / 2) continue;
            break;
        }
        // Ends stored by several threads need not come in the order of their positions: one
        // behind the calls folded has none left; one ahead of the claims read waits a fold.
        if ((int32_t)(position - h->folded) < 0) position = h->folded;
        if (position - h->folded > claims - h->folded) break;
        bool whole = true;
        for (uint32_t c = h->folded; c != position && whole; ++c)
            whole = log->slots[c % LOG_SLOTS].tag == log_tag(c) || claims - c > (uint32_t)LOG_SLOTS / 2;
        if (!whole) break;
        // 2. Its calls, then its end.
        bool saving = (flags & PASS_SAVED) != 0;
        begin_pass(h, saving);
        for (uint32_t c = h->folded; c != position; ++c) {
            uint32_t context = 0;
            int64_t value = 0;
            if (read_slot(log, c, &context, &value))
                take_call(h, context, value, saving);
            else
                ++h->pass_lost;
        }
        end_pass(h, saving);
        h->folded = position;
    }
    barrier();
    h->generation = h->generation + 1;
}

// --- reading ------------------------------------------------------------------------------------

// The window thread reads a few times a second: compiled for size.
#pragma GCC optimize("Os")

namespace {

PlaceFigures figures_of(const RunStats* s)
{
    return PlaceFigures{run_stats_calls(s), run_stats_total(s), run_stats_percentile(s, 990),
                        run_stats_maximum(s)};
}

}  // namespace

bool history_read(const History* h, uint32_t places, HistoryState* state, HistoryFigures* figures)
{
    uint32_t generation = h->generation;
    if (generation & 1) return false;
    barrier();
    state->session = h->pub_session;
    state->passes = h->passes;
    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
        state->context[p] = h->fold_context[p];
        state->row_since[p] = h->row_since[p];
        state->last_called[p] = h->last_called[p];
    }
    state->lost_on = h->lost_on;
    state->lost_saved = h->lost_saved;
    state->over_on = h->over_on;
    state->over_saved = h->over_saved;
    state->save = h->save;
    state->saved_passes = h->saved_passes;
    state->before_valid = h->before_valid;
    if (figures) {
        for (uint32_t p = 0; p < MAX_PLACES; ++p) {
            if (!(places & bit(p))) continue;
            figures->on[p] = figures_of(&h->run_on[p]);
            figures->saved[p] = figures_of(&h->run_saved[p]);
            figures->lead_on[p] = h->lead_on[p];
            figures->lead_saved[p] = h->lead_saved[p];
            figures->before_row[p] = h->before_valid && h->fold_context[p] != 0 &&
                                     h->before_context[p] == h->fold_context[p];
            figures->before_calls[p] = h->before_calls[p];
            figures->before_total[p] = h->before_total[p];
        }
        figures->on[MAX_PLACES] = figures_of(&h->sum_on);
        figures->saved[MAX_PLACES] = figures_of(&h->sum_saved);
        figures->before_row[MAX_PLACES] = h->before_valid;
        figures->before_calls[MAX_PLACES] = h->before_calls[MAX_PLACES];
        figures->before_total[MAX_PLACES] = h->before_total[MAX_PLACES];
    }
    barrier();
    return h->generation == generation;
}

uint32_t history_copy(const History* h, bool saved, uint32_t first, uint32_t count,
                      const int32_t* places, const uint32_t* since, int32_t place_count,
                      int64_t* values, uint32_t* lost)
{
    const PassEntry* ring = saved ? h->saved : h->recent;
    uint32_t copied = 0;
    // Newest first, each into its own place from the end.
    while (copied < count) {
        uint32_t k = count - 1 - copied;
        uint32_t n = first + k;
        const PassEntry* e = &ring[n % PASSES_MAX];
        if (e->seq != n || n == 0) break;
        barrier();
        uint32_t called = e->called;
        int64_t* out = values + (uint64_t)k * (uint32_t)place_count;
        for (int32_t i = 0; i < place_count; ++i) {
            uint32_t p = (uint32_t)places[i];
            bool mine = p < MAX_PLACES && (called & bit(p)) && n - since[i] < 0x80000000u;
            out[i] = mine ? e->values[p] : HISTORY_NOT_CALLED;
        }
        uint32_t l = e->lost;
        barrier();
        if (e->seq != n) break;
        lost[k] = l;
        ++copied;
    }
    // The passes copied to the front.
    uint32_t skip = count - copied;
    if (skip > 0 && copied > 0) {
        for (uint32_t k = 0; k < copied; ++k) {
            lost[k] = lost[k + skip];
            for (int32_t i = 0; i < place_count; ++i)
                values[(uint64_t)k * (uint32_t)place_count + (uint32_t)i] =
                    values[(uint64_t)(k + skip) * (uint32_t)place_count + (uint32_t)i];
        }
    }
    return copied;
}
