// The reference host's side of the filter interface: plug-in folder, loading, the host's
// records, services table, messages, filter windows, processing passes, and the interceptions
// (counter, message box, window creation) that let tests script and observe a plug-in.
#include "refhost/refhost.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <utility>

namespace refhost {
namespace {

// Plays the host for filter plug-ins: it loads them into an ordered chain, gives each a host-side
// copy of its record and calls them through that copy. start prepares the folder, window class and
// services table; load, load_chain or add_builtin then fill the chain, run_pass calls the enabled
// filters in order, and shutdown takes it all down. Plug-ins call back through g_services and the
// import hooks, which read the same chain and write to the same log. Filters are addressed by
// their index, which shifts when an earlier one leaves.
struct Filter {
    FilterRecord record;            // the host's record: what filter_at hands out
    FilterRecord* static_record;    // the plug-in's own
    HMODULE module;                 // null for a builtin
    std::vector<int32_t> track_values;
    std::string file_name;
    bool enabled;
    int startup_result;
    int refreshes;
};

const char kWindowClass[] = "RefHostFilterWindow";
const int kDefaultWidth = 320, kDefaultHeight = 120;

// Held by pointer, so that a record's address stays the same while the vector grows or closes a
// gap; plug-ins are handed those addresses.
std::vector<std::unique_ptr<Filter>> g_filters;
// Records of filters taken out of the chain stay allocated until shutdown, so that the host
// never hands out a departed filter's record address for a new filter within one session.
std::vector<std::unique_ptr<Filter>> g_departed;
// Empty outside a session, which is how shutdown knows there is no folder to delete.
std::string g_folder;
bool g_started;
bool g_saving;
bool g_system_info_fails;
ProcRecord g_proc;
HostServices g_services;

bool g_logging = true;
std::vector<LogEntry> g_log;

bool g_scripted;
// Used up before the series below starts. With 3 queued, next 50 and step 5, the calls read 3, 50,
// 55, 60.
std::deque<int64_t> g_counter_queue;
int64_t g_counter_next, g_counter_step;
int64_t g_frequency = 10000000;
BOOL g_frequency_result = TRUE;

std::vector<MessageBoxCall> g_message_boxes;
std::vector<CreateWindowCall> g_create_calls;
// Counts down with each CreateWindowExA call that is made to fail.
int g_create_failures;

typedef BOOL(WINAPI* QpcFn)(LARGE_INTEGER*);
typedef HWND(WINAPI* CreateWindowExAFn)(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND,
                                        HMENU, HINSTANCE, LPVOID);

// Matches by address: a copy of a record, or the plug-in's own static record, is not found and
// gives -1.
int index_of_record(const FilterRecord* record)
{
    for (size_t i = 0; i < g_filters.size(); ++i)
        if (&g_filters[i]->record == record) return (int)i;
    return -1;
}

// Index of the filter whose module holds `address` (-1: the host, a builtin or unknown).
int index_of_address(const void* address)
{
    // Finds the module around the address without adding a reference to it, so there is nothing to
    // free. It fails for memory outside any module, and the answer is then -1.
    HMODULE m = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &m))
        return -1;
    // A file loaded twice under one path yields the same module handle, and its calls are then
    // logged under the lower index.
    for (size_t i = 0; i < g_filters.size(); ++i)
        if (g_filters[i]->module == m) return (int)i;
    return -1;
}

// The calling filter for the log; not looked up while logging is off, so that a benchmark does
// not time the host's bookkeeping.
int caller_index(const void* address)
{
    return g_logging ? index_of_address(address) : -1;
}

void add_log(LogKind kind, int filter, int64_t value)
{
    if (g_logging) g_log.push_back(LogEntry{kind, filter, value});
}

// --- services -------------------------------------------------------------------------------------

int HOST_CDECL service_is_saving_output(void*)
{
    // The return address is read here and in each service or hook itself; one call deeper it would
    // name the host and not the plug-in.
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 5);
    return g_saving ? 1 : 0;
}

