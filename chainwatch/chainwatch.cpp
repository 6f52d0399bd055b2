// chainwatch: times every filter of the host's chain at once. Switched on, it puts a measuring
// entry of its own in the call path of every other filter that has a callback: into the
// record's func_proc word, or, where that word is another timing plug-in's entry, beneath that
// entry, so that each figure is the filter's own call. Each entry stores the ticks of its
// filter's calls in a ring, and a read-only text box in chainwatch's window shows a table: each
// filter's last, median and maximum time over the last passes and its share of the sum; below
// it the whole run since switch-on, or of the last saved output. Below the box, a picture of the
// same passes: a column a pass, stacked by filter.
//
// Threads: entries run on whatever threads the host runs passes on, and only store samples;
// chainwatch's own processing callback marks the passes and folds their calls into the whole
// run's statistics when nobody else is folding (it never waits). All that reads or writes the
// chain (switching on and off, picking up and dropping filters) and all that composes and shows
// the table runs on the window thread, in the host's messages and in a window timer, so that no
// pass ever waits for a window.
#include "chainwatch/chart.h"
#include "chainwatch/run_stats.h"
#include "chainwatch/table.h"
#include "common/measuring_entry.h"
#include "host/filter_record.h"

// Built against the Windows XP headers, so that a call Windows XP lacks does not compile.
#if _WIN32_WINNT != 0x0501 || WINVER != 0x0501
#error "the plug-ins are built with _WIN32_WINNT and WINVER 0x0501"
#endif

// The timer that picks up and drops filters and shows the table: four times a second.
enum : UINT { TABLE_PERIOD_MS = 250 };
enum : UINT_PTR { TABLE_TIMER_ID = 0x43574154 };
// A filter whose call path no longer reaches its entry (another party replaced the word, or
// chained over the entry with code we cannot follow) and which, switched on in the host, has
// not been called through its entry for this many passes, is hooked again.
enum { STALE_PASSES = 2 };
// Other timing plug-ins' entries followed down one call path at the most.
enum { MAX_CHAINED = 8 };
// A sample unit is the counter's tick, or 2^shift ticks for a counter of 2^24 Hz or more, so that
// a 32-bit sample holds at least 2^31 / 2^24 s = 128 s either way.
enum : uint32_t { UNIT_FREQUENCY_LIMIT = 1u << 24 };

// WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL |
// ES_AUTOVSCROLL: text that can be selected and copied, lines never wrapped, a long table
// scrolled.
enum : DWORD { TABLE_EDIT_STYLE = 0x50A008C4 };
static_assert(TABLE_EDIT_STYLE == (WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE |
                                   ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL),
              "a visible, bordered, scrolled, read-only, multi-line child");
enum { TABLE_EDIT_ID = 2235 };
// A line is RUN_LINE_CELLS cells at most of a 12-pixel fixed font (6 pixels a cell, a
// double-byte character two). The box shows both parts of a chain of 8 filters whole, and the
// rest of a longer one by scrolling: a window that fits beside the others on a laptop's screen.
enum { SHOWN_FILTERS = 8, BOX_LINES = 2 + SHOWN_FILTERS + 1 + 1 + 2 + SHOWN_FILTERS + 1 + 1 };
enum { FONT_HEIGHT = 12, CELL_WIDTH = 6, SCROLL_BAR_WIDTH = 20 };
enum {
    TABLE_EDIT_X = 4,
    TABLE_EDIT_Y = 37,  // below the host's on/off box and the track
    // The box's border and margins take about 12 pixels of either; some more to spare.
    TABLE_EDIT_WIDTH = RUN_LINE_CELLS * CELL_WIDTH + 20 + SCROLL_BAR_WIDTH,
    TABLE_EDIT_HEIGHT = BOX_LINES * FONT_HEIGHT + 20,
    // The picture of the passes, as wide as the box, below it.
    CHART_X = TABLE_EDIT_X,
    CHART_Y = TABLE_EDIT_Y + TABLE_EDIT_HEIGHT + 4,
    CHART_WIDTH = TABLE_EDIT_WIDTH,
    CHART_HEIGHT = 140,
    WINDOW_WIDTH = TABLE_EDIT_X + TABLE_EDIT_WIDTH + 4,
    WINDOW_HEIGHT = CHART_Y + CHART_HEIGHT + 4,
};
// WS_CHILD | WS_VISIBLE | SS_BITMAP: a picture the control paints from a bitmap of ours, drawn
// whole off screen, so that no step of the drawing is ever seen.
enum : DWORD { CHART_STYLE = 0x5000000E };
static_assert(CHART_STYLE == (WS_CHILD | WS_VISIBLE | SS_BITMAP), "a visible bitmap child");
enum { CHART_ID = 2236 };

