// The interceptions: import patching, the scripted counter, the captured message-box and
// window-creation calls, the log of what each filter called, and watched writes.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <functional>
#include <utility>

#include "refhost/internal.h"

namespace refhost {
namespace detail {

namespace {

// Lets the host script and record what a plug-in asks of Windows. intercept points entries of a
// module's import table at hooks, which note the call and then answer from scripted state or pass
// it on to the real function. The hooks and the public functions share the state below;
// reset_interceptions puts it back to its defaults and has to run before a second thread may set a
// text. Apart from the imports, watch_writes makes memory read-only and uses the page fault and a
// single step to report writes into a range.
bool g_logging = true;
std::vector<LogEntry> g_log;

bool g_scripted;
// Queued values go out first; once the queue is empty the series takes over. With 5 and 7 queued,
// next 100 and step 10, five calls read 5, 7, 100, 110 and 120.
std::deque<int64_t> g_counter_queue;
int64_t g_counter_next, g_counter_step;
int64_t g_frequency = 10000000;
BOOL g_frequency_result = TRUE;

std::vector<MessageBoxCall> g_message_boxes;
std::function<void()> g_box_action;
// Pass threads set texts too: the captured texts have a lock of their own.
std::atomic<bool> g_capturing;
CRITICAL_SECTION g_text_lock;
bool g_text_lock_ready;
std::vector<TextCall> g_texts;
std::vector<CreateWindowCall> g_create_calls;
int g_create_failures;

}  // namespace

bool logging() { return g_logging; }

// Asks Windows which module contains the address, then looks that module up in the chain. A
// builtin's module is null, so it never matches. Filters that share a module, as duplicate leaves
// them, all answer to the lowest index among them.
int index_of_address(const void* address)
{
    HMODULE m = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)address, &m))
        return -1;
    for (size_t i = 0; i < g_filters.size(); ++i)
        if (g_filters[i]->module == m) return (int)i;
    return -1;
}

int caller_index(const void* address)
{
    return g_logging ? index_of_address(address) : -1;
}

void add_log(LogKind kind, int filter, int64_t value)
{
    if (g_logging) g_log.push_back(LogEntry{kind, filter, value});
}

// --- interceptions ---------------------------------------------------------------------------------

namespace {

BOOL WINAPI hook_query_performance_counter(LARGE_INTEGER* out)
{
    // The return address must be taken in the hook itself, where it points into the calling
    // plug-in; taken inside caller_index it would point back into the host.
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
        // Added as unsigned, so that a series running past the largest int64_t wraps round; the
        // signed sum would be undefined.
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
        // The scripted value is still written to the caller when this is FALSE, so a failing call
        // can be paired with any number.
        result = g_frequency_result;
    } else {
        result = QueryPerformanceFrequency(&li);
    }
    add_log(LOG_FREQUENCY, who, li.QuadPart);
    if (out) *out = li;
    return result;
}

// Shows no box and answers as if OK had been pressed. The call is stored before the action runs,
// so the action already finds it in message_boxes.
int WINAPI hook_message_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style)
{
    add_log(LOG_MESSAGE_BOX, caller_index(__builtin_return_address(0)), style);
    g_message_boxes.push_back(
        MessageBoxCall{owner, text ? text : "", caption ? caption : "", style});
    std::function<void()> action;
    action.swap(g_box_action);  // once: a box the action itself raises runs nothing
    if (action) action();
    return IDOK;
}

HWND WINAPI hook_create_window(DWORD ex_style, LPCSTR class_name, LPCSTR text, DWORD style, int x,
                               int y, int width, int height, HWND parent, HMENU id,
                               HINSTANCE instance, LPVOID param)
{
    // A class may be given as an atom, a number in the low word with a zero high word. That is no
    // string to read, hence the fixed text. The last member, the result, stays null for a scripted
    // failure.
    CreateWindowCall call{ex_style,
                          HIWORD(class_name) ? class_name : "#atom",
                          text == nullptr,
                          style,
                          x, y, width, height, parent, id, instance, param, nullptr};
    // After fail_create_window(2) the next two calls return null with this error and the third
    // goes to Windows. The failed calls are listed too.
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

// The first call creates the lock and must not race with another, because the check is not itself
// guarded. Each caller leaves the critical section itself once it is done with g_texts.
void lock_texts()
{
    if (!g_text_lock_ready) {
        InitializeCriticalSection(&g_text_lock);
        g_text_lock_ready = true;
    }
    EnterCriticalSection(&g_text_lock);
}

void capture_text(HWND window, const char* text)
{
    // Tested before the lock is taken, so that a text set while capture is off costs no locking.
    if (!g_capturing) return;
    lock_texts();
    g_texts.push_back(TextCall{window, text ? text : ""});
    LeaveCriticalSection(&g_text_lock);
}

BOOL WINAPI hook_set_window_text(HWND window, LPCSTR text)
{
    capture_text(window, text);
    // This goes through the host's own import, not the plug-in's patched one, so the hook does not
    // call itself.
    return SetWindowTextA(window, text);
}

LRESULT WINAPI hook_send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // WM_SETTEXT is the other way to set a text; its lparam is the string.
    if (message == WM_SETTEXT) capture_text(window, (const char*)lparam);
    return SendMessageA(window, message, wparam, lparam);
}

}  // namespace

