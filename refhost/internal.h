// What the reference host's own files share: the host's record of each filter and the hooks
// between the chain, the interceptions and the windows. Not for tests or programs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace refhost {
namespace detail {

struct Filter {
    FilterRecord own_record;        // the host's record, unless the host reuses records
    FilterRecord* record;           // the host's record: what filter_at hands out
    FilterRecord* static_record;    // the plug-in's own
    HMODULE module;                 // null for a builtin
    std::vector<int32_t> track_values;
    std::vector<int32_t> check_values;  // the host's, one per check box
    std::string file_name;
    std::atomic<bool> enabled;      // read by pass threads
    int startup_result;
    int refreshes;
    int64_t call_ticks;             // the host's own timing of its last func_proc call
};

// The chain, in order (chain.cpp).
extern std::vector<std::unique_ptr<Filter>> g_filters;

// Records in chain order when the host reuses records (chain.cpp).
extern FilterRecord g_record_array[MAX_FILTERS];
// Where the record of f, the chain's filter at `position`, stands for the host's options: in the
// array above, on a page of its own, or in f (chain.cpp).
FilterRecord* place_record(Filter& f, size_t position);

// Interceptions (intercept.cpp).
bool logging();
void add_log(LogKind kind, int filter, int64_t value);
// Index of the filter whose module holds `address` (-1: the host, a builtin or unknown).
int index_of_address(const void* address);
// The calling filter for the log; not looked up while logging is off, so that a benchmark does
// not time the host's bookkeeping.
int caller_index(const void* address);
// Points the module's counter, frequency, message-box and window-creation imports at the host.
void intercept(HMODULE module);
// Back to the real counter, an empty log and no captured calls (a host's start).
void reset_interceptions();

// Turns execution protection off for the rest of the process (hostile.cpp); false when refused.
bool turn_execution_protection_off();

// Windows (windows.cpp).
bool register_window_class();
// Filter windows stand side by side in rows of three, so that a screenshot shows them all
// (lay_out_windows fits them to the screen's work area afterwards). Each
// holds the host's own controls in its top part: the on/off box, then a track bar with its name
// and value per track, then a check box per check; the user's moves and clicks reach the filter
// as the host's messages.
HWND create_filter_window(Filter& f, int slot);
// Sets the drawn controls to the host's state of f (values, ranges, on/off); sends nothing.
void show_settings(Filter& f);

}  // namespace detail
}  // namespace refhost
