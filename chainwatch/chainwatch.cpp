// chainwatch: times every filter of the host's chain at once. Switched on, it puts a measuring
// entry of its own in the call path of every other filter that has a callback: into the
// record's func_proc word, or, where that word is another timing plug-in's entry, beneath that
// entry, so that each figure is the filter's own call. Each entry stores the ticks of its
// filter's calls in one log; at the end of each pass chainwatch's own processing callback folds
// the pass into a pass history (each row's time in each of the last passes, and the saved
// output's passes kept apart) and adds every call to the whole run. A read-only text box in its
// window shows a table: each filter's last, median and maximum time over the last passes and its
// share of the sum; below it the whole run since switch-on, or of the last saved output. Below
// the box, a picture of the same passes: a column a pass, stacked by filter.
//
// Threads: entries run on whatever threads the host runs passes on, and only store calls; the
// fold runs in chainwatch's own callback, on whichever thread holds it (a pass that finds it
// held leaves the work to the next pass). All that reads or writes the chain (switching on and
// off, picking up and dropping filters) and all that composes and shows the table runs on the
// window thread, in the host's messages and in a window timer, from a copy of what the fold
// published: the window never folds and never waits, and no pass ever waits for a window.
#include "chainwatch/chart.h"
#include "chainwatch/history.h"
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
// Reads of the published history a tick tries before it leaves the table to the next one.
enum { READ_TRIES = 4 };

// WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL |
// ES_AUTOVSCROLL: text that can be selected and copied, lines never wrapped, a long table
// scrolled.
enum : DWORD { TABLE_EDIT_STYLE = 0x50A008C4 };
static_assert(TABLE_EDIT_STYLE == (WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | ES_MULTILINE |
                                   ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL),
              "a visible, bordered, scrolled, read-only, multi-line child");