// "フィルタ別処理時間"
static const char DISPLAY_NAME[] =
    "\x83\x74\x83\x42\x83\x8B\x83\x5E\x95\xCA\x8F\x88\x97\x9D\x8E\x9E\x8A\xD4";
// "ＭＳ ゴシック": a fixed font whose cells match the bytes of a code page 932 text.
static const char FONT_FACE[] = "\x82\x6C\x82\x72\x20\x83\x53\x83\x56\x83\x62\x83\x4E";

static const char* const track_names[] = {"passes"};
static int32_t track_defaults[] = {PASSES_DEFAULT};
static int32_t track_minima[] = {PASSES_MIN};
static int32_t track_maxima[] = {PASSES_MAX};

// --- what the passes write (any thread) -------------------------------------------------------

// Each place's ring in each set; the entries store in `active_set`.
static RingSet rings[RING_SETS];
// The context of the hook that each place times now (0: none). An entry times its call only
// while its context is its place's.
static volatile uint32_t place_context[MAX_PLACES];
static volatile uint32_t active_set = 0;
// Until this pass, calls that began before the last change of set may still be stored in the
// set before it: folds read both sets until then, the active one alone afterwards.
enum { SET_CHANGE_PASSES = 16 };
static volatile uint32_t both_sets_until = 0;
// Passes marked by chainwatch's own callback: a call made after the n-th mark belongs to pass n.
static volatile LONG marked = 0;
// Whether the pass that the latest mark ended was saved; the first saved pass of the current or
// latest save; the latest saved stretch (its passes and ring set) with its generation.
static volatile LONG saving_now = 0;
static volatile uint32_t save_from = 0;
static volatile uint32_t stretch_from = 0, stretch_to = 0, stretch_set = 0;
static volatile LONG stretch_generation = 0;
// What the host hands over with every call and message, kept current: its services table and
// chainwatch's track.
static HostServices* volatile services = nullptr;
static volatile int32_t passes_setting = PASSES_DEFAULT;

// The whole run, folded from the rings by chainwatch's own callback on any thread, or by the
// window thread, whoever holds the fold (nobody waits for it in a pass): each place's calls
// since switch-on and of the latest saved output, and each pass's sum, with the claims of each
// ring folded so far. Switched on, the passes fold.
static RunStats run_on[MAX_PLACES], run_saved[MAX_PLACES], run_on_sum, run_saved_sum;
static uint32_t folded[RING_SETS][MAX_PLACES];
static volatile LONG fold_busy = 0;
static volatile LONG folding = 0;
// Saves begun so far, and the one whose calls run_saved holds.
static volatile LONG saves = 0;
static LONG folded_save = 0;
// The sums of the passes a fold has met so far, gathered over the places while it runs (one or
// two passes, unless folds were skipped); a fold that meets more passes than this folds those
// gathered so far first.
enum { PENDING_PASSES = 64 };
struct PendingSum {
    uint32_t pass;
    int64_t sum;
};
static PendingSum pending[PENDING_PASSES];
static int32_t pending_passes = 0;

// Sample units of this switch-on: ticks >> sample_shift, unit_frequency of them a second.
static int32_t sample_shift = 0;
static uint32_t unit_frequency = 1;

// --- the window thread's own ----------------------------------------------------------------------

// A place times one filter: its entry, the record it was hooked for (compared, never read
// after the scan that found it) and the passes it was hooked at and last seen switched off.
struct Place {
    MeasuringEntry* entry;  // null: free
    FilterRecord* home;
    uint32_t hooked_pass, quiet_pass;
};
static Place places[MAX_PLACES];
static uint32_t hook_serial = 0;

