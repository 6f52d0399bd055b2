// The chain: the plug-in folder, loading and unloading, the host's records, the services table,
// the host messages and the processing passes.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "refhost/internal.h"

namespace refhost {
namespace detail {

// The chain in processing order; the index that the host's functions take is a place in this
// vector. Filters are held by pointer, so a Filter keeps its address when the vector grows or is
// reordered, which a record pointer into own_record relies on.
std::vector<std::unique_ptr<Filter>> g_filters;
// With HostOptions::reuse_records, place i holds the record of the filter at index i, so a
// record's address belongs to the place and not to the filter.
FilterRecord g_record_array[MAX_FILTERS];

namespace {

// Pages of records with HostOptions::record_pages: kept until shutdown, as departed records are.
std::vector<void*> g_record_pages;

}  // namespace

// Chooses where a new filter's record lives: its place in the shared array, a page of its own, or
// the Filter itself. position counts only for the array and must be below MAX_FILTERS; add_started
// and load_chain check that first.
FilterRecord* place_record(Filter& f, size_t position)
{
    if (host_options().reuse_records) return &g_record_array[position];
    // free_departed_records needs pages too, since only a whole page can be decommitted later by
    // free_record. If the allocation fails, the record inside the Filter serves instead.
    if (host_options().record_pages || host_options().free_departed_records) {
        static_assert(sizeof(FilterRecord) <= 4096, "a record fits a page");
        void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (page) {
            g_record_pages.push_back(page);
            return (FilterRecord*)page;
        }
    }
    return &f.own_record;
}

}  // namespace detail

using namespace detail;

namespace {

// Records of filters taken out of the chain stay allocated until shutdown, so that the host
// never hands out a departed filter's record address for a new filter within one session.
std::vector<std::unique_ptr<Filter>> g_departed;
// Where install copies to and load reads from. shutdown deletes the files in it and then the
// folder, one named by the caller included.
std::string g_folder;
HostOptions g_options;
bool g_started;
bool g_saving;
bool g_system_info_fails;
// The index for which record and service_filter_at answer null, or -1 for none. The filter there
// stays in the chain and is still called by the passes.
int g_empty_slot = -1;
int g_undo_index = -1;  // where the latest remove took a filter out; -1: nothing to undo
ProcRecord g_proc;
HostServices g_services;

// Finds a filter by its record's address, not its contents, so a copy of a record, such as the one
// call_proc makes with pass_record_copy, gives -1.
int index_of_record(const FilterRecord* record)
{
    for (size_t i = 0; i < g_filters.size(); ++i)
        if (g_filters[i]->record == record) return (int)i;
    return -1;
}

// --- services -------------------------------------------------------------------------------------

int HOST_CDECL service_is_saving_output(void*)
{
    // The return address has to be read in the service itself, where it points into the code that
    // called the service; read in a shared helper, it would point back into the service.
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 5);
    return g_saving ? 1 : 0;
}

int HOST_CDECL service_refresh_filter_window(FilterRecord* record)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 21);
    int i = index_of_record(record);
    // An address that is no current record, null included, is answered with 0 and counts no
    // refresh.
    if (i < 0) return 0;
    g_filters[i]->refreshes++;
    show_settings(*g_filters[i]);
    return 1;
}

int HOST_CDECL service_is_filter_enabled(FilterRecord* record)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 25);
    int i = index_of_record(record);
    // The conditional covers the whole && expression, so an unknown record answers 0 just as a
    // disabled filter does.
    return i >= 0 && g_filters[i]->enabled ? 1 : 0;
}

int HOST_CDECL service_query_system_info(void*, SysInfoRecord* info)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 40);
    if (g_system_info_fails || !info) return 0;
    // Only filter_count is written; the caller's other fields keep what they held.
    info->filter_count = (int32_t)g_filters.size();
    return 1;
}

FilterRecord* HOST_CDECL service_filter_at(int index)
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), 41);
    // With three filters, indices 0 to 2 give a record, and -1 or 3 gives null. A filter that
    // walks the chain can therefore meet a null below the count when an empty slot is set.
    if (index < 0 || index >= (int)g_filters.size() || index == g_empty_slot) return nullptr;
    return g_filters[index]->record;
}

// Slots the interface leaves to the host answer 0 and show up in the log under their number.
template <int Slot>
int HOST_CDECL service_unassigned()
{
    add_log(LOG_SERVICE, caller_index(__builtin_return_address(0)), Slot);
    return 0;
}