enum { TABLE_EDIT_ID = 2235 };
// A line is RUN_LINE_CELLS cells at most of a 12-pixel fixed font (6 pixels a cell, a
// double-byte character two). The box shows both parts of a chain of 8 filters whole (each
// part's headings, rows and sum, the slowest pass and the frame budget), and the rest of a
// longer one by scrolling: a window that fits a laptop's screen.
enum { SHOWN_FILTERS = 8, BOX_LINES = 2 + SHOWN_FILTERS + 3 + 1 + 2 + SHOWN_FILTERS + 2 };
enum { FONT_HEIGHT = 12, CELL_WIDTH = 6, SCROLL_BAR_WIDTH = 20 };
enum {
    TABLE_EDIT_X = 4,
    TABLE_EDIT_Y = 55,  // below the host's on/off box and the two tracks
    // The box's border and margins take about 12 pixels of either; some more to spare.
    TABLE_EDIT_WIDTH = RUN_LINE_CELLS * CELL_WIDTH + 20 + SCROLL_BAR_WIDTH,
    TABLE_EDIT_HEIGHT = BOX_LINES * FONT_HEIGHT + 20,
    // The picture of the passes, as wide as the box, below it.
    CHART_X = TABLE_EDIT_X,
    CHART_Y = TABLE_EDIT_Y + TABLE_EDIT_HEIGHT + 4,
    CHART_WIDTH = TABLE_EDIT_WIDTH,
    CHART_HEIGHT = 260,  // the passes, their numbers and a legend of 32 names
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

// The passes a table covers, and the frame budget in frames a second ("目標 fps"; 0: none).
enum { FPS_MAX = 240 };
static const char* const track_names[] = {"passes", "\x96\xDA\x95\x57 fps"};
static int32_t track_defaults[] = {PASSES_DEFAULT, 0};
static int32_t track_minima[] = {PASSES_MIN, 0};
static int32_t track_maxima[] = {PASSES_MAX, FPS_MAX};


// --- what the passes write (any thread) -------------------------------------------------------

static PassLog pass_log;
static History history;
// What the host hands over with every call and message, kept current: its services table,
// chainwatch's track and the processing record's edit handle (for asking whether it saves).
static HostServices* volatile services = nullptr;
static volatile int32_t passes_setting = PASSES_DEFAULT, fps_setting = 0;
static void* volatile edit_handle = nullptr;
// Calls each place's entry did not time because the host made them with another record than its
// filter's (a copy of the record, not taken up yet), counted by the entries.
static volatile uint32_t stray_calls[MAX_PLACES];

// --- the window thread's own ----------------------------------------------------------------------

// A place times one filter, a row of its own: its entry, its row's context, and what identifies
// the filter (its record, its display name's text, the module its callback was in when hooked);
// the passes it was hooked at and last seen switched off, the entries' stray calls taken so far,
// whether its entry times calls made with any record (the host hands each call a copy of it, or
// a copy of the record shares the entry under another plug-in's), and the calls it could not time
// (its processing step replaced, or stray) in the switch-on and in the latest save.
struct Place {
    MeasuringEntry* entry;  // null: free
    FilterRecord* home;
    uint32_t context;
    uint32_t name_hash;
    HMODULE module;
    uint32_t hooked_pass, quiet_pass;
    uint32_t strays;
    bool any_record;
    int32_t colour;  // in the picture's palette, for as long as the row lasts
    uint64_t missed, missed_saved;
    uint32_t missed_save;  // the save missed_saved counts in
};
static Place places[MAX_PLACES];
static uint32_t row_serial = 0;
static uint32_t session = 0;

// The rows as the last scan found them, in chain order, each with its place (a copy whose
// measuring step it shares with its original has the original's, and no figures of its own),
// and the filters it could not time.
static TableRow rows[MAX_ROWS];
static int32_t row_place[MAX_ROWS];
static int32_t row_count = 0;
static int32_t untimed_index[UNTIMED_LISTED];
static int32_t untimed_count = 0;

static bool switched_on = false;
static HWND timer_window = nullptr;
static UINT_PTR timer_id = 0;
static HFONT table_font = nullptr;
// Ticks a second: every figure is divided by it in 32 bits.
static uint32_t unit_frequency = 1;
// The saved stretch shown last (its save's serial).
static uint32_t stretch_shown = 0, stretch_passes = 0;
// The table composed last and the one the box shows; the picture's data and what it shows.
static char table_text[TABLE_TEXT_SIZE];
static char shown_text[TABLE_TEXT_SIZE];
static int64_t pass_values[PASSES_MAX * MAX_ROWS];
static uint32_t pass_lost[PASSES_MAX];
static int32_t copy_places[MAX_ROWS];
static uint32_t copy_since[MAX_ROWS];
static RunFigures run_rows[MAX_ROWS];
static int32_t chart_indices[MAX_ROWS];
static const char* chart_names[MAX_ROWS];
static COLORREF chart_colours[MAX_ROWS];
static ChartInput chart_input;
static uint32_t shown_chart = 0;  // a hash of what the picture shows (0: none yet)
static HBITMAP chart_bitmap = nullptr;

// In the plug-in's data beside its record, as the palette is: its read-only data has no room.
static char information[] =
    "chainwatch: times every filter of the chain, by the timing plug-ins team, ver1.1";

static int HOST_CDECL chainwatch_proc(FilterRecord* filter, ProcRecord* proc);
static int HOST_CDECL chainwatch_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                         void* ignored, FilterRecord* filter);

static FilterRecord filter_record = {
    FILTER_FLAG_INFORMATION | FILTER_FLAG_WINDOW_SIZE, WINDOW_WIDTH, WINDOW_HEIGHT, DISPLAY_NAME, 2,
    track_names, track_defaults, track_minima, track_maxima, 0, nullptr, nullptr, chainwatch_proc,
    nullptr, {0, 0}, chainwatch_message, nullptr, {0, 0, 0},
    information,
};