// The rows as the last scan found them, in chain order, and the filters it could not time.
static TableRow rows[MAX_ROWS];
static int32_t row_count = 0;
static int32_t untimed_index[UNTIMED_LISTED];
static int32_t untimed_count = 0;

static bool switched_on = false;
static HWND timer_window = nullptr;
static UINT_PTR timer_id = 0;
static HFONT table_font = nullptr;
// The mark at the table shown last, the saved stretch shown last, and a track moved since.
static uint32_t table_pass = 0;
static LONG stretch_shown = 0;
// The pass and saved stretch of the switch-on: the second part shows the saved output once a
// save has ended since.
static uint32_t on_pass = 0;
static LONG on_stretch = 0;
static RunFigures run_rows[MAX_ROWS];
static bool setting_moved = false;
static char table_text[TABLE_TEXT_SIZE];
// The picture's data from the latest table composed: each row's time in each of its passes, and
// the rows' indices in the chain; the bitmap it shows (kept until the next one is given, so that
// a control destroyed with its window leaves at most this one).
static int32_t pass_values[PASSES_MAX * MAX_ROWS];
static int32_t chart_indices[MAX_ROWS];
static ChartInput chart_input;
static HBITMAP chart_bitmap = nullptr;

static int HOST_CDECL chainwatch_proc(FilterRecord* filter, ProcRecord* proc);
static int HOST_CDECL chainwatch_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                         void* ignored, FilterRecord* filter);

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION | FILTER_FLAG_WINDOW_SIZE, WINDOW_WIDTH, WINDOW_HEIGHT, DISPLAY_NAME, 1,
    track_names, track_defaults, track_minima, track_maxima, 0, nullptr, nullptr, chainwatch_proc,
    nullptr, {0, 0}, chainwatch_message, nullptr, {0, 0, 0},
    "chainwatch: times every filter of the chain, by the timing plug-ins team, ver1.1",
};

// Passes marked since `pass`.
static inline uint32_t passes_since(uint32_t pass)
{
    return (uint32_t)marked - pass;
}

static inline int32_t sample_of(int64_t ticks)
{
    int64_t units = ticks >> sample_shift;
    if (units > INT32_MAX) return INT32_MAX;
    if (units < INT32_MIN) return INT32_MIN;
    return (int32_t)units;
}

// Every entry of this module jumps here. An entry always calls the callback it was made for; it
// times the call only while its hook is its place's. Beyond the call: two counter reads and
// the sample, tagged with its hook, its pass and the record the host called it with.
static int __attribute__((regparm(1))) HOST_CDECL timing_proc(MeasuringEntry* entry,
                                                               FilterRecord* filter,
                                                               ProcRecord* proc)
{
    FuncProc real = entry->saved;
    if (!real) return 0;
    uint32_t context = entry->context;
    uint32_t place = context % MAX_PLACES;
    if (place_context[place] != context) return real(filter, proc);
    LARGE_INTEGER t0, t1;
    t0.QuadPart = 0;
    t1.QuadPart = 0;
    QueryPerformanceCounter(&t0);
    int result = real(filter, proc);
    QueryPerformanceCounter(&t1);
    store_call(&rings[active_set], place, context, (uint32_t)marked, (uint32_t)(uintptr_t)filter,
               sample_of(t1.QuadPart - t0.QuadPart));
    return result;
}

// The host's track, within its range.
static int32_t passes_of(int32_t n)
{
    return n < PASSES_MIN ? PASSES_MIN : n > PASSES_MAX ? PASSES_MAX : n;
}

// Keeps what the host handed over with this call current.
static void take_over(const FilterRecord* filter)
{
    services = filter->services;
    if (filter->track_values) passes_setting = filter->track_values[0];
}

// --- the whole run (whoever holds the fold) -------------------------------------------------------

// Whether a call of `pass` belongs to the latest saved output (the current one while saving).
static bool saved_pass(uint32_t pass)
{
    if (saves == 0) return false;
    uint32_t since = pass - save_from;
    return saving_now ? since < 0x80000000u : since < stretch_to - save_from;
}