// Treats the services table as an array of pointers and gives each slot its own instance of
// service_unassigned, so that the log can tell which slot was called.
template <int... Slots>
void fill_unassigned(void** table, std::integer_sequence<int, Slots...>)
{
    ((table[Slots] = (void*)&service_unassigned<Slots>), ...);
}

void init_services()
{
    // This goes first because it writes all the slots; the named services below then replace their
    // own. In the other order they would be overwritten.
    fill_unassigned((void**)&g_services, std::make_integer_sequence<int, HOST_SERVICE_SLOTS>());
    g_services.is_saving_output = service_is_saving_output;
    g_services.refresh_filter_window = service_refresh_filter_window;
    g_services.is_filter_enabled = service_is_filter_enabled;
    g_services.query_system_info = service_query_system_info;
    g_services.filter_at = service_filter_at;
    memset(&g_proc, 0, sizeof g_proc);
    g_proc.edit_handle = (void*)0x00ED1700;
}

// --- loading ---------------------------------------------------------------------------------------

// Steps of a load up to the record: the module, its export, the host's copy of the record.
std::unique_ptr<Filter> open_module(HMODULE module, const char* file_name,
                                    const LoadOptions& options)
{
    // Callers pass the result of LoadLibrary unchecked, so a failed load ends here.
    if (!module) return nullptr;
    // Done before GetFilterTable is looked up and called, so the module's interceptions are
    // requested before the host first calls its export.
    if (options.intercept) intercept(module);
    GetFilterTableFn get = (GetFilterTableFn)(void*)GetProcAddress(module, "GetFilterTable");
    FilterRecord* table = get ? get() : nullptr;
    if (!table) {
        // Gives back the reference the caller's LoadLibrary took, since no Filter exists yet to
        // hold it.
        FreeLibrary(module);
        return nullptr;
    }
    std::unique_ptr<Filter> f(new Filter());
    // A provisional place, so that record is not null; fill_host_words chooses the final one.
    f->record = &f->own_record;
    f->static_record = table;
    f->module = module;
    f->file_name = file_name;
    return f;
}

std::unique_ptr<Filter> open_filter(const char* file_name, const LoadOptions& options)
{
    std::string path = g_folder + "\\" + file_name;
    return open_module(LoadLibraryA(path.c_str()), file_name, options);
}

// Gives the filter its record, at the end of the chain, and fills the host's words.
void fill_host_words(Filter& f)
{
    // The size before the push is the index the filter is about to get, so the caller must append
    // the filter right after this call and before filling another.
    f.record = place_record(f, g_filters.size());
    FilterRecord& r = *f.record;
    // The whole static record is copied first and the host's words are set over it; the module's
    // own table is not written to.
    r = *f.static_record;
    // A negative count is taken as 0. A count of 3 gives four values, the last of them 0; a count
    // of 0 or -1 gives a single 0.
    int tracks = r.track_count > 0 ? r.track_count : 0;
    f.track_values.assign(tracks + 1, 0);  // never empty, so the pointer is never null
    for (int t = 0; t < tracks; ++t)
        f.track_values[t] = r.track_defaults ? r.track_defaults[t] : 0;
    // The record points into the vector's storage, so the vector must not be resized after this
    // without setting the pointer again.
    r.track_values = f.track_values.data();
    f.check_values.assign(r.check_count > 0 ? r.check_count : 0, 0);
    for (size_t c = 0; c < f.check_values.size(); ++c)
        f.check_values[c] = r.check_defaults ? r.check_defaults[c] : 0;
    r.services = &g_services;
    // A built-in filter has no module of its own and gets the running program's instance.
    r.module_instance = f.module ? (HINSTANCE)f.module : GetModuleHandleA(nullptr);
    r.filter_window = nullptr;
    f.enabled = true;
    // Stands as the result for a filter without func_startup; start_filter overwrites it
    // otherwise.
    f.startup_result = 1;
}

// The filter must already be in the chain at this index. The window is made before func_startup
// runs, so that the startup code finds filter_window set.
void start_filter(int index, const LoadOptions& options)
{
    Filter& f = *g_filters[index];
    FilterRecord& r = *f.record;
    if (options.window) r.filter_window = create_filter_window(f, index);
    if (r.func_startup) f.startup_result = r.func_startup(&r);
}

void announce_window(int index, const LoadOptions& options)
{
    if (options.window) send(index, HOSTMSG_WINDOW_READY);
    pump_messages();
}