// Every entry of this module jumps here. An entry always calls the callback it was made for; it
// times the call only while it is in use for its row (a row that ends retires its entry) and the
// call is made with its filter's record (owner_data; 0: any). Beyond the call: two counter reads
// and one slot of the log, all in the entry's line, the log's claim count's and the slot's.
static int __attribute__((regparm(1))) HOST_CDECL timing_proc(MeasuringEntry* entry,
                                                               FilterRecord* filter,
                                                               ProcRecord* proc)
{
    FuncProc real = entry->saved;
    if (!real) return 0;
    if (!entry->in_use) return real(filter, proc);
    uint32_t context = entry->context, record = entry->owner_data;
    if (record && record != (uint32_t)(uintptr_t)filter) {
        __atomic_fetch_add(&stray_calls[place_of_context(context)], 1, __ATOMIC_RELAXED);
        return real(filter, proc);
    }
    LARGE_INTEGER t0, t1;
    t0.QuadPart = 0;
    t1.QuadPart = 0;
    QueryPerformanceCounter(&t0);
    int result = real(filter, proc);
    QueryPerformanceCounter(&t1);
    log_store(&pass_log, context, t1.QuadPart - t0.QuadPart);
    return result;
}

// The host's tracks, within their ranges.
static int32_t passes_of(int32_t n)
{
    return n < PASSES_MIN ? PASSES_MIN : n > PASSES_MAX ? PASSES_MAX : n;
}

static uint32_t fps_of(int32_t n)
{
    return n < 0 ? 0 : n > FPS_MAX ? (uint32_t)FPS_MAX : (uint32_t)n;
}

// Keeps what the host handed over with this call current.
static void take_over(const FilterRecord* filter)
{
    services = filter->services;
    if (!filter->track_values) return;
    passes_setting = filter->track_values[0];
    fps_setting = filter->track_values[1];
}

// The end of a pass, whether the host saved it, and the fold of the passes over so far (unless
// another thread folds: then the next pass does).
static int HOST_CDECL chainwatch_proc(FilterRecord* filter, ProcRecord* proc)
{
    take_over(filter);
    if (history.session == 0) return 1;
    edit_handle = proc->edit_handle;
    uint32_t flags = filter->services->is_saving_output(proc->edit_handle) ? (uint32_t)PASS_SAVED : 0;
    history_end_pass(&history, &pass_log, flags);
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

// A filter's display name, as what tells it from another filter given the same record.
static uint32_t name_hash(const char* name)
{
    uint32_t h = 2166136261u;
    for (int32_t i = 0; name && name[i] && i < 256; ++i) h = (h ^ (uint8_t)name[i]) * 16777619u;
    return h;
}

// The module a callback's code lies in; null outside any (a thunk of another party's).
static HMODULE module_of(FuncProc callback)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)(void*)callback, &module))
        return nullptr;
    return module;
}

// The row ends: its entry goes on calling its filter, untimed, wherever a record or another
// entry still holds it.
static void drop(int32_t p)
{
    history.place_context[p] = 0;
    retire_entry(places[p].entry);
    places[p] = Place{};
}

// An entry for place p's row bound to `callback`, put into `word`. The row is live before its
// entry is named, so that a call made as the word lands is timed.
static bool attach(int32_t p, FuncProc volatile* word, FuncProc callback)
{
    MeasuringEntry* e = make_entry(timing_proc, callback, places[p].context);
    if (!e) return false;
    e->owner_data = places[p].any_record ? 0 : (uint32_t)(uintptr_t)places[p].home;
    MeasuringEntry* old = places[p].entry;
    places[p].entry = e;
    places[p].module = module_of(callback);
    history.place_context[p] = places[p].context;
    if (*word != entry_callback(e)) set_callback(word, entry_callback(e));
    if (old && old != e) retire_entry(old);
    return true;
}