// Changes the import table of this one module. An address the plug-in fetches with GetProcAddress
// bypasses the hooks, and a function it does not import is passed over. A second call on the same
// module just writes the same hooks again.
void intercept(HMODULE module)
{
    patch_import(module, "kernel32.dll", "QueryPerformanceCounter",
                 (void*)&hook_query_performance_counter);
    patch_import(module, "kernel32.dll", "QueryPerformanceFrequency",
                 (void*)&hook_query_performance_frequency);
    patch_import(module, "user32.dll", "MessageBoxA", (void*)&hook_message_box);
    patch_import(module, "user32.dll", "CreateWindowExA", (void*)&hook_create_window);
    patch_import(module, "user32.dll", "SetWindowTextA", (void*)&hook_set_window_text);
    patch_import(module, "user32.dll", "SendMessageA", (void*)&hook_send_message);
}

// Leaves the logging switch and a running write watch as they are.
void reset_interceptions()
{
    g_scripted = false;
    g_counter_queue.clear();
    g_counter_next = 0;
    g_counter_step = 0;
    g_frequency = 10000000;
    g_frequency_result = TRUE;
    g_create_failures = 0;
    g_log.clear();
    g_message_boxes.clear();
    g_box_action = nullptr;
    g_create_calls.clear();
    g_capturing = false;
    lock_texts();  // made here, on the host's thread, before any pass thread can need it
    g_texts.clear();
    LeaveCriticalSection(&g_text_lock);
}

}  // namespace detail

using namespace detail;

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
const std::vector<LogEntry>& log() { return g_log; }
void mark(int64_t tag) { add_log(LOG_MARK, -1, tag); }