int add_started(std::unique_ptr<Filter> f, const LoadOptions& options)
{
    // Checked before the record is placed, since index MAX_FILTERS would lie beyond the array. The
    // module is released here because the filter never enters the chain.
    if (g_options.reuse_records && g_filters.size() >= MAX_FILTERS) {
        if (f->module) FreeLibrary(f->module);
        return -1;
    }
    fill_host_words(*f);
    g_filters.push_back(std::move(f));
    int index = (int)g_filters.size() - 1;
    start_filter(index, options);
    announce_window(index, options);
    return index;
}

// Deletes only the files directly in the folder. RemoveDirectoryA refuses a folder that is not
// empty, so one with a subfolder stays.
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

// Makes a record's memory unreadable: its page decommitted, or, for a record that is not on a
// page of its own, its words set to an address that cannot be read.
void free_record(FilterRecord* record)
{
    for (void* page : g_record_pages) {
        if (page == (void*)record) {
            // Decommitting keeps the address range reserved, so no later allocation can land there
            // before shutdown releases it, and a stale pointer faults instead of reading another
            // object.
            VirtualFree(page, 4096, MEM_DECOMMIT);
            return;
        }
    }
    memset(record, 0xDD, sizeof *record);
}

// Common path of remove, unload and shutdown. The index must be valid. The Filter object moves to
// g_departed rather than being destroyed, whether or not its module is freed.
void drop_filter(int index, bool free_module)
{
    // The module goes while its record is still in the chain, so that whatever it does on its
    // way out (services included, which scan the chain) still finds every filter at its index.
    if (free_module && g_filters[index]->module) FreeLibrary(g_filters[index]->module);
    std::unique_ptr<Filter> f = std::move(g_filters[index]);
    g_filters.erase(g_filters.begin() + index);
    // Read now, because the steps for reuse_records below overwrite or clear the words of this
    // record.
    HWND window = f->record->filter_window;
    if (g_options.reuse_records) {
        // The later records move down one place; the last place is left empty.
        for (size_t i = index; i < g_filters.size(); ++i) {
            // With four filters and index 1 dropped, three remain: places 1 and 2 take the words
            // of 2 and 3, and place 3 is cleared. i + 1 stays within the array because the chain
            // held one filter more before the erase.
            g_record_array[i] = g_record_array[i + 1];
            g_filters[i]->record = &g_record_array[i];
        }
        memset(&g_record_array[g_filters.size()], 0, sizeof(FilterRecord));
        // Its old place now belongs to another filter or is empty, so the departed filter must
        // stop pointing into the array.
        f->own_record = {};
        f->record = &f->own_record;
    }
    if (window) DestroyWindow(window);
    // Comes after DestroyWindow, which calls the window procedure before it returns, so the record
    // is still readable during those messages.
    if (g_options.free_departed_records && !g_options.reuse_records) free_record(f->record);
    g_departed.push_back(std::move(f));
    // Undo is offered only while the module is still loaded and the record's words survive. With
    // reuse_records they were just cleared, and after FreeLibrary the function pointers would lead
    // to unloaded code.
    g_undo_index = free_module || g_options.reuse_records ? -1 : index;
    pump_messages();
}

}  // namespace

// --- lifetime --------------------------------------------------------------------------------------

bool start(const char* plugin_folder) { return start(HostOptions(), plugin_folder); }