// A colour for a new row: of those no other row has, the one farthest from the colour of the
// row below it in the stack (`below`; -1: none), so that neighbours are easy to tell apart.
static int32_t free_colour(int32_t below)
{
    int32_t best = -1, best_distance = -1;
    for (int32_t k = 0; k < CHART_MAX_FILTERS; ++k) {
        bool taken = false;
        for (int32_t p = 0; p < MAX_PLACES; ++p) taken = taken || (places[p].entry && places[p].colour == k);
        if (taken) continue;
        int32_t d = below < 0 ? 0 : chart_colour_distance(chart_colour(k), chart_colour(below));
        if (d > best_distance) {
            best = k;
            best_distance = d;
        }
    }
    return best < 0 ? 0 : best;
}

// A new row at a free place for the filter in `record`; -1 when no place is free or no memory
// can be had.
static int32_t hook(FuncProc volatile* word, FuncProc callback, FilterRecord* record,
                    uint32_t passes, int32_t below)
{
    int32_t p = 0;
    while (p < MAX_PLACES && places[p].entry) ++p;
    if (p == MAX_PLACES) return -1;
    int32_t colour = free_colour(below);
    if (++row_serial >= 1u << (32 - PLACE_BITS)) row_serial = 1;
    places[p] = Place{};
    places[p].home = record;
    places[p].context = row_serial << PLACE_BITS | (uint32_t)p;
    places[p].name_hash = name_hash(record->display_name);
    places[p].hooked_pass = places[p].quiet_pass = passes;
    places[p].strays = stray_calls[p];
    places[p].colour = colour;
    if (!attach(p, word, callback)) {
        places[p] = Place{};
        return -1;
    }
    return p;
}

// Calls a place's row could not time: `on` since switch-on, `saved` of them in the save
// `serial` (0: none), counted afresh in each save. One copy: inlined twice, its 64-bit sums take
// more room than the calls.
static __attribute__((noinline)) void count_missed(Place* place, uint64_t on, uint32_t serial,
                                                   uint64_t saved)
{
    place->missed += on;
    if (serial == 0) return;
    if (place->missed_save != serial) place->missed_saved = 0;
    place->missed_save = serial;
    place->missed_saved += saved;
}

// Whether the filter in `record`, whose call path ends in `callback` (not an entry of ours), is
// the one place p's row was made for: the same record, display name and callback's module.
static bool same_filter(int32_t p, FilterRecord* record, FuncProc callback)
{
    const Place& place = places[p];
    if (place.home != record || place.name_hash != name_hash(record->display_name)) return false;
    HMODULE module = module_of(callback);
    return !module || !place.module || module == place.module;
}

// Place p's filter, whose call path no longer reaches its entry: while it is switched off in the
// host, or its entry is still called (through code of another party's that we cannot follow),
// it stays as it is; otherwise its row goes on with a new entry, and the passes it ran untimed
// count as calls not counted.
static void keep_or_hook_again(int32_t p, FuncProc volatile* word, FuncProc callback,
                               const HistoryState* state)
{
    Place& place = places[p];
    if (!state) return;
    if (!services->is_filter_enabled(place.home)) {
        place.quiet_pass = state->passes;
        return;
    }
    uint32_t last = place.hooked_pass;
    if (state->context[p] == place.context && state->last_called[p] - last < 0x80000000u)
        last = state->last_called[p];
    if (place.quiet_pass - last < 0x80000000u) last = place.quiet_pass;
    uint32_t quiet = state->passes - last;
    if (quiet < (uint32_t)STALE_PASSES || quiet >= 0x80000000u) return;
    if (!attach(p, word, callback)) return;
    // Of the passes it ran untimed, those of the latest save.
    uint32_t from = last + 1 > state->save.first ? last + 1 : state->save.first;
    uint32_t to = state->passes < state->save.last ? state->passes : state->save.last;
    count_missed(&place, quiet, state->save.serial, to >= from ? to - from + 1 : 0);
    place.hooked_pass = state->passes;
}

static void add_untimed(int32_t index)
{
    if (untimed_count < UNTIMED_LISTED) untimed_index[untimed_count] = index;
    ++untimed_count;
}

enum { MAX_SCANNED = 256 };  // records of the chain looked at for the entries they hold