// Counts the request and redraws nothing; refresh_count reads the number back. The answer is 0 for
// a record that is not in the chain.
int HOST_CDECL service_refresh_filter_window(FilterRecord* record)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 21);
    int i = index_of_record(record);
    if (i < 0) return 0;
    g_filters[i]->refreshes++;
    return 1;
}

int HOST_CDECL service_is_filter_enabled(FilterRecord* record)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 25);
    int i = index_of_record(record);
    // A record that is not in the chain counts as not enabled.
    return i >= 0 && g_filters[i]->enabled ? 1 : 0;
}

int HOST_CDECL service_query_system_info(void*, SysInfoRecord* info)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 40);
    // The request is logged even when it is made to fail, and info is then left untouched.
    if (g_system_info_fails || !info) return 0;
    // The other members of info keep what the caller put there.
    info->filter_count = (int32_t)g_filters.size();
    return 1;
}

FilterRecord* HOST_CDECL service_filter_at(int index)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 41);
    // An index past the end gives null, so a plug-in can walk the chain until it meets null.
    if (index < 0 || index >= (int)g_filters.size()) return nullptr;
    return &g_filters[index]->record;
}

// Slots the interface leaves to the host answer 0 and show up in the log under their number.
template <int Slot>
int HOST_CDECL service_unassigned()
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), Slot);
    return 0;
}

template <int... Slots>
void fill_unassigned(void** table, std::integer_sequence<int, Slots...>)
{
    ((table[Slots] = (void*)&service_unassigned<Slots>), ...);
}

// Treats the services table as a plain array of HOST_SERVICE_SLOTS pointers.
void init_services()
{
    // Fills the whole table first; done after the assignments below, it would overwrite the real
    // services.
    fill_unassigned((void**)&g_services, std::make_integer_sequence<int, HOST_SERVICE_SLOTS>());
    g_services.is_saving_output = service_is_saving_output;
    g_services.refresh_filter_window = service_refresh_filter_window;
    g_services.is_filter_enabled = service_is_filter_enabled;
    g_services.query_system_info = service_query_system_info;
    g_services.filter_at = service_filter_at;
    // Wipes what earlier passes left in the record that run_pass hands to the filters.
    memset(&g_proc, 0, sizeof g_proc);
    g_proc.edit_handle = (void*)0x00ED1700;
}

// --- interceptions ---------------------------------------------------------------------------------

BOOL WINAPI hook_query_performance_counter(LARGE_INTEGER* out)
{
    int who = caller_index(__builtin_return_address(0));
    int64_t value;
    if (!g_scripted) {
        LARGE_INTEGER li;
        QueryPerformanceCounter(&li);
        value = li.QuadPart;
    } else if (!g_counter_queue.empty()) {
        value = g_counter_queue.front();
        g_counter_queue.pop_front();
    } else {
        value = g_counter_next;
        // The sum is made in unsigned arithmetic, where running past the top of int64_t wraps
        // instead of being undefined.
        g_counter_next = (int64_t)((uint64_t)g_counter_next + (uint64_t)g_counter_step);
    }
    add_log(LOG_COUNTER, who, value);
    if (out) out->QuadPart = value;
    return TRUE;
}

BOOL WINAPI hook_query_performance_frequency(LARGE_INTEGER* out)
{
    int who = caller_index(__builtin_return_address(0));
    BOOL result = TRUE;
    LARGE_INTEGER li;
    if (g_scripted) {
        li.QuadPart = g_frequency;
        // FALSE here does not hold back the value: the caller still receives g_frequency.
        result = g_frequency_result;
    } else {
        result = QueryPerformanceFrequency(&li);
    }
    add_log(LOG_FREQUENCY, who, li.QuadPart);
    if (out) *out = li;
    return result;
}

// Keeps the texts and returns at once, so a test never waits for someone to press a button. A null
// text or caption is stored as an empty string.
int WINAPI hook_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style)
{
    add_log(LOG_MESSAGE_BOX, caller_index(__builtin_return_address(0)), style);
    g_message_boxes.push_back(
        MessageBoxCall{owner, text ? text : "", caption ? caption : "", style});
    return IDOK;
}