// Starting while already started shuts the earlier session down first, so its chain and folder are
// gone before the new options take effect.
bool start(const HostOptions& options, const char* plugin_folder)
{
    if (g_started) shutdown();
    g_options = options;
    if (!options.execution_protection && !turn_execution_protection_off()) return false;
    memset(g_record_array, 0, sizeof g_record_array);
    if (!register_window_class()) return false;
    init_services();
    g_saving = false;
    g_system_info_fails = false;
    g_empty_slot = -1;
    g_undo_index = -1;
    reset_interceptions();
    if (plugin_folder) {
        g_folder = plugin_folder;
    } else {
        static int serial;
        char temp[MAX_PATH];
        DWORD n = GetTempPathA(sizeof temp, temp);
        // GetTempPathA returns the needed length when the buffer is too small, so a result at or
        // above the size means that temp holds no usable path.
        if (n == 0 || n >= sizeof temp) return false;
        char name[64];
        // The process id separates programs running at once, and the serial separates starts
        // within one program: process 1234 gets refhost-1234-1, then refhost-1234-2. No separator
        // is added, as the temp path ends in a backslash.
        snprintf(name, sizeof name, "refhost-%lu-%d", (unsigned long)GetCurrentProcessId(), ++serial);
        g_folder = std::string(temp) + name;
    }
    // A folder that already exists is accepted, with whatever files it holds.
    if (!CreateDirectoryA(g_folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    g_started = true;
    return true;
}

// Filters are dropped from the end, so those still waiting keep their indices. Pages are released
// last, after the filters whose records lie on them have gone.
void shutdown()
{
    // Pass threads walk g_filters without a lock, so they must have ended before the chain is
    // taken apart.
    stop_pass_threads();
    while (!g_filters.empty()) drop_filter((int)g_filters.size() - 1, true);
    g_departed.clear();
    // MEM_RELEASE requires size 0 and frees the whole reservation, including pages that
    // free_record has already decommitted.
    for (void* page : g_record_pages) VirtualFree(page, 0, MEM_RELEASE);
    g_record_pages.clear();
    if (!g_folder.empty()) delete_folder(g_folder);
    g_folder.clear();
    g_started = false;
}

const std::string& plugin_folder() { return g_folder; }
const HostOptions& host_options() { return g_options; }

bool install(const char* source_path, const char* file_name)
{
    std::string dest = g_folder + "\\" + file_name;
    // FALSE lets the copy replace a file of the same name.
    return CopyFileA(source_path, dest.c_str(), FALSE) != 0;
}

bool install(const std::wstring& source_path, const char* file_name)
{
    // The plug-in folder and the names in it are the ANSI code page's, as the host loads them.
    std::wstring dest = wide_from_ansi(g_folder + "\\" + file_name);
    return CopyFileW(source_path.c_str(), dest.c_str(), FALSE) != 0;
}

namespace {

// A folder beside the running program's bin folder.
std::string build_dir(const char* folder)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path cut short is reported as the full buffer size. Then, as when there are too few
    // separators, the bare folder name is returned and resolves against the current directory.
    if (n == 0 || n >= sizeof path) return folder;
    std::string dir(path, n);
    // For C:\work\bin\test.exe, the first turn leaves C:\work\bin and the second C:\work, so
    // folder auf gives C:\work\auf.
    for (int up = 0; up < 2; ++up) {  // drop the program's name, then its bin folder
        size_t cut = dir.find_last_of("\\/");
        if (cut == std::string::npos) return folder;
        dir.resize(cut);
    }
    return dir + "\\" + folder;
}

}  // namespace

std::string built_auf_dir() { return build_dir("auf"); }
std::string built_sample_dir() { return build_dir("samples"); }

// Looks in the auf folder first and then falls back to samples without a check, so a name found in
// neither yields a samples path and the copy that follows fails.
std::string built_auf(const char* name)
{
    std::string plugin = built_auf_dir() + "\\" + name;
    if (GetFileAttributesA(plugin.c_str()) != INVALID_FILE_ATTRIBUTES) return plugin;
    return built_sample_dir() + "\\" + name;
}

bool install_built(const char* built_name, const char* file_name)
{
    return install(built_auf(built_name).c_str(), file_name);
}

// Returns the new filter's index, or -1 when the module cannot be loaded, offers no table, or the
// record array is full.
int load(const char* file_name, const LoadOptions& options)
{
    std::unique_ptr<Filter> f = open_filter(file_name, options);
    if (!f) return -1;
    return add_started(std::move(f), options);
}

bool install_built_wide(const char* built_name, const wchar_t* file_name)
{
    std::wstring dest = wide_from_ansi(g_folder) + L"\\" + file_name;
    return CopyFileW(wide_from_ansi(built_auf(built_name)).c_str(), dest.c_str(), FALSE) != 0;
}

int load_wide(const wchar_t* file_name, const LoadOptions& options)
{
    std::wstring path = wide_from_ansi(g_folder) + L"\\" + file_name;
    char ansi[MAX_PATH];
    // The ANSI form serves only as the filter's recorded name; the module is loaded by its wide
    // path. Characters outside the code page are replaced, and a failed conversion leaves an empty
    // name.
    int n = WideCharToMultiByte(CP_ACP, 0, file_name, -1, ansi, sizeof ansi, nullptr, nullptr);
    if (n <= 0) ansi[0] = 0;
    std::unique_ptr<Filter> f = open_module(LoadLibraryW(path.c_str()), ansi, options);
    if (!f) return -1;
    return add_started(std::move(f), options);
}

int add_builtin(FilterRecord* static_record, const LoadOptions& options)
{
    std::unique_ptr<Filter> f(new Filter());
    f->record = &f->own_record;
    f->static_record = static_record;
    // The null module makes later steps skip FreeLibrary and use the program's instance.
    f->module = nullptr;
    f->file_name = "(builtin)";
    return add_started(std::move(f), options);
}

// Adds all the files or none. Every module is opened before a record is made, every record is in
// the chain before the first func_startup, and every startup has run before the first window is
// announced. Returns the first new index; an empty list returns the current count.
int load_chain(const std::vector<std::string>& file_names, const LoadOptions& options)
{
    std::vector<std::unique_ptr<Filter>> opened;
    for (const std::string& name : file_names) {
        std::unique_ptr<Filter> f = open_filter(name.c_str(), options);
        if (!f) {
            for (auto& o : opened) FreeLibrary(o->module);
            return -1;
        }
        opened.push_back(std::move(f));
    }
    // Counts the whole batch against the array before any filter is added, so there is never a
    // partly added chain to undo: with two places left, a batch of three is refused.
    if (g_options.reuse_records && g_filters.size() + opened.size() > MAX_FILTERS) {
        for (auto& o : opened) FreeLibrary(o->module);
        return -1;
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
    if (index < 0 || index >= (int)g_filters.size() || index == g_empty_slot) return nullptr;
    return g_filters[index]->record;
}

HMODULE module(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return nullptr;
    return g_filters[index]->module;
}

int startup_result(int index)
{
    // An index outside the chain gives 0, the same as a func_startup that returned 0.
    if (index < 0 || index >= (int)g_filters.size()) return 0;
    return g_filters[index]->startup_result;
}

// The module stays loaded, which is what lets undo_remove put the filter back.
bool remove(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return false;
    drop_filter(index, false);
    return true;
}

bool undo_remove()
{
    // With free_departed_records the words of the departed record are no longer readable, so there
    // is nothing to restore.
    if (g_undo_index < 0 || g_departed.empty() || g_options.free_departed_records) return false;
    int index = std::min(g_undo_index, (int)g_filters.size());
    // Cleared so that one removal can be undone only once.
    g_undo_index = -1;
    // Each drop both appends to g_departed and sets g_undo_index, so a valid index always refers
    // to the last entry.
    std::unique_ptr<Filter> f = std::move(g_departed.back());
    g_departed.pop_back();
    // The old window was destroyed on removal. The filter returns without one, with its settings
    // kept and without a second func_startup; reopen_window can make a new one.
    f->record->filter_window = nullptr;
    g_filters.insert(g_filters.begin() + index, std::move(f));
    return true;
}

// The target is the index after the filter has been taken out: moving 0 to 2 in A B C D gives B C
// A D.
bool move(int from, int to)
{
    int n = (int)g_filters.size();
    if (from < 0 || from >= n || to < 0 || to >= n) return false;
    std::unique_ptr<Filter> f = std::move(g_filters[from]);
    g_filters.erase(g_filters.begin() + from);
    g_filters.insert(g_filters.begin() + to, std::move(f));
    if (g_options.reuse_records) {
        // The array in chain order again: the words of each place go with its filter.
        int low = std::min(from, to), high = std::max(from, to);
        // All the words are copied out before any are written back, since the places overlap. In B
        // C A D, place 0 receives the words from place 1 and place 2 those from place 0; writing
        // directly would lose A's words at the first step.
        std::vector<FilterRecord> words;
        for (int i = low; i <= high; ++i) words.push_back(*g_filters[i]->record);
        for (int i = low; i <= high; ++i) {
            g_record_array[i] = words[i - low];
            g_filters[i]->record = &g_record_array[i];
        }
    }
    return true;
}

void set_empty_slot(int index) { g_empty_slot = index; }

// Gives the filters new record addresses within the session and makes the old ones unreadable.
// Refused with reuse_records, where the address is fixed by the place.
bool relocate_records()
{
    if (g_options.reuse_records) return false;
    std::vector<FilterRecord*> old;
    for (auto& f : g_filters) {
        void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!page) return false;
        g_record_pages.push_back(page);
        FilterRecord* moved = (FilterRecord*)page;
        *moved = *f->record;
        old.push_back(f->record);
        f->record = moved;
    }
    // Old records are freed only after all the copies succeeded. If a page cannot be had, the
    // function returns false earlier, with the filters before that point on new records and the
    // old ones still readable.
    for (FilterRecord* r : old) free_record(r);
    return true;
}

bool close_window(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return false;
    FilterRecord* r = g_filters[index]->record;
    if (!r->filter_window) return false;
    DestroyWindow(r->filter_window);
    // A null filter_window marks the window as closed; reopen_window refuses while it is set.
    r->filter_window = nullptr;
    pump_messages();
    return true;
}

bool reopen_window(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return false;
    Filter& f = *g_filters[index];
    if (f.record->filter_window) return false;
    if (!create_filter_window(f, index)) return false;
    send(index, HOSTMSG_WINDOW_READY);
    return true;
}

// Unlike remove, this frees the module, so undo_remove cannot bring the filter back.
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
    // The state changes before the window is refreshed and the message sent, so a handler that
    // asks is_filter_enabled gets the new answer.
    g_filters[index]->enabled = on;
    show_settings(*g_filters[index]);
    if (notify) send(index, HOSTMSG_ENABLE_CHANGED);
}