// The calls place p's entry could not time since the last scan, because the host made them with
// another record: a copy not taken up yet, or the filter's record moved. Where neither explains
// them, the host hands each call a copy of the record, and from now on the entry times calls
// made with any record. A copy sharing the entry under another plug-in's counts with it too.
static void take_strays(int32_t p, bool explained, bool shared, const HistoryState* state)
{
    Place& place = places[p];
    uint32_t strays = stray_calls[p] - place.strays;
    place.strays += strays;
    count_missed(&place, strays, state && state->save.open ? state->save.serial : 0, strays);
    if ((strays && !explained) || shared) place.any_record = true;
    place.entry->owner_data = place.any_record ? 0 : (uint32_t)(uintptr_t)place.home;
}

// Picks up the filters the chain holds now, in chain order, and drops those it no longer holds.
// A record whose call path reaches a live entry is that entry's filter, wherever the host moved
// it; a second record that reaches it is a copy, which gets an entry of its own where its own
// word holds ours (else it shares the original's, under another plug-in's, and its calls count
// with the original's). A record that holds another callback is the filter its place was made
// for while its display name and module match: its row goes on; else the old row ends and a
// new one starts. False, with nothing changed, when the host cannot say how many filters it
// holds.
static bool scan_chain(const HistoryState* state)
{
    SysInfoRecord info = {};
    if (!services->query_system_info(nullptr, &info)) return false;
    uint32_t passes = state ? state->passes : 0;
    // 1. The record each live entry's filter is in now: its home, else the first that holds it.
    int32_t holder[MAX_PLACES];
    bool home_holds[MAX_PLACES] = {};
    for (int32_t p = 0; p < MAX_PLACES; ++p) holder[p] = -1;
    for (int32_t i = 0; i < info.filter_count && i < MAX_SCANNED; ++i) {
        FilterRecord* record = services->filter_at(i);
        if (!record) continue;
        int32_t p = place_of_entry(call_path_end(record).callback);
        if (p < 0 || home_holds[p]) continue;
        if (record == places[p].home) {
            home_holds[p] = true;
            holder[p] = i;
        } else if (holder[p] < 0) {
            holder[p] = i;
        }
    }
    // 2. The rows, in chain order.
    bool seen[MAX_PLACES] = {}, explained[MAX_PLACES] = {}, shared[MAX_PLACES] = {};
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
        int32_t below = count > 0 ? places[row_place[count - 1]].colour : -1;
        bool own = true;
        if (p >= 0 && holder[p] == i) {
            // The filter, in the record the host keeps it in now.
            if (places[p].home != record) explained[p] = true;
            places[p].home = record;
        } else if (p >= 0) {
            // A copy of p's filter.
            explained[p] = true;
            if (link.word == (FuncProc volatile*)&record->func_proc) {
                p = hook(link.word, places[p].entry->saved, record, passes, below);
            } else {
                shared[p] = true;
                own = false;
            }
        } else {
            // One of our own retired entries is bound beneath, to what it calls.
            FuncProc callback = link.callback;
            MeasuringEntry* mine = entry_at(callback);
            if (mine && entry_target(mine) == timing_proc) callback = mine->saved;
            if (!callback) continue;  // its code has gone: the entry returns 0
            int32_t q = 0;
            while (q < MAX_PLACES && !(places[q].entry && !seen[q] && places[q].home == record)) ++q;
            if (q < MAX_PLACES && same_filter(q, record, callback)) {
                keep_or_hook_again(q, link.word, callback, state);
                p = q;
            } else {
                if (q < MAX_PLACES && holder[q] < 0) drop(q);  // another filter in its record
                p = hook(link.word, callback, record, passes, below);
            }
        }
        if (p < 0) {
            add_untimed(i);
            continue;
        }
        if (own) seen[p] = true;
        TableRow& row = rows[count];
        row.index = i;
        row.own = own;
        copy_name(row.name, record->display_name);
        row_place[count++] = p;
    }
    for (int32_t p = 0; p < MAX_PLACES; ++p) {
        if (!places[p].entry) continue;
        if (seen[p])
            take_strays(p, explained[p], shared[p], state);
        else
            drop(p);
    }
    row_count = count;
    return true;
}