HWND WINAPI hook_create_window(DWORD ex_style, LPCSTR class_name, LPCSTR text, DWORD style, int x,
                               int y, int width, int height, HWND parent, HMENU id,
                               HINSTANCE instance, LPVOID param)
{
    // When the high word is zero the class is an atom and not a pointer, and must not be read as a
    // string. Whether the text was null is kept as a flag, not the text itself.
    CreateWindowCall call{ex_style,
                          HIWORD(class_name) ? class_name : "#atom",
                          text == nullptr,
                          style,
                          x, y, width, height, parent, id, instance, param, nullptr};
    // fail_create_window(1) makes just the next call return null with this error; that call is
    // recorded like the others.
    if (g_create_failures > 0) {
        g_create_failures--;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        call.result = CreateWindowExA(ex_style, class_name, text, style, x, y, width, height,
                                      parent, id, instance, param);
    }
    g_create_calls.push_back(call);
    return call.result;
}

// Affects imports of this module alone; the host's own calls still reach Windows, which is what
// lets the hooks forward to the real functions. What the module does not import is skipped.
void intercept(HMODULE module)
{
    patch_import(module, "kernel32.dll", "QueryPerformanceCounter",
                 (void*)&hook_query_performance_counter);
    patch_import(module, "kernel32.dll", "QueryPerformanceFrequency",
                 (void*)&hook_query_performance_frequency);
    patch_import(module, "user32.dll", "MessageBoxA", (void*)&hook_message_box);
    patch_import(module, "user32.dll", "CreateWindowExA", (void*)&hook_create_window);
}

// --- windows ---------------------------------------------------------------------------------------