bool enabled(int index)
{
    return index >= 0 && index < (int)g_filters.size() && g_filters[index]->enabled;
}

// An index outside the chain or the checks gives 0, which cannot be told from a check that is off.
int32_t check_value(int index, int check)
{
    if (index < 0 || index >= (int)g_filters.size()) return 0;
    const std::vector<int32_t>& v = g_filters[index]->check_values;
    return check >= 0 && check < (int)v.size() ? v[check] : 0;
}

void set_track(int index, int track, int32_t value, bool notify)
{
    if (index < 0 || index >= (int)g_filters.size()) return;
    Filter& f = *g_filters[index];
    if (track < 0 || track >= (int)f.track_values.size()) return;
    // The record's track_values points at this same storage, so the filter sees the new value
    // without a further copy.
    f.track_values[track] = value;
    show_settings(f);
    if (notify) send(index, HOSTMSG_SETTING_CHANGED);
}

// Returns -1 for a bad index or a filter without func_message; a handler may return -1 as well.
// Pending window messages are pumped before returning.
int send(int index, UINT message)
{
    if (index < 0 || index >= (int)g_filters.size()) return -1;
    FilterRecord& r = *g_filters[index]->record;
    if (!r.func_message) return -1;
    int result = r.func_message(r.filter_window, message, 0, 0, nullptr, &r);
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

namespace {

// Calls what filter i's func_proc word holds now, a hook included; false when it is null.
bool call_proc(size_t i, int* result)
{
    FilterRecord* r = g_filters[i]->record;
    // The volatile read fetches the word once, so the null test and the call use the same pointer
    // even if a hook is set or removed in between.
    FuncProc proc = *(FuncProc volatile*)&r->func_proc;
    if (!proc) return false;
    if (g_options.pass_record_copy) {
        // The filter gets a record at another address: what it writes there is lost after the
        // call, and services that look the record up by address do not recognize it.
        FilterRecord copy = *r;
        *result = proc(&copy, &g_proc);
    } else {
        *result = proc(r, &g_proc);
    }
    return true;
}

}  // namespace

namespace {

int run_pass_unpumped(std::vector<int>* results)
{
    // Results are lined up with chain indices, and -1 marks a filter not called. With three
    // filters and the second disabled, the results are r0, -1, r2 and the return value is 2.
    if (results) results->assign(g_filters.size(), -1);
    int called = 0;
    for (size_t i = 0; i < g_filters.size(); ++i) {
        if (!g_filters[i]->enabled) continue;
        int result;
        int64_t before = real_counter();
        // A filter without a func_proc is not counted or logged, and its call_ticks keeps the
        // value of its last call.
        if (!call_proc(i, &result)) continue;
        // Measured before logging, so the log's own cost is not included.
        g_filters[i]->call_ticks = real_counter() - before;
        add_log(LOG_PROC, (int)i, result);
        if (results) (*results)[i] = result;
        called++;
    }
    return called;
}

}  // namespace

int run_pass(std::vector<int>* results)
{
    int called = run_pass_unpumped(results);
    pump_messages();
    return called;
}

// Runs n passes back to back without pumping, so messages posted meanwhile wait in the queue until
// something else pumps.
void run_passes_unpumped(int n)
{
    for (int i = 0; i < n; ++i) run_pass_unpumped(nullptr);
}

ProcRecord* proc_record() { return &g_proc; }

// Duration of the filter's latest call in a pass on the host's thread, in units of real_counter;
// the threaded passes do not update it.
int64_t call_ticks(int index)
{
    if (index < 0 || index >= (int)g_filters.size()) return 0;
    return g_filters[index]->call_ticks;
}

// --- pass threads ----------------------------------------------------------------------------------

namespace {

enum { MAX_PASS_THREADS = 4 };
HANDLE g_pass_threads[MAX_PASS_THREADS];
int g_pass_thread_count;
// Atomic because the host's thread and the pass threads use these at the same time.
std::atomic<bool> g_stop_passes;
std::atomic<long> g_threaded_passes;
bool g_logging_before_threads;
bool g_paced_passes;

// Walks the chain without a lock, so filters must not be added, removed or moved while pass
// threads run. Results are discarded.
DWORD WINAPI pass_thread(void*)
{
    while (!g_stop_passes) {
        for (size_t i = 0; i < g_filters.size(); ++i) {
            int result;
            if (g_filters[i]->enabled) call_proc(i, &result);
        }
        // A short pause every few passes, as a host that paces its frames has: without one,
        // texts sent to this host's windows follow each other so closely that the host
        // thread's message pump finds no gap to return in, and its own work waits for minutes.
        if (++g_threaded_passes % 16 == 0 && g_paced_passes) Sleep(1);
    }
    return 0;
}

}  // namespace

namespace {

DWORD WINAPI worker_pass(void*)
{
    for (size_t i = 0; i < g_filters.size(); ++i) {
        int result;
        if (g_filters[i]->enabled) call_proc(i, &result);
    }
    return 0;
}

}  // namespace

bool run_pass_on_worker(DWORD timeout_ms)
{
    bool logging_before = logging();
    // Logging is off while another thread runs the filters and is put back to its former state on
    // each way out.
    set_logging(false);
    HANDLE worker = CreateThread(nullptr, 0, worker_pass, nullptr, 0, nullptr);
    if (!worker) {
        set_logging(logging_before);
        return false;
    }
    // This first wait does not pump, so the result tells whether the pass could finish in time
    // without the host's thread handling messages. The loop after it pumps until the worker ends,
    // however long that takes, so the function never returns with the pass still running.
    bool ended = WaitForSingleObject(worker, timeout_ms) == WAIT_OBJECT_0;
    while (WaitForSingleObject(worker, 5) == WAIT_TIMEOUT) pump_messages();
    CloseHandle(worker);
    set_logging(logging_before);
    return ended;
}

bool start_pass_threads(int threads, bool paced)
{
    // Only one set of threads may run at a time; MAX_PASS_THREADS is the size of the handle array.
    if (g_pass_thread_count > 0 || threads < 1 || threads > MAX_PASS_THREADS) return false;
    g_paced_passes = paced;
    g_logging_before_threads = logging();
    set_logging(false);
    // Both are reset before the first thread is created, or it could see the stop flag of the
    // previous run and end at once.
    g_stop_passes = false;
    g_threaded_passes = 0;
    for (int t = 0; t < threads; ++t) {
        g_pass_threads[t] = CreateThread(nullptr, 0, pass_thread, nullptr, 0, nullptr);
        if (!g_pass_threads[t]) {
            stop_pass_threads();
            return false;
        }
        // Raised as each thread is made, so that if a later one fails, stop_pass_threads waits for
        // and closes just those that exist.
        g_pass_thread_count = t + 1;
    }
    return true;
}

// Returns the number of passes completed by all the threads together, or 0 when none were running,
// which lets shutdown call it unconditionally.
long stop_pass_threads()
{
    if (g_pass_thread_count == 0) return 0;
    g_stop_passes = true;
    // A thread may be waiting for this thread to take a window text: pump until all are done.
    while (g_pass_thread_count > 0 &&
           WaitForMultipleObjects(g_pass_thread_count, g_pass_threads, TRUE, 5) == WAIT_TIMEOUT)
        pump_messages();
    for (int t = 0; t < g_pass_thread_count; ++t) CloseHandle(g_pass_threads[t]);
    // Restored only after the threads have ended, so that none of their calls reach the log.
    set_logging(g_logging_before_threads);
    g_pass_thread_count = 0;
    pump_messages();
    return g_threaded_passes;
}

}  // namespace refhost