// --- the table (window thread) -----------------------------------------------------------------

// The published state, and the figures of the rows' places when asked for; false when every try
// found the fold writing.
static bool read_history(HistoryState* state, HistoryFigures* figures)
{
    uint32_t wanted = 0;
    for (int32_t r = 0; r < row_count; ++r) wanted |= 1u << row_place[r];
    for (int32_t k = 0; k < READ_TRIES; ++k)
        if (history_read(&history, wanted, state, figures)) return true;
    return false;
}

// Whether row r's place holds figures of its row: the fold has taken the row up.
static bool row_has_figures(const HistoryState* state, int32_t r)
{
    int32_t p = row_place[r];
    return rows[r].own && switched_on && state->session == session &&
           state->context[p] == places[p].context;
}

static RunFigures run_figures(const PlaceFigures& f, uint32_t lead)
{
    return RunFigures{true, f.calls, f.total, f.p99, f.maximum, lead, false, 0, 0};
}

// The table of the passes [last - n + 1, last] of the recent history (or the latest save's) and
// the whole run since switch-on (or of the latest save), into table_text and chart_input.
static void compose(const HistoryState* state, const HistoryFigures* figures, bool saved_run,
                    bool stretch)
{
    static HistoryState none;
    if (!state) state = &none;
    uint32_t last = stretch ? state->save.last : state->passes;
    uint32_t held = stretch ? state->save.last - state->save.first + 1 : state->passes;
    if (!switched_on || state->session != session) held = 0;
    uint32_t n = (uint32_t)passes_of(passes_setting);
    if (held < n) n = held;
    for (int32_t r = 0; r < row_count; ++r) {
        bool mine = row_has_figures(state, r);
        copy_places[r] = mine ? row_place[r] : -1;
        copy_since[r] = mine ? state->row_since[row_place[r]] : 0;
    }
    uint32_t got = n == 0 ? 0
                          : history_copy(&history, stretch, last - n + 1, n, copy_places, copy_since,
                                         row_count, pass_values, pass_lost);
    uint64_t lost = 0;
    for (uint32_t k = 0; k < got; ++k) lost += pass_lost[k];
    // The second part.
    RunPart run = {};
    if (switched_on) {
        const PlaceFigures* part = saved_run ? figures->saved : figures->on;
        run.saved = saved_run;
        run.passes = state->session != session ? 0
                     : saved_run              ? state->save.last - state->save.first + 1
                                              : state->passes;
        run.rows = run_rows;
        bool current = state->session == session;
        run.sum = current ? run_figures(part[MAX_PLACES], 0) : RunFigures{true};
        run.lost = !current ? 0 : saved_run ? state->lost_saved : state->lost_on;
        run.over = !current ? 0 : saved_run ? state->over_saved : state->over_on;
        // The latest save against the one before, when there is one.
        run.compared = current && saved_run && state->before_valid;
        if (run.compared) {
            run.sum.before = true;
            run.sum.before_calls = figures->before_calls[MAX_PLACES];
            run.sum.before_total = figures->before_total[MAX_PLACES];
        }
        for (int32_t r = 0; r < row_count; ++r) {
            int32_t p = row_place[r];
            const Place& place = places[p];
            if (!rows[r].own) {
                run_rows[r] = RunFigures{false};
                continue;
            }
            bool mine = row_has_figures(state, r);
            run_rows[r] = mine ? run_figures(part[p], saved_run ? figures->lead_saved[p] : figures->lead_on[p])
                               : RunFigures{true};
            if (mine && run.compared && figures->before_row[p]) {
                run_rows[r].before = true;
                run_rows[r].before_calls = figures->before_calls[p];
                run_rows[r].before_total = figures->before_total[p];
            }
            run.lost += !saved_run                             ? place.missed
                        : place.missed_save == state->save.serial ? place.missed_saved
                                                                  : 0;
        }
    }
    uint32_t fps = fps_of(fps_setting);
    TableInput in = {rows,     row_count,      untimed_index, untimed_count,
                     pass_values, got,         last - got + 1, stretch,
                     lost,     unit_frequency, fps,            switched_on ? &run : nullptr};
    int32_t slowest = write_table(table_text, &in);
    for (int32_t r = 0; r < row_count; ++r) {
        chart_indices[r] = rows[r].index;
        chart_names[r] = rows[r].name;
        chart_colours[r] = chart_colour(places[row_place[r]].colour);
    }
    chart_input = ChartInput{row_count,   (int32_t)got,   pass_values,    chart_indices,
                             unit_frequency, chart_names, chart_colours,  got ? last - got + 1 : 0,
                             slowest >= 0,   slowest,     fps ? unit_frequency / fps : 0};
}