// Folds the gathered sums of the passes into the sum rows.
static void flush_passes(void)
{
    for (int32_t k = 0; k < pending_passes; ++k) {
        run_stats_fold_wide(&run_on_sum, pending[k].sum);
        if (saved_pass(pending[k].pass)) run_stats_fold_wide(&run_saved_sum, pending[k].sum);
    }
    pending_passes = 0;
}

static void add_to_pass(uint32_t pass, int32_t value)
{
    int32_t k = 0;
    while (k < pending_passes && pending[k].pass != pass) ++k;
    if (k == pending_passes) {
        if (k == PENDING_PASSES) {
            flush_passes();
            k = 0;
        }
        pending[k] = PendingSum{pass, 0};
        pending_passes = k + 1;
    }
    pending[k].sum += value;
}

// Folds the calls `place`'s ring has stored since the last fold, up to the first one still
// being stored. Calls the ring no longer holds are counted as lost; another hook's calls
// (made before the place went to this one) are not this filter's.
static void fold_ring(RingSet* ring, uint32_t set, uint32_t place, uint32_t context)
{
    uint32_t claims = ring->heads[place].claims, c = folded[set][place];
    if (claims - c > (uint32_t)RING_SLOTS) {
        uint32_t lost = claims - c - RING_SLOTS;
        run_stats_add_lost(&run_on[place], lost);
        if (saving_now) run_stats_add_lost(&run_saved[place], lost);
        c = claims - RING_SLOTS;
    }
    for (; c != claims; ++c) {
        const Slot* slot = &ring->slots[c % RING_SLOTS][place];
        uint32_t tag = slot->tag;
        if (tag != slot_tag(c, context)) {
            if (tag != 0 && (tag & 0xFFFFu) == (c & 0xFFFFu)) continue;
            break;
        }
        uint32_t pass = slot->pass;
        int32_t value = slot->value;
        if (slot->tag != tag) break;
        run_stats_fold(&run_on[place], value);
        if (saved_pass(pass)) run_stats_fold(&run_saved[place], value);
        add_to_pass(pass, value);
    }
    folded[set][place] = c;
}

static void fold_calls(void)
{
    if (saves != folded_save) {
        folded_save = saves;
        for (int32_t p = 0; p < MAX_PLACES; ++p) run_stats_reset(&run_saved[p]);
        run_stats_reset(&run_saved_sum);
    }
    bool both = (int32_t)(both_sets_until - (uint32_t)marked) > 0;
    for (uint32_t set = 0; set < RING_SETS; ++set) {
        if (set != active_set && !both) continue;
        for (uint32_t p = 0; p < MAX_PLACES; ++p) {
            uint32_t context = place_context[p];
            if (context) fold_ring(&rings[set], set, p, context);
        }
    }
    // With chainwatch last, every call of the passes marked so far has been stored.
    flush_passes();
}

// The window thread's hold of the fold: a pass that finds it held folds at its next mark.
static void hold_fold(void)
{
    while (InterlockedExchange(&fold_busy, 1) != 0) Sleep(0);
}

static void release_fold(void)
{
    InterlockedExchange(&fold_busy, 0);
}

// A place's whole run starts again for the filter it now times.
static void restart_place(int32_t p)
{
    run_stats_reset(&run_on[p]);
    run_stats_reset(&run_saved[p]);
    for (uint32_t set = 0; set < RING_SETS; ++set) folded[set][p] = rings[set].heads[p].claims;
}

// The pass this call ends is marked; a save that began or ended with it is noted. At the end of
// a save the entries move to the other ring set, so that the saved stretch stays whole until the
// window thread has shown it, however many passes run before its timer does.
static int HOST_CDECL chainwatch_proc(FilterRecord* filter, ProcRecord* proc)
{
    take_over(filter);
    LONG saving = filter->services->is_saving_output(proc->edit_handle) ? 1 : 0;
    uint32_t pass = (uint32_t)InterlockedIncrement(&marked) - 1;
    if (saving != saving_now && InterlockedExchange(&saving_now, saving) != saving) {
        if (saving) {
            save_from = pass;
            InterlockedIncrement(&saves);
        } else {
            uint32_t set = active_set;
            stretch_from = save_from;
            stretch_to = pass;
            stretch_set = set;
            both_sets_until = pass + SET_CHANGE_PASSES;
            active_set = set ^ 1;
            InterlockedIncrement(&stretch_generation);
        }
    }
    if (folding && InterlockedExchange(&fold_busy, 1) == 0) {
        fold_calls();
        InterlockedExchange(&fold_busy, 0);
    }
    return 1;
}

