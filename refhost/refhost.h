// The reference host: plays the host application's side of the filter interface for tests, the
// demo, the stress run and the benchmark. It installs .auf files into a plug-in folder under
// chosen names, loads them, keeps the host's record of every filter, gives each a real filter
// window, answers the services table, sends the host messages and runs processing passes in
// chain order.
//
// One host per process (the services are plain cdecl functions without a context). Not
// thread-safe: everything runs on the thread that calls it, as in the host, except the passes
// that start_pass_threads runs on threads of their own.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/filter_record.h"

namespace refhost {

// --- lifetime ----------------------------------------------------------------------------------

// How this host keeps its records and calls func_proc, where the filter interface leaves it open.
// Chosen at start; the default is the host the other tests know.
struct HostOptions {
    // The records stand in one fixed array of MAX_FILTERS in chain order (a load past it
    // fails): a filter that leaves shifts every later record down one place, so its record
    // address then names the next filter (its words, func_proc included, move with it). Off:
    // each record keeps its own address for the whole session.
    bool reuse_records = false;
    // func_proc gets a copy of the filter's record made for that call, not the record filter_at
    // returns; what the callback writes into the copy is lost.
    bool pass_record_copy = false;
    // Off: the process runs code from memory without an execute right, as a host built without
    // execution protection does (then for the rest of the process: it cannot be turned on again).
    bool execution_protection = true;
    // Unless records are reused, each record stands alone on a memory page of its own, so that
    // a test can watch the writes into it (watch_writes) with nothing else of the host's there.
    bool record_pages = false;
    // A filter taken out of the chain (removed or unloaded) has its record freed at once: its
    // memory can no longer be read (undo_remove is then refused).
    bool free_departed_records = false;
};
enum { MAX_FILTERS = 64 };

// Starts the host: registers the filter window class and makes a fresh, empty plug-in folder
// under the temporary directory (or under `plugin_folder` when given). Safe to call again: it
// then shuts the previous host down first.
bool start(const char* plugin_folder = nullptr);
bool start(const HostOptions& options, const char* plugin_folder = nullptr);
const HostOptions& host_options();
// Unloads every filter, destroys the windows, deletes the plug-in folder.
void shutdown();
const std::string& plugin_folder();

// Copies `source_path` into the plug-in folder as `file_name` (any name, "chainlap.auf",
// "CHAINLAP.auf" or ".auf" included). Returns false when the copy failed.
bool install(const char* source_path, const char* file_name);
// Directory of the built plug-ins (next to the running program's folder: ..\auf).
std::string built_auf_dir();
// Directory of the built sample filters spin, fail and noproc (..\samples), kept apart from the
// plug-ins so that nobody installs a test filter in a host from the plug-ins' folder.
std::string built_sample_dir();
// The built file `name`: in built_auf_dir() when it is there, otherwise in built_sample_dir().
std::string built_auf(const char* name);
// install(built_auf(built_name), file_name)
bool install_built(const char* built_name, const char* file_name);
// The same from a wide path: a source that the ANSI code page cannot spell (a folder with
// Japanese characters under code page 1252) is copied all the same.
bool install(const std::wstring& source_path, const char* file_name);
// The same and load() for a file name that the ANSI code page may not spell; the host's own
// record of the name (and the log) keeps what ANSI makes of it.
bool install_built_wide(const char* built_name, const wchar_t* file_name);

// Options that apply to modules loaded from now on.
struct LoadOptions {
    // Rewrite the module's imports of QueryPerformanceCounter, QueryPerformanceFrequency,
    // MessageBoxA, CreateWindowExA, SetWindowTextA and SendMessageA so that the host can script,
    // log and capture them.
    bool intercept = true;
    // Create the filter window and send HOSTMSG_WINDOW_READY after startup.
    bool window = true;
};

// Loads plug-in folder\file_name: LoadLibrary, GetFilterTable, the host's record (a copy of the
// static record plus track values, services, window and module words), func_startup, then the
// filter window and HOSTMSG_WINDOW_READY. The new filter goes to the end of the chain, enabled.
// Returns its index, or -1 (and nothing added) when the module or its export is missing.
int load(const char* file_name, const LoadOptions& options = LoadOptions());
int load_wide(const wchar_t* file_name, const LoadOptions& options = LoadOptions());
// Adds a filter whose static record lives in the calling program (a test filter), the same way.
int add_builtin(FilterRecord* static_record, const LoadOptions& options = LoadOptions());
// Loads several plug-ins as the host does at its start: every module and record first, then each
// filter's func_startup in chain order (so each sees the full filter count), then the windows.
// Returns the index of the first, or -1 (nothing added) when any one fails to load.
int load_chain(const std::vector<std::string>& file_names, const LoadOptions& options = LoadOptions());

// Number of filters in the chain; filter_at(i) for 0 <= i < count().
int count();
// The host's record of filter i (null past the end).
FilterRecord* record(int index);
// Module handle of filter i (null for a builtin).
HMODULE module(int index);
// Result of func_startup at load (1 when the record has none).
int startup_result(int index);

// Takes filter i out of the chain without unloading its module (later indices shift down). A
// departed record stays allocated until shutdown, so its address never names another filter,
// unless the host reuses records (HostOptions::reuse_records).
bool remove(int index);
// Takes filter i out of the chain and frees its module with FreeLibrary (others stay loaded).
bool unload(int index);
// Moves filter `from` to index `to` (both below count()), as the user reorders the chain: the
// filters between shift by one place. Its record keeps its address, words and window, unless the
// host reuses records: then its words go to the record at `to`, and those between shift with
// their filters.
bool move(int from, int to);
// Undoes the latest remove (not an unload), as a host's undo of a delete does: the filter goes
// back to the index it left, with the very record it had and its words as they stand, but no
// window. False when there is nothing to undo or the host reuses records.
bool undo_remove();

// Moves every record of the chain to a new block, as a host that grows its array of records
// does: each filter's words go with it to a new address, and the old records' memory is freed,
// so that a plug-in still reading one faults. False when the host reuses records.
bool relocate_records();
// Closes filter i's window as the user does (the window and its children are destroyed, the
// record's window word is cleared), and opens a new one for it with HOSTMSG_WINDOW_READY.
bool close_window(int index);
bool reopen_window(int index);

// --- host state ----------------------------------------------------------------------------------

// Both move the drawn controls of filter i's window as well (which sends nothing): the user's own
// moves and clicks on them come to the same, with the message.
// Switches filter i on or off; with notify, then sends it HOSTMSG_ENABLE_CHANGED.
void set_enabled(int index, bool on, bool notify = true);
bool enabled(int index);
// Value of check box `check` of filter i (0 past the end).
int32_t check_value(int index, int check);
// Moves track `track` of filter i; with notify, then sends it HOSTMSG_SETTING_CHANGED.
void set_track(int index, int track, int32_t value, bool notify = true);
// Sends message to filter i's func_message (window = its filter window, wparam = lparam = 0);
// returns the result, or -1 when it has none.
int send(int index, UINT message);
// Value is_saving_output returns from now on.
void set_saving(bool saving);
// Makes query_system_info fail (return 0, record untouched) from now on.
void set_system_info_fails(bool fails);
// A hole in the host's array: filter_at(index) answers null from now on, though the filter there
// still runs in passes (-1: no hole; start clears it).
void set_empty_slot(int index);
// Number of refresh_filter_window calls for filter i.
int refresh_count(int index);

// --- processing -------------------------------------------------------------------------------

// One processing pass: for every enabled filter in chain order, calls what its record's
// func_proc word holds at that moment (skipped when null). The results, in chain order, land in
// `results` when given (-1 for a filter not called).
int run_pass(std::vector<int>* results = nullptr);
// `n` passes one after another with no message delivered between them, as a host busy saving
// its output runs them: no timer of any window fires meanwhile. Logged as run_pass logs.
void run_passes_unpumped(int n);
// The processing record passed to every func_proc (its edit_handle is a fixed non-null value).
ProcRecord* proc_record();
// The host's own timing of filter i's func_proc call in the last pass that called it, in ticks of
// the real counter: two reads right around the call, hooks included (0 before any call).
int64_t call_ticks(int index);

// Runs passes over and over on `threads` threads of their own (1 to 4) until stop_pass_threads,
// while the calling thread goes on delivering messages, as a host with a processing thread
// does. While they run the log is off (leave it off), the counter must not be
// scripted, and the chain must keep its shape (no load, unload or remove; shutdown stops them first);
// set_enabled, set_track, send and run_pass are fine. A plug-in's text for a window of the
// calling thread waits until that thread pumps messages: send and set_* pump, or call
// pump_messages. Paced, the threads pause a millisecond every 16 passes, as a host that paces
// its frames does; unpaced (for plug-ins that send no window texts meanwhile) they run flat out.
// Returns false when threads already run or one could not be started.
bool start_pass_threads(int threads, bool paced = true);
// One pass on a worker thread, while this (the window) thread waits for it without pumping
// messages, as a host does whose window thread blocks on its processing thread. True when the
// pass ended within `timeout_ms`; false when it was still waiting then (on this thread's
// windows, say): then this thread pumps until it ends.
bool run_pass_on_worker(DWORD timeout_ms);
// Stops the threads after their current pass, pumping messages while it waits; returns the
// number of passes they ran.
long stop_pass_threads();

// --- scripted counter ---------------------------------------------------------------------------

// With scripting off (the default) intercepted counter reads go to the real counter. With it on,
// every QueryPerformanceCounter read returns the next queued value, or, when the queue is empty,
// `next` (which then advances by `step`).
void script_counter(bool on);
void counter_queue(int64_t value);
void counter_set(int64_t next, int64_t step = 0);
// Value and result QueryPerformanceFrequency reports while scripting is on.
void frequency_set(int64_t value, BOOL result = TRUE);
// Real performance counter, read by the host itself.
int64_t real_counter();
int64_t real_frequency();

// --- log ----------------------------------------------------------------------------------------

enum LogKind {
    LOG_COUNTER,     // an intercepted QueryPerformanceCounter; value = what it returned
    LOG_FREQUENCY,   // an intercepted QueryPerformanceFrequency; value = what it returned
    LOG_SERVICE,     // a host service; value = its slot
    LOG_PROC,        // the host called a func_proc word; value = its result
    LOG_MESSAGE_BOX, // an intercepted MessageBoxA
    LOG_MARK,        // mark() from a test filter; value = its tag
};
struct LogEntry {
    LogKind kind;
    int filter;      // index of the filter whose module made the call (-1: the host or unknown)
    int64_t value;
};
void log_clear();
// Logging is on by default; the benchmark turns it off.
void set_logging(bool on);
const std::vector<LogEntry>& log();
// Appends a LOG_MARK entry; for test filters that want to show when they ran.
void mark(int64_t tag);
// The log as text, one entry per line, for failure messages.
std::string log_text();

// --- captured window calls -----------------------------------------------------------------------

struct MessageBoxCall {
    HWND owner;
    std::string text;     // bytes as passed
    std::string caption;  // bytes as passed
    UINT style;
};
const std::vector<MessageBoxCall>& message_boxes();
void message_boxes_clear();

struct CreateWindowCall {
    DWORD ex_style;
    std::string class_name;
    bool null_text;
    DWORD style;
    int x, y, width, height;
    HWND parent;
    HMENU id;
    HINSTANCE instance;
    void* param;
    HWND result;
};
const std::vector<CreateWindowCall>& create_window_calls();
// The next `n` intercepted CreateWindowExA calls fail (return null without creating).
void fail_create_window(int n);

// --- hostile hosts and other parties (hostile.cpp, intercept.cpp) --------------------------------

// Duplicates filter i as the host's "duplicate filter" or an undo snapshot restored does: a new
// filter at the end of the chain whose record is a copy of i's record as it stands, func_proc
// included, with its own track values and a module reference of its own; no window, no startup
// and no message. Returns its index, or -1.
int duplicate(int index);
// A callback outside any module image, as a bridge that binds a context to a callback or another
// party's hook trampoline makes: a thunk in memory of its own that jumps to `target`. Lives until
// free_thunk releases its memory.
FuncProc make_thunk(FuncProc target);
void free_thunk(FuncProc thunk);
// The next intercepted MessageBoxA runs `action` before it returns, as the messages and the
// user's work a host goes on handling while a box without an owner is up.
void on_next_message_box(std::function<void()> action);

// --- watched writes (intercept.cpp) -------------------------------------------------------------

// Watches every write into [begin, begin + size), by any code of the process, as it happens: the
// writable pages that hold the range turn read-only, and each write into them goes through one
// instruction at a time. Right after an instruction's write into the range has landed, before
// the writer's next instruction, `landed` runs on the writing thread with the address written;
// the pages are writable meanwhile, so what it writes itself is not watched. Pages that were not
// writable stay as they were. One watch at a time, with one thread writing to its pages; false
// when a watch is on already or no page of the range is writable.
bool watch_writes(void* begin, size_t size, std::function<void(void* address)> landed);
// Ends the watch: the pages get their protection back.
void unwatch_writes();

// --- window texts --------------------------------------------------------------------------------

// Texts that intercepted modules set, from any thread, as bytes at the moment of the call:
// SetWindowTextA, and SendMessageA with WM_SETTEXT. Capturing is off until turned on.
struct TextCall {
    HWND window;
    std::string text;
};
void capture_texts(bool on);
// A copy of the captured calls in the order they were made.
std::vector<TextCall> captured_texts();
size_t captured_text_count();
void captured_texts_clear();

// Dispatches every message waiting for this thread's windows, so that they paint and update.
void pump_messages();
// Lays the filter windows out in the screen's work area, every one wholly inside it: rows of up
// to three from its top left (closer together, overlapping, where the area is small), filter
// `beside`'s window (-1: none), taller than a row (chainwatch's), at their right, and
// `below_height` pixels kept free under the rows, past a margin. Returns the room under the rows,
// left of the tall window (that high at least, where the area has room), for a window of the
// program's own.
RECT lay_out_windows(int beside, int below_height);
// The filter whose window is the tallest of those taller than a row (chainwatch's), for
// lay_out_windows when the chain is not known beforehand; -1 when no window is that tall.
int tall_window();
// True once the user has closed a filter window (it stays up until shutdown).
bool close_requested();

// Control identifiers of the host's own controls in a filter window (track t, check c); the
// plug-ins' own controls use others.
enum : int {
    CONTROL_ENABLE = 0x7000,       // the filter's on/off box
    CONTROL_TRACK = 0x7100,        // + t: track bar
    CONTROL_TRACK_NAME = 0x7200,   // + t: its name
    CONTROL_TRACK_VALUE = 0x7300,  // + t: its value
    CONTROL_CHECK = 0x7400,        // + c: check box
    CONTROL_END = 0x7500,
};
const int MAX_DRAWN_SETTINGS = 0x100;  // tracks (and checks) beyond these are not drawn

// Reads the seconds that follow the last `marker` in a window text and run up to a `tail` that
// ends it, as the plug-ins write them ("name：1.234568E-003(sec)", "name sec:1.23456E-003").
// False when the text holds no finite reading there; `number` gets the digits as written.
bool seconds_in_text(const std::string& text, const char* marker, const char* tail,
                     double* seconds, std::string* number = nullptr);

// Window text as bytes (GetWindowTextA).
std::string window_text(HWND window);
// The lines of a text of several lines, as an EDIT control holds it: CR LF ends each line but
// perhaps the last. None for an empty text.
std::vector<std::string> text_lines(const std::string& text);
// Title of filter i's window.
std::string title(int index);
// Text of the child of filter i's window with control identifier `id` ("" when none).
std::string child_text(int index, int id);
HWND child(int index, int id);

// --- command lines ------------------------------------------------------------------------------

// The program's arguments after its own name, as UTF-8, from the wide command line: a path that
// the ANSI code page cannot spell comes through whole, as it does not in main's argv.
std::vector<std::string> arguments();
std::wstring wide_from_utf8(const std::string& text);
std::wstring wide_from_ansi(const std::string& text);  // the ANSI code page's bytes
std::string utf8_from_wide(const std::wstring& text);

// Bytes as hex ("81 46 ..."), for failure messages about code-page-932 texts.
std::string hex(const std::string& bytes);
// Code page 932 bytes as UTF-8, for a terminal.
std::string utf8_from_cp932(const std::string& bytes);

}  // namespace refhost

namespace refhost {
// Rewrites `module`'s import address table entry for dll!function (dll name compared without
// letter case) to `replacement`; returns the previous entry, or null when the module does not
// import it. The refhost uses it for its interceptions; tests may too.
void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement);
}  // namespace refhost