static uint32_t hash_bytes(uint32_t h, const void* at, uint32_t size)
{
    for (uint32_t i = 0; i < size; ++i) h = (h ^ ((const uint8_t*)at)[i]) * 16777619u;
    return h;
}

// A hash of what the picture would show, so that an unchanged one is not drawn again: its input,
// its values, the rows' indices, names and colours, and its size.
static uint32_t chart_hash(int32_t width, int32_t height)
{
    const ChartInput& in = chart_input;
    uint32_t h = hash_bytes(2166136261u, &in, sizeof in);
    h = hash_bytes(h, pass_values, (uint32_t)in.passes * (uint32_t)in.filters * 8);
    h = hash_bytes(h, chart_indices, (uint32_t)in.filters * 4);
    h = hash_bytes(h, chart_colours, (uint32_t)in.filters * 4);
    h = hash_bytes(h, rows, (uint32_t)in.filters * sizeof(TableRow));
    const int32_t size[] = {width, height};
    return hash_bytes(h, size, sizeof size) | 1;
}

// The picture of the table just composed, drawn off screen, then given to the control whole;
// only when it differs from the one shown.
static void show_chart(HWND window)
{
    HWND chart = GetDlgItem(window, CHART_ID);
    if (!chart) return;
    RECT area = {0, 0, 0, 0};
    GetClientRect(chart, &area);
    uint32_t hash = chart_hash(area.right, area.bottom);
    if (hash == shown_chart && chart_bitmap) return;
    HBITMAP bitmap = render_chart(nullptr, area.right, area.bottom, &chart_input);
    if (!bitmap) return;
    HBITMAP old = chart_bitmap;
    chart_bitmap = bitmap;
    shown_chart = hash;
    SendMessageA(chart, STM_SETIMAGE, IMAGE_BITMAP, (LPARAM)bitmap);
    if (old) DeleteObject(old);
}

static bool same_text(const char* a, const char* b)
{
    int32_t i = 0;
    while (a[i] && a[i] == b[i]) ++i;
    return a[i] == b[i];
}

// The table just composed goes in when it differs from the one shown, unless the user has
// selected some of the box's text (so that it can be copied): a new text would take the
// selection away. Then the picture.
static bool show(HWND window)
{
    HWND box = GetDlgItem(window, TABLE_EDIT_ID);
    if (!box) return false;
    if (!same_text(table_text, shown_text)) {
        DWORD start = 0, end = 0;
        SendMessageA(box, EM_GETSEL, (WPARAM)&start, (LPARAM)&end);
        if (start != end) return false;
        // A new text scrolls to the top: the user's place in a long table is kept.
        LRESULT first = SendMessageA(box, EM_GETFIRSTVISIBLELINE, 0, 0);
        SendMessageA(box, WM_SETTEXT, 0, (LPARAM)table_text);
        if (first > 0) SendMessageA(box, EM_LINESCROLL, 0, first);
        int32_t i = 0;
        for (; table_text[i]; ++i) shown_text[i] = table_text[i];
        shown_text[i] = '\0';
    }
    show_chart(window);
    return true;
}