// The passes' path ends here: the entries, chainwatch's own callback and the fold run once a call
// or a pass and are compiled for speed. All below runs on the window thread, a few times a
// second: compiled for size.
#pragma GCC optimize("Os")

// --- the chain (window thread) --------------------------------------------------------------

// Where a record's call path can take an entry of ours: the word that holds the first callback
// below other timing plug-ins' entries (the record's own word when there are none) and what it
// holds: the filter's callback, an entry of ours, or null.
struct Link {
    FuncProc volatile* word;
    FuncProc callback;
};

static Link call_path_end(FilterRecord* record)
{
    Link link = {(FuncProc volatile*)&record->func_proc, record->func_proc};
    for (int32_t depth = 0; depth < MAX_CHAINED; ++depth) {
        if (!link.callback) return link;
        MeasuringEntry* other = entry_at(link.callback);
        if (!other || entry_target(other) == timing_proc) return link;
        link.word = &other->saved;
        link.callback = other->saved;
    }
    link.callback = nullptr;  // deeper than we follow: left alone
    return link;
}

// The place whose live entry `word` is, or -1.
static int32_t place_of_entry(FuncProc word)
{
    for (int32_t p = 0; p < MAX_PLACES; ++p) {
        MeasuringEntry* e = places[p].entry;
        if (e && word == entry_callback(e)) return p;
    }
    return -1;
}

// The entry goes on calling its filter, untimed, wherever a record or another entry still holds
// it; its samples no longer count.
static void drop(int32_t p)
{
    place_context[p] = 0;
    retire_entry(places[p].entry);
    places[p].entry = nullptr;
    places[p].home = nullptr;
}

// The pass of the latest call `p`'s hook has stored, in either set (its hook's pass when none).
static uint32_t latest_pass(int32_t p)
{
    uint32_t latest = places[p].hooked_pass, context = place_context[p];
    for (uint32_t set = 0; set < RING_SETS; ++set) {
        uint32_t claim = rings[set].heads[p].claims - 1;
        const Slot* slot = &rings[set].slots[claim % RING_SLOTS][p];
        uint32_t pass = slot->pass;
        if (slot->tag == slot_tag(claim, context) && (int32_t)(pass - latest) > 0) latest = pass;
    }
    return latest;
}

// A place not found yet in this scan that was hooked for `record`, whose call path no longer
// reaches its entry: it stays while the filter is switched off in the host or its entry is still
// called (through code of another party's that we cannot follow); otherwise it is dropped, to be
// hooked again.
static int32_t place_of_home(FilterRecord* record, const bool* seen)
{
    for (int32_t p = 0; p < MAX_PLACES; ++p) {
        Place& place = places[p];
        if (!place.entry || seen[p] || place.home != record) continue;
        if (!services->is_filter_enabled(record)) {
            place.quiet_pass = marked;
            return p;
        }
        uint32_t quiet = passes_since(latest_pass(p));
        if (passes_since(place.quiet_pass) < quiet) quiet = passes_since(place.quiet_pass);
        if (quiet < STALE_PASSES) return p;
        drop(p);
        return -1;
    }
    return -1;
}

// A hook at a free place: an entry bound to `callback`, put into `word`; -1 when no place is
// free or no memory can be had.
static int32_t hook(FuncProc volatile* word, FuncProc callback, FilterRecord* record)
{
    int32_t p = 0;
    while (p < MAX_PLACES && places[p].entry) ++p;
    if (p == MAX_PLACES) return -1;
    // A serial whose low 16 bits are 0 would give a tag of 0, the mark of a slot being written.
    do {
        if (++hook_serial >= 1u << (32 - PLACE_BITS)) hook_serial = 1;
    } while ((hook_serial & 0xFFFFu) == 0);
    uint32_t context = hook_serial << PLACE_BITS | (uint32_t)p;
    MeasuringEntry* e = make_entry(timing_proc, callback, context);
    if (!e) return -1;
    places[p] = Place{e, record, (uint32_t)marked, (uint32_t)marked};
    hold_fold();
    restart_place(p);
    place_context[p] = context;  // the hook is live before its entry is named
    release_fold();
    if (*word != entry_callback(e)) set_callback(word, entry_callback(e));
    return p;
}