std::string log_text()
{
    // Indexed by LogKind, so the order of the words has to follow the enum's values.
    static const char* const kinds[] = {"counter", "frequency", "service", "proc", "message-box",
                                        "mark"};
    std::string text;
    // The longest line, a message-box entry with the longest negative numbers, takes 58
    // characters.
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
void on_next_message_box(std::function<void()> action) { g_box_action = std::move(action); }
const std::vector<CreateWindowCall>& create_window_calls() { return g_create_calls; }
void fail_create_window(int n) { g_create_failures = n; }

void capture_texts(bool on) { g_capturing = on; }

// Returns a copy because a pass thread may append to the list as soon as the lock is released.
std::vector<TextCall> captured_texts()
{
    lock_texts();
    std::vector<TextCall> copy = g_texts;
    LeaveCriticalSection(&g_text_lock);
    return copy;
}

size_t captured_text_count()
{
    lock_texts();
    size_t n = g_texts.size();
    LeaveCriticalSection(&g_text_lock);
    return n;
}

void captured_texts_clear()
{
    lock_texts();
    g_texts.clear();
    LeaveCriticalSection(&g_text_lock);
}

// --- watched writes --------------------------------------------------------------------------------

namespace {

const uintptr_t kPageSize = 4096;
const DWORD kTrapFlag = 0x100;  // EFLAGS.TF: a single-step exception after the next instruction

struct WatchedPage {
    char* base;
    DWORD writable;  // the protection it had, given back while a write goes through
};
std::vector<WatchedPage> g_watched_pages;
char* g_watch_begin;
char* g_watch_end;
std::function<void(void*)> g_landed;
PVOID g_watch_handler;
// The addresses written by the instruction now being stepped (one may touch two pages).
void* g_stepped_writes[2];
int g_stepped_count;

// The same protection without the right to write; execute rights are kept, so that code on a
// watched page still runs. 0 means the page is not one to watch, for instance because it is
// read-only already.
DWORD read_only(DWORD protect)
{
    switch (protect) {
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PAGE_READONLY;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PAGE_EXECUTE_READ;
    default: return 0;
    }
}

void protect_watched_pages()
{
    DWORD old;
    for (const WatchedPage& p : g_watched_pages)
        VirtualProtect(p.base, kPageSize, read_only(p.writable), &old);
}

// 1. A write to a watched page faults: the page gets its own protection back and the writer
//    resumes with the trap flag set, so that the write goes through and nothing after it.
// 2. The single step that follows: the pages turn read-only again, once `landed` has seen the
//    writes into the range.
LONG CALLBACK on_watched_write(EXCEPTION_POINTERS* e)
{
    const EXCEPTION_RECORD* x = e->ExceptionRecord;
    // Information word 0 is 1 for a write, and word 1 is the address. The count keeps
    // g_stepped_writes within its two entries: an instruction that crosses a page boundary faults
    // once per page before it completes.
    if (x->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && x->NumberParameters >= 2 &&
        x->ExceptionInformation[0] == 1 && g_stepped_count < 2) {
        char* address = (char*)x->ExceptionInformation[1];
        for (const WatchedPage& p : g_watched_pages) {
            if (address < p.base || address >= p.base + kPageSize) continue;
            DWORD old;
            VirtualProtect(p.base, kPageSize, p.writable, &old);
            g_stepped_writes[g_stepped_count++] = address;
            e->ContextRecord->EFlags |= kTrapFlag;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // A single step that no watched write asked for, such as a debugger's, is passed on.
    if (x->ExceptionCode == EXCEPTION_SINGLE_STEP && g_stepped_count > 0) {
        // Cleared in the saved context; otherwise the thread would go on trapping after each
        // instruction.
        e->ContextRecord->EFlags &= ~kTrapFlag;
        const int n = g_stepped_count;
        g_stepped_count = 0;
        for (int i = 0; i < n; ++i) {
            char* address = (char*)g_stepped_writes[i];
            // Protection covers whole pages, so writes beside the range fault as well; they go
            // through without being reported.
            if (address >= g_watch_begin && address < g_watch_end) g_landed(address);
        }
        protect_watched_pages();
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool watch_writes(void* begin, size_t size, std::function<void(void* address)> landed)
{
    // One watch at a time: the handler's handle doubles as the mark that a watch is running.
    if (g_watch_handler || size == 0 || !landed) return false;
    g_watch_begin = (char*)begin;
    g_watch_end = g_watch_begin + size;
    g_watched_pages.clear();
    // Rounds down to the page start. A range of 0x1000 bytes at 0x12345678 ends at 0x12346678, so
    // the pages at 0x12345000 and 0x12346000 are taken.
    for (uintptr_t page = (uintptr_t)begin & ~(kPageSize - 1); page < (uintptr_t)g_watch_end;
         page += kPageSize) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery((void*)page, &info, sizeof info) && info.State == MEM_COMMIT &&
            read_only(info.Protect))
            g_watched_pages.push_back(WatchedPage{(char*)page, info.Protect});
    }
    if (g_watched_pages.empty()) return false;
    g_landed = std::move(landed);
    g_stepped_count = 0;
    // Installed before the pages turn read-only, since a write between the two steps would
    // otherwise fault with nobody to handle it. The 1 puts this handler ahead of those already
    // registered.
    g_watch_handler = AddVectoredExceptionHandler(1, on_watched_write);
    if (!g_watch_handler) {
        g_watched_pages.clear();
        return false;
    }
    protect_watched_pages();
    return true;
}

void unwatch_writes()
{
    if (!g_watch_handler) return;
    DWORD old;
    // The pages become writable before the handler goes, for the same reason in reverse.
    for (const WatchedPage& p : g_watched_pages)
        VirtualProtect(p.base, kPageSize, p.writable, &old);
    RemoveVectoredExceptionHandler(g_watch_handler);
    g_watch_handler = nullptr;
    g_watched_pages.clear();
    g_landed = nullptr;
}

// --- import patching -------------------------------------------------------------------------------

void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement)
{
    // Returns what the slot held before, or null when nothing was replaced. Where the table has
    // names, passing the returned pointer back in as the replacement undoes the patch.
    if (!module) return nullptr;
    BYTE* base = (BYTE*)module;
    IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return nullptr;
    HMODULE target = GetModuleHandleA(dll);
    // Needed for import tables without names, where a slot can be recognised only by the address
    // the loader put there.
    void* real = target ? (void*)GetProcAddress(target, function) : nullptr;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
         d->Name; ++d) {
        if (lstrcmpiA((const char*)(base + d->Name), dll) != 0) continue;
        IMAGE_THUNK_DATA* iat = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        IMAGE_THUNK_DATA* names =
            d->OriginalFirstThunk ? (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk) : nullptr;
        for (size_t i = 0; iat[i].u1.Function; ++i) {
            bool match;
            if (names) {
                // An import by ordinal carries no name to compare.
                if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
                IMAGE_IMPORT_BY_NAME* by = (IMAGE_IMPORT_BY_NAME*)(base + names[i].u1.AddressOfData);
                match = strcmp((const char*)by->Name, function) == 0;
            } else {
                // Once such a slot has been replaced it no longer holds the real address, so a
                // second patch does not find it.
                match = real && (void*)iat[i].u1.Function == real;
            }
            if (!match) continue;
            void** slot = (void**)&iat[i].u1.Function;
            DWORD old;
            // The table may lie in read-only memory, so the slot is opened for the write and then
            // given its old protection back.
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return nullptr;
            void* previous = *slot;
            *slot = replacement;
            VirtualProtect(slot, sizeof *slot, old, &old);
            return previous;
        }
    }
    return nullptr;
}

}  // namespace refhost