// The latest saved stretch once a save has ended, until a pass runs after the table that first
// showed it; otherwise the last passes. The second part is the latest save's once one has ended
// whole, else the whole run since switch-on.
static void show_latest(HWND window)
{
    HistoryState state;
    static HistoryFigures figures;
    if (!read_history(&state, &figures)) return;
    bool current = state.session == session;
    bool saved = current && state.save.serial != 0 && state.save.whole &&
                 (!state.save.open || history.save_end_seen == state.save.serial);
    bool stretch = saved && (state.save.serial != stretch_shown || state.passes == stretch_passes);
    compose(&state, &figures, saved, stretch);
    if (show(window) && stretch && state.save.serial != stretch_shown) {
        stretch_shown = state.save.serial;
        stretch_passes = state.passes;
    }
}

// Nothing is composed for a window the user cannot see.
static bool seen_by_user(HWND window)
{
    return IsWindowVisible(window) && !IsIconic(GetAncestor(window, GA_ROOT));
}

// The frame budget the track sets, in ticks, for the fold.
static void take_budget(void)
{
    uint32_t fps = fps_of(fps_setting);
    history.budget = fps ? unit_frequency / fps : 0;
}

static VOID CALLBACK on_timer(HWND window, UINT, UINT_PTR, DWORD)
{
    if (!switched_on) return;
    take_budget();
    // Before this switch-on's first pass the state read is an earlier one's, and the chain's
    // filters are taken up all the same.
    HistoryState state;
    bool current = read_history(&state, nullptr) && state.session == session;
    if (!scan_chain(current ? &state : nullptr)) return;
    if (current && state.save.open) {
        // The host saves: no table meanwhile. Its end, with no pass since, is the fold's to know.
        if (services->is_saving_output(edit_handle)) return;
        history.save_end_seen = state.save.serial;
    }
    if (seen_by_user(window)) show_latest(window);
}

static void start_timer(HWND window)
{
    if (timer_id) KillTimer(timer_window, timer_id);
    timer_window = window;
    timer_id = window ? SetTimer(window, TABLE_TIMER_ID, TABLE_PERIOD_MS, on_timer) : 0;
}

// --- switching (window thread) -----------------------------------------------------------------

// The module is pinned first: from then on no entry and no timer can lead into unmapped code.
// A counter of 2^32 ticks a second or more (none of the host's systems has one) is no counter.
static void switch_on(FilterRecord* self)
{
    if (switched_on || !pin_own_module()) return;
    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0 || frequency.QuadPart >> 32) return;
    unit_frequency = (uint32_t)frequency.QuadPart;
    if (++session == 0) session = 1;
    take_budget();
    history_switch_on(&history, &pass_log, session);
    switched_on = true;
    stretch_shown = 0;
    for (int32_t p = 0; p < MAX_PLACES; ++p) places[p] = Place{};
    if (!scan_chain(nullptr)) row_count = 0;
    start_timer(self->filter_window);
    if (self->filter_window) show_latest(self->filter_window);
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
    history_switch_off(&history);
    MeasuringEntry* entries[MAX_PLACES];
    bool present[MAX_PLACES];
    for (int32_t p = 0; p < MAX_PLACES; ++p) {
        entries[p] = places[p].entry;
        // An entry whose callback's code has gone keeps its word, and returns 0.
        present[p] = entries[p] && retire_entry(entries[p]);
        places[p] = Place{};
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
    // A new box and picture show nothing yet.
    shown_text[0] = '\0';
    shown_chart = 0;
    if (switched_on) {
        // A new window while on: the table goes on in it.
        start_timer(window);
        show_latest(window);
        return;
    }
    // Switched off, no rows: the headings and an empty sum.
    compose(nullptr, nullptr, false, false);
    show(window);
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
        if (switched_on) take_budget();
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