static void add_untimed(int32_t index)
{
    if (untimed_count < UNTIMED_LISTED) untimed_index[untimed_count] = index;
    ++untimed_count;
}

// Picks up the filters the chain holds now, in chain order, and drops those it no longer holds.
// A record whose call path reaches a live entry already found is a copy of that filter's record:
// its calls are told apart by the record they are made with. False, with nothing changed, when
// the host cannot say how many filters it holds.
static bool scan_chain(void)
{
    SysInfoRecord info = {};
    if (!services->query_system_info(nullptr, &info)) return false;
    bool seen[MAX_PLACES] = {};
    int32_t count = 0;
    untimed_count = 0;
    for (int32_t i = 0; i < info.filter_count; ++i) {
        FilterRecord* record = services->filter_at(i);
        if (!record) continue;
        Link link = call_path_end(record);
        if (!link.callback || link.callback == chainwatch_proc) continue;
        if (count == MAX_ROWS) {
            add_untimed(i);
            continue;
        }
        int32_t p = place_of_entry(link.callback);
        bool home = p < 0 || !seen[p];
        if (p < 0) {
            // One of our own retired entries is bound beneath, to what it calls.
            FuncProc callback = link.callback;
            MeasuringEntry* own = entry_at(callback);
            if (own) callback = own->saved;
            if (!callback) continue;  // its code has gone: the entry returns 0
            p = place_of_home(record, seen);
            if (p < 0) p = hook(link.word, callback, record);
        }
        if (p < 0) {
            add_untimed(i);
            continue;
        }
        seen[p] = true;
        if (home) places[p].home = record;
        TableRow& row = rows[count++];
        row.index = i;
        row.record = (uint32_t)(uintptr_t)record;
        row.place = p;
        row.home = home;
        copy_name(row.name, record->display_name);
    }
    for (int32_t p = 0; p < MAX_PLACES; ++p)
        if (places[p].entry && !seen[p]) drop(p);
    row_count = count;
    return true;
}

// --- the table (window thread) -----------------------------------------------------------------

static RunFigures figures_of(const RunStats* stats)
{
    return RunFigures{true, run_stats_calls(stats), run_stats_total(stats), run_stats_mean(stats),
                      run_stats_percentile(stats, 990), run_stats_maximum(stats)};
}

// The second part, from the whole run folded up to now: the latest saved output once a save
// has ended since switch-on, else every call since switch-on. A copy of a record shares its
// original's measuring step and is counted with it.
static RunPart whole_run(void)
{
    hold_fold();
    fold_calls();
    bool saved = stretch_generation != on_stretch;
    RunPart run = {saved, saved ? stretch_to - stretch_from : (uint32_t)marked - on_pass, run_rows,
                   figures_of(saved ? &run_saved_sum : &run_on_sum), 0};
    for (int32_t r = 0; r < row_count; ++r) {
        const RunStats* stats = saved ? &run_saved[rows[r].place] : &run_on[rows[r].place];
        run_rows[r] = rows[r].home ? figures_of(stats) : RunFigures{false, 0, 0, 0, 0, 0};
        if (rows[r].home) run.lost += run_stats_lost(stats);
    }
    release_fold();
    return run;
}

static void compose(uint32_t sets, uint32_t newest, uint32_t from, uint32_t to, int32_t shown)
{
    // Switched off, there is no run to show: the headings and an empty sum.
    RunPart run = {};
    if (switched_on) run = whole_run();
    TableInput in = {rings,         sets,          newest,        place_context, rows,
                     row_count,     untimed_index, untimed_count, from,          to,
                     shown,         unit_frequency, switched_on ? &run : nullptr, pass_values};
    write_table(table_text, &in);
    for (int32_t r = 0; r < row_count; ++r) chart_indices[r] = rows[r].index;
    chart_input = ChartInput{row_count, (int32_t)table_passes(&in), pass_values, chart_indices,
                             unit_frequency};
}