bool register_window_class()
{
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    // A second start in the same process finds the class still registered, and that counts as
    // success.
    return RegisterClassA(&wc) || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Filter windows stand side by side in rows of three, so that a screenshot shows them all.
HWND create_filter_window(const FilterRecord& record, int slot)
{
    int width = kDefaultWidth, height = kDefaultHeight;
    // With this flag the record's size is used as the client area, as the default size is; the
    // frame is added below.
    if (record.flags & FILTER_FLAG_WINDOW_SIZE) {
        width = record.window_width;
        height = record.window_height;
    }
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    RECT r = {0, 0, width, height};
    AdjustWindowRect(&r, style, FALSE);
    // Slot 4 is the second window of the second row: x = 8 + 1 * 344 = 352 and y = 8 + 1 * 150 =
    // 158.
    int x = 8 + (slot % 3) * 344, y = 8 + (slot / 3) * 150;
    // AdjustWindowRect moves left and top below zero, so the outer size is the difference and not
    // right and bottom alone.
    return CreateWindowExA(0, kWindowClass, record.display_name ? record.display_name : "", style,
                           x, y, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// --- loading ---------------------------------------------------------------------------------------

// Steps of a load up to the record: the module, its export, the host's copy of the record.
std::unique_ptr<Filter> open_filter(const char* file_name, const LoadOptions& options)
{
    std::string path = g_folder + "\\" + file_name;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) return nullptr;
    // Patched before GetFilterTable is called, so that calls made from there on are already seen.
    // Code that ran while the module was loading came earlier.
    if (options.intercept) intercept(module);
    GetFilterTableFn get = (GetFilterTableFn)(void*)GetProcAddress(module, "GetFilterTable");
    FilterRecord* table = get ? get() : nullptr;
    if (!table) {
        FreeLibrary(module);
        return nullptr;
    }
    std::unique_ptr<Filter> f(new Filter());
    f->static_record = table;
    f->module = module;
    f->file_name = file_name;
    return f;
}

// Builds the host's record from the plug-in's static one, which is only read. The copy has to come
// first, since it overwrites the whole record, host words included.
void fill_host_words(Filter& f)
{
    f.record = *f.static_record;
    int tracks = f.record.track_count > 0 ? f.record.track_count : 0;
    // With two tracks and the defaults 10 and 20 the values become 10, 20, 0. A negative track
    // count is taken as none.
    f.track_values.assign(tracks + 1, 0);  // never empty, so the pointer is never null
    for (int t = 0; t < tracks; ++t)
        f.track_values[t] = f.record.track_defaults ? f.record.track_defaults[t] : 0;
    // Points into the vector, so the vector must not be resized afterwards. set_track writes to
    // the same storage, and the plug-in sees the new value without a copy.
    f.record.track_values = f.track_values.data();
    f.record.services = &g_services;
    f.record.module_instance = f.module ? (HINSTANCE)f.module : GetModuleHandleA(nullptr);
    f.record.filter_window = nullptr;
    f.enabled = true;
    // Stands for filters without a func_startup; start_filter overwrites it for the others.
    f.startup_result = 1;
}

void start_filter(int index, const LoadOptions& options)
{
    Filter& f = *g_filters[index];
    // The window comes before func_startup, which can then find it in the record. Without
    // options.window the word stays null.
    if (options.window) f.record.filter_window = create_filter_window(f.record, index);
    if (f.record.func_startup) f.startup_result = f.record.func_startup(&f.record);
}

// Kept apart from start_filter so that load_chain can start all its filters before the first of
// them hears that its window is ready.
void announce_window(int index, const LoadOptions& options)
{
    if (options.window) send(index, HOSTMSG_WINDOW_READY);
    pump_messages();
}

int add_started(std::unique_ptr<Filter> f, const LoadOptions& options)
{
    fill_host_words(*f);
    // The filter joins the chain before its startup runs, because the services it may call from
    // there look it up by record or module.
    g_filters.push_back(std::move(f));
    int index = (int)g_filters.size() - 1;
    start_filter(index, options);
    announce_window(index, options);
    return index;
}

// Deletes the files directly inside the folder. Subfolders are not entered, and RemoveDirectoryA
// leaves a folder that is not empty.
void delete_folder(const std::string& folder)
{
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((folder + "\\" + fd.cFileName).c_str());
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryA(folder.c_str());
}

void drop_filter(int index, bool free_module)
{
    // The module goes while its record is still in the chain, so that whatever it does on its
    // way out (services included, which scan the chain) still finds every filter at its index.
    if (free_module && g_filters[index]->module) FreeLibrary(g_filters[index]->module);
    std::unique_ptr<Filter> f = std::move(g_filters[index]);
    // Filters behind this one move down by one index.
    g_filters.erase(g_filters.begin() + index);
    if (f->record.filter_window) DestroyWindow(f->record.filter_window);
    // The record and its track values live on here, so a pointer another plug-in kept still points
    // at valid memory until shutdown.
    g_departed.push_back(std::move(f));
    pump_messages();
}

}  // namespace

// --- lifetime --------------------------------------------------------------------------------------

bool start(const char* plugin_folder)
{
    // Starting again ends the running session first, with its chain and folder.
    if (g_started) shutdown();
    if (!register_window_class()) return false;
    // Must precede any load, since fill_host_words hands out the address of this table. The
    // logging switch is not among the things reset here.
    init_services();
    g_saving = false;
    g_system_info_fails = false;
    g_scripted = false;
    g_counter_queue.clear();
    g_counter_next = 0;
    g_counter_step = 0;
    g_frequency = 10000000;
    g_frequency_result = TRUE;
    g_create_failures = 0;
    g_log.clear();
    g_message_boxes.clear();
    g_create_calls.clear();
    if (plugin_folder) {
        g_folder = plugin_folder;
    } else {
        static int serial;
        char temp[MAX_PATH];
        DWORD n = GetTempPathA(sizeof temp, temp);
        if (n == 0 || n >= sizeof temp) return false;
        char name[64];
        // The process id keeps concurrent programs apart and the serial keeps sessions of one
        // process apart: process 1234 gets refhost-1234-1, then refhost-1234-2. GetTempPathA ends
        // its path with a backslash, so the name is simply appended.
        snprintf(name, sizeof name, "refhost-%lu-%d", (unsigned long)GetCurrentProcessId(), ++serial);
        g_folder = std::string(temp) + name;
    }
    if (!CreateDirectoryA(g_folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    g_started = true;
    return true;
}

// Unloads from the last filter to the first, so the ones that remain keep their index. The folder
// goes after that, because Windows does not delete the file of a loaded module. Without a session
// there is nothing to do, and the call does no harm.
void shutdown()
{
    while (!g_filters.empty()) drop_filter((int)g_filters.size() - 1, true);
    g_departed.clear();
    if (!g_folder.empty()) delete_folder(g_folder);
    g_folder.clear();
    g_started = false;
}

const std::string& plugin_folder() { return g_folder; }

// Needs a started session for the folder, and replaces a file of the same name. Copies under
// different names load as separate modules, each with its own static data.
bool install(const char* source_path, const char* file_name)
{
    std::string dest = g_folder + "\\" + file_name;
    return CopyFileA(source_path, dest.c_str(), FALSE) != 0;
}

// A program at work\bin\test.exe gives work\auf. If the path cannot be read or has too few parts,
// the relative folder auf is used.
std::string built_auf_dir()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return "auf";
    std::string dir(path, n);
    for (int up = 0; up < 2; ++up) {  // drop the program's name, then its bin folder
        size_t cut = dir.find_last_of("\\/");
        if (cut == std::string::npos) return "auf";
        dir.resize(cut);
    }
    return dir + "\\auf";
}

std::string built_auf(const char* name) { return built_auf_dir() + "\\" + name; }

bool install_built(const char* built_name, const char* file_name)
{
    return install(built_auf(built_name).c_str(), file_name);
}

// Loads and starts one filter at the end of the chain and returns its index, or -1 when the file
// cannot be loaded or offers no filter table.
int load(const char* file_name, const LoadOptions& options)
{
    std::unique_ptr<Filter> f = open_filter(file_name, options);
    if (!f) return -1;
    return add_started(std::move(f), options);
}

// Adds a filter that lives in the host program. Its null module means that nothing is patched or
// freed for it and that its calls are logged as filter -1.
int add_builtin(FilterRecord* static_record, const LoadOptions& options)
{
    std::unique_ptr<Filter> f(new Filter());
    f->static_record = static_record;
    f->module = nullptr;
    f->file_name = "(builtin)";
    return add_started(std::move(f), options);
}

// Unlike repeated calls of load, this puts all the filters into the chain before the first
// func_startup runs, so each startup can see the whole chain. With two filters present and three
// names it returns 2, and the new ones stand at 2, 3 and 4.
int load_chain(const std::vector<std::string>& file_names, const LoadOptions& options)
{
    std::vector<std::unique_ptr<Filter>> opened;
    for (const std::string& name : file_names) {
        std::unique_ptr<Filter> f = open_filter(name.c_str(), options);
        if (!f) {
            // Nothing has been added to the chain or started yet, so giving the modules back is
            // enough to undo the load.
            for (auto& o : opened) FreeLibrary(o->module);
            return -1;
        }
        opened.push_back(std::move(f));
    }
    int first = (int)g_filters.size();
    for (auto& f : opened) {
        fill_host_words(*f);
        g_filters.push_back(std::move(f));
    }
    for (int i = first; i < (int)g_filters.size(); ++i) start_filter(i, options);
    for (int i = first; i < (int)g_filters.size(); ++i) announce_window(i, options);
    return first;
}

int count() { return (int)g_filters.size(); }

FilterRecord* record(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return nullptr;
    return &g_filters[index]->record;
}

HMODULE module(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return nullptr;
    return g_filters[index]->module;
}

int startup_result(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return 0;
    return g_filters[index]->startup_result;
}

// Takes the filter out of the chain but leaves its module loaded, so its code and static data stay
// in place; unload frees the module as well.
bool remove(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return false;
    drop_filter(index, false);
    return true;
}

bool unload(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return false;
    drop_filter(index, true);
    return true;
}

// --- host state ------------------------------------------------------------------------------------

void set_enabled(int index, bool on, bool notify)
{
    if (index < 0 || index >= (int)g_filters.size()) return;
    // Changed before the message is sent, so that a filter asking is_filter_enabled from its
    // handler gets the new state.
    g_filters[index]->enabled = on;
    if (notify) send(index, HOSTMSG_ENABLE_CHANGED);
}

bool enabled(int index)
{
    return index >= 0 && index < (int)g_filters.size() && g_filters[index]->enabled;
}

void set_track(int index, int track, int32_t value, bool notify)
{
    if (index < 0 || index >= (int)g_filters.size()) return;
    Filter& f = *g_filters[index];
    if (track < 0 || track >= (int)f.track_values.size()) return;
    // Stored before the message for the same reason; the value is not checked against any range.
    f.track_values[track] = value;
    if (notify) send(index, HOSTMSG_SETTING_CHANGED);
}

// Calls func_message directly with both parameters 0. The result is -1 for a bad index or a filter
// without func_message, which cannot be told from a handler that returns -1.
int send(int index, UINT message)
{
    if (index < 0 || index >= (int)g_filters.size()) return -1;
    FilterRecord& r = g_filters[index]->record;
    if (!r.func_message) return -1;
    int result = r.func_message(r.filter_window, message, 0, 0, nullptr, &r);
    // Handles what the filter posted to its windows before the caller goes on to look at them.
    pump_messages();
    return result;
}

void set_saving(bool saving) { g_saving = saving; }
void set_system_info_fails(bool fails) { g_system_info_fails = fails; }

int refresh_count(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return 0;
    return g_filters[index]->refreshes;
}

// --- processing ------------------------------------------------------------------------------------

int run_pass(std::vector<int>* results)
{
    // Skipped filters keep -1. With the middle one of three disabled, results holds the first
    // result, -1 and the third, and the function returns 2.
    if (results) results->assign(g_filters.size(), -1);
    int called = 0;
    for (size_t i = 0; i < g_filters.size(); ++i) {
        if (!g_filters[i]->enabled) continue;
        FilterRecord& r = g_filters[i]->record;
        FuncProc proc = r.func_proc;  // whatever the word holds now, a hook included
        if (!proc) continue;
        // The filters of a pass share one ProcRecord, so what one of them changes in it is there
        // for the next.
        int result = proc(&r, &g_proc);
        // Logged after the call returns, so whatever the filter triggered while it ran stands
        // before this entry.
        add_log(LOG_PROC, (int)i, result);
        if (results) (*results)[i] = result;
        called++;
    }
    pump_messages();
    return called;
}

ProcRecord* proc_record() { return &g_proc; }

// --- scripted counter ------------------------------------------------------------------------------

void script_counter(bool on) { g_scripted = on; }
void counter_queue(int64_t value) { g_counter_queue.push_back(value); }

void counter_set(int64_t next, int64_t step)
{
    g_counter_next = next;
    g_counter_step = step;
}

void frequency_set(int64_t value, BOOL result)
{
    g_frequency = value;
    g_frequency_result = result;
}

// Uses the host's own import, so a scripted counter does not affect it and nothing is logged.
int64_t real_counter()
{
    LARGE_INTEGER li;
    QueryPerformanceCounter(&li);
    return li.QuadPart;
}

int64_t real_frequency()
{
    LARGE_INTEGER li;
    QueryPerformanceFrequency(&li);
    return li.QuadPart;
}

// --- log -------------------------------------------------------------------------------------------

void log_clear() { g_log.clear(); }
void set_logging(bool on) { g_logging = on; }
// Refers to the live log: later calls add to it and log_clear empties it, so copy it to keep a
// state.
const std::vector<LogEntry>& log() { return g_log; }
void mark(int64_t tag) { add_log(LOG_MARK, -1, tag); }

std::string log_text()
{
    // The position of each word is the value of its LogKind; a new kind needs its word at the
    // matching place.
    static const char* const kinds[] = {"counter", "frequency", "service", "proc", "message-box",
                                        "mark"};
    std::string text;
    char line[96];
    for (const LogEntry& e : g_log) {
        snprintf(line, sizeof line, "%s filter=%d value=%lld\n", kinds[e.kind], e.filter,
                 (long long)e.value);
        text += line;
    }
    return text;
}

const std::vector<MessageBoxCall>& message_boxes() { return g_message_boxes; }
void message_boxes_clear() { g_message_boxes.clear(); }
const std::vector<CreateWindowCall>& create_window_calls() { return g_create_calls; }
void fail_create_window(int n) { g_create_failures = n; }

// --- window texts ----------------------------------------------------------------------------------

void pump_messages()
{
    MSG msg;
    // Empties the thread's queue without waiting; a null window means messages for any window of
    // this thread.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool seconds_in_text(const std::string& text, const char* marker, const char* tail, double* seconds,
                     std::string* number)
{
    // Takes the last occurrence of the marker. With the text "a 1 s, a 0.25 s", marker "a " and
    // tail " s", seconds becomes 0.25 and number "0.25".
    size_t at = text.rfind(marker);
    if (at == std::string::npos) return false;
    const char* start = text.c_str() + at + strlen(marker);
    // strtod would also skip blanks or accept a plus sign, inf or nan; the number must follow the
    // marker directly.
    if (!(isdigit((unsigned char)*start) || *start == '-')) return false;
    char* end;
    double value = strtod(start, &end);
    // The tail has to be all that follows the number. On any failure seconds and number are left
    // as they were.
    if (end == start || strcmp(end, tail) != 0 || !isfinite(value)) return false;
    *seconds = value;
    if (number) number->assign(start, (size_t)(end - start));
    return true;
}

std::string window_text(HWND window)
{
    if (!window) return std::string();
    int n = GetWindowTextLengthA(window);
    // One character more than the length, for the terminating zero that GetWindowTextA writes; the
    // resize below removes it again.
    std::string text(n + 1, '\0');
    int got = GetWindowTextA(window, &text[0], n + 1);
    text.resize(got > 0 ? got : 0);
    return text;
}

// Gives an empty string for a bad index as well as for a filter without a window.
std::string title(int index)
{
    FilterRecord* r = record(index);
    return r ? window_text(r->filter_window) : std::string();
}

HWND child(int index, int id)
{
    FilterRecord* r = record(index);
    return r && r->filter_window ? GetDlgItem(r->filter_window, id) : nullptr;
}

std::string child_text(int index, int id) { return window_text(child(index, id)); }

std::string hex(const std::string& bytes)
{
    std::string out;
    // Just large enough for a space, two digits and the terminating zero. The bytes 0x41 and 0x0A
    // come out as "41 0A".
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

// --- import patching -------------------------------------------------------------------------------

void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement)
{
    // Walks the import descriptors of the loaded image, whose offsets all count from the module's
    // base, and replaces the first slot that matches. Null means that nothing was changed;
    // otherwise the result is the slot's former pointer.
    if (!module) return nullptr;
    BYTE* base = (BYTE*)module;
    IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return nullptr;
    // Only looks the library up and does not load it; real stays null if it is not in the process.
    HMODULE target = GetModuleHandleA(dll);
    void* real = target ? (void*)GetProcAddress(target, function) : nullptr;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
         d->Name; ++d) {
        // Library names in an import table vary in case, so case is ignored here, while function
        // names must match exactly.
        if (lstrcmpiA((const char*)(base + d->Name), dll) != 0) continue;
        IMAGE_THUNK_DATA* iat = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        IMAGE_THUNK_DATA* names =
            d->OriginalFirstThunk ? (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk) : nullptr;
        for (size_t i = 0; iat[i].u1.Function; ++i) {
            bool match;
            if (names) {
                if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
                IMAGE_IMPORT_BY_NAME* by = (IMAGE_IMPORT_BY_NAME*)(base + names[i].u1.AddressOfData);
                match = strcmp((const char*)by->Name, function) == 0;
            } else {
                // Without a name table the loader's address is all there is to compare, and a slot
                // that was already replaced no longer matches.
                match = real && (void*)iat[i].u1.Function == real;
            }
            if (!match) continue;
            void** slot = (void**)&iat[i].u1.Function;
            DWORD old;
            // Import slots may be read-only once the module is loaded, so the page is made
            // writable just for the exchange.
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return nullptr;
            void* previous = *slot;
            *slot = replacement;
            // The final argument is there because VirtualProtect fails without a place to store
            // the previous protection.
            VirtualProtect(slot, sizeof *slot, old, &old);
            return previous;
        }
    }
    return nullptr;
}

}  // namespace refhost