// The picture of the table just composed, drawn off screen, then given to the control whole.
static void show_chart(HWND window)
{
    HWND chart = GetDlgItem(window, CHART_ID);
    if (!chart) return;
    RECT area = {0, 0, 0, 0};
    GetClientRect(chart, &area);
    HBITMAP bitmap = render_chart(nullptr, area.right, area.bottom, &chart_input);
    if (!bitmap) return;
    HBITMAP old = chart_bitmap;
    chart_bitmap = bitmap;
    SendMessageA(chart, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)bitmap);
    if (old) DeleteObject(old);
}

// The text goes in unless the user has selected some of the box's (so that it can be copied): a
// new text would take the selection away.
static bool show(HWND box)
{
    DWORD start = 0, end = 0;
    SendMessageA(box, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
    if (start != end) return false;
    // A new text scrolls to the top: the user's place in a long table is kept.
    LRESULT first = SendMessageA(box, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageA(box, WM_SETTEXT, 0, (LPARAM)table_text);
    if (first > 0) SendMessageA(box, EM_LINESCROLL, 0, first);
    show_chart(GetParent(box));
    return true;
}

// The latest saved stretch once, when it has not been shown; otherwise the last passes, when
// any have run (or the track moved) since the last table.
static void show_latest(HWND box)
{
    LONG generation = stretch_generation;
    if (generation != stretch_shown) {
        uint32_t from = stretch_from, to = stretch_to, set = stretch_set;
        uint32_t passes = (uint32_t)passes_of(passes_setting);
        if (to - from > passes) from = to - passes;
        compose(1u << set, set, from, to, (int32_t)(to - from));
        // Shown only when the stretch did not change meanwhile; else the next tick tries again.
        if (generation == stretch_generation && show(box)) {
            stretch_shown = generation;
            table_pass = marked;
        }
        return;
    }
    uint32_t now = marked;
    if (now == table_pass && !setting_moved) return;
    int32_t passes = passes_of(passes_setting);
    compose((1u << RING_SETS) - 1, active_set, now - (uint32_t)passes, now, passes);
    if (show(box)) {
        table_pass = now;
        setting_moved = false;
    }
}

static VOID CALLBACK on_timer(HWND window, UINT, UINT_PTR, DWORD)
{
    if (!switched_on || !scan_chain() || saving_now) return;
    HWND box = GetDlgItem(window, TABLE_EDIT_ID);
    if (box) show_latest(box);
}

static void start_timer(HWND window)
{
    if (timer_id) KillTimer(timer_window, timer_id);
    timer_window = window;
    timer_id = window ? SetTimer(window, TABLE_TIMER_ID, TABLE_PERIOD_MS, on_timer) : 0;
}

// --- switching (window thread) -----------------------------------------------------------------

// The module is pinned first: from then on no entry and no timer can lead into unmapped code.
static void switch_on(FilterRecord* self)
{
    if (switched_on || !pin_own_module()) return;
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0) return;
    uint64_t units = (uint64_t)frequency.QuadPart;
    sample_shift = 0;
    while (units >= UNIT_FREQUENCY_LIMIT) {
        units >>= 1;
        ++sample_shift;
    }
    unit_frequency = (uint32_t)units;
    switched_on = true;
    saving_now = 0;
    stretch_shown = stretch_generation;
    table_pass = marked;
    on_pass = marked;
    on_stretch = stretch_generation;
    hold_fold();
    run_stats_reset(&run_on_sum);
    run_stats_reset(&run_saved_sum);
    pending_passes = 0;
    folded_save = saves;
    folding = 1;
    release_fold();
    setting_moved = true;
    if (!scan_chain()) row_count = 0;
    start_timer(self->filter_window);
    HWND box = self->filter_window ? GetDlgItem(self->filter_window, TABLE_EDIT_ID) : nullptr;
    if (box) show_latest(box);
}

// Takes the entries of this switch-on out of every call path of the chain that holds one of
// them: each word (a record's, or another timing plug-in's entry's) that holds exactly one gets
// the entry's callback back (while its code is there); nothing else is written.
static void unhook(FilterRecord* record, MeasuringEntry* const* entries, const bool* present)
{
    FuncProc volatile* word = (FuncProc volatile*)&record->func_proc;
    for (int32_t depth = 0; depth < MAX_CHAINED; ++depth) {
        FuncProc callback = *word;
        if (!callback) return;
        int32_t p = 0;
        while (p < MAX_PLACES && !(entries[p] && callback == entry_callback(entries[p]))) ++p;
        if (p < MAX_PLACES) {
            if (!present[p]) return;
            set_callback(word, entries[p]->saved);
            continue;
        }
        MeasuringEntry* other = entry_at(callback);
        if (!other || entry_target(other) == timing_proc) return;
        word = &other->saved;
    }
}

// No entry times from the first step on. The indices are the chain's now and those of the last
// scan, so that a failed count still finds the filters where they were.
static void switch_off(void)
{
    if (!switched_on) return;
    if (timer_id) KillTimer(timer_window, timer_id);
    timer_id = 0;
    folding = 0;
    MeasuringEntry* entries[MAX_PLACES];
    bool present[MAX_PLACES];
    for (int32_t p = 0; p < MAX_PLACES; ++p) {
        entries[p] = places[p].entry;
        place_context[p] = 0;
        // An entry whose callback's code has gone keeps its word, and returns 0.
        present[p] = entries[p] && retire_entry(entries[p]);
        places[p] = Place{nullptr, nullptr, 0, 0};
    }
    SysInfoRecord info = {};
    int32_t limit = services->query_system_info(nullptr, &info) ? info.filter_count : 0;
    for (int32_t r = 0; r < row_count; ++r)
        if (rows[r].index >= limit) limit = rows[r].index + 1;
    for (int32_t i = 0; i < limit; ++i) {
        FilterRecord* record = services->filter_at(i);
        if (record) unhook(record, entries, present);
    }
    row_count = 0;
    untimed_count = 0;
    switched_on = false;
}

static void create_table_box(HWND window, FilterRecord* filter)
{
    HWND box = CreateWindowExA(0, "EDIT", nullptr, TABLE_EDIT_STYLE, TABLE_EDIT_X, TABLE_EDIT_Y,
                               TABLE_EDIT_WIDTH, TABLE_EDIT_HEIGHT, window,
                               (HMENU)TABLE_EDIT_ID, filter->module_instance, nullptr);
    if (!box) return;
    CreateWindowExA(0, "STATIC", nullptr, CHART_STYLE, CHART_X, CHART_Y, CHART_WIDTH, CHART_HEIGHT,
                    window, (HMENU)CHART_ID, filter->module_instance, nullptr);
    // Cells of exactly this size, whichever fixed font the system has; one font for every
    // window the host gives chainwatch.
    if (!table_font)
        table_font = CreateFontA(FONT_HEIGHT, CELL_WIDTH, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                 DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                 DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN, FONT_FACE);
    HFONT font = table_font ? table_font : (HFONT)GetStockObject(ANSI_FIXED_FONT);
    SendMessageA(box, WM_SETFONT, (WPARAM)font, 0);
    if (switched_on) {
        // A new window while on: the table goes on in it.
        start_timer(window);
        setting_moved = true;
        show_latest(box);
        return;
    }
    // Switched off, no rows: the headings and an empty sum.
    compose(0, 0, 0, 0, passes_of(passes_setting));
    SendMessageA(box, WM_SETTEXT, 0, (LPARAM)table_text);
    show_chart(window);
}

static int HOST_CDECL chainwatch_message(HWND window, UINT message, WPARAM, LPARAM, void*,
                                         FilterRecord* filter)
{
    take_over(filter);
    switch (message) {
    case HOSTMSG_WINDOW_READY:
        create_table_box(window, filter);
        return 1;
    case HOSTMSG_ENABLE_CHANGED:
        if (filter->services->is_filter_enabled(filter))
            switch_on(filter);
        else
            switch_off();
        return 0;
    case HOSTMSG_SETTING_CHANGED:
        setting_moved = true;
        return 0;
    default:
        return 0;
    }
}

// Nothing at attach or detach: once switched on, the module is pinned, so no record or timer is
// left pointing into freed code, and nothing runs under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

extern "C" __declspec(dllexport) FilterRecord* HOST_CDECL GetFilterTable(void)
{
    return &filter_record;
}
