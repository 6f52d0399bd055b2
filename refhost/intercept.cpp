// The interceptions: import patching, the scripted counter, the captured message-box and
// window-creation calls, and the log of what each filter called.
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

bool g_logging = true;
std::vector<LogEntry> g_log;

bool g_scripted;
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
        result = g_frequency_result;
    } else {
        result = QueryPerformanceFrequency(&li);
    }
    add_log(LOG_FREQUENCY, who, li.QuadPart);
    if (out) *out = li;
    return result;
}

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
    CreateWindowCall call{ex_style,
                          HIWORD(class_name) ? class_name : "#atom",
                          text == nullptr,
                          style,
                          x, y, width, height, parent, id, instance, param, nullptr};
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
    if (!g_capturing) return;
    lock_texts();
    g_texts.push_back(TextCall{window, text ? text : ""});
    LeaveCriticalSection(&g_text_lock);
}

BOOL WINAPI hook_set_window_text(HWND window, LPCSTR text)
{
    capture_text(window, text);
    return SetWindowTextA(window, text);
}

LRESULT WINAPI hook_send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_SETTEXT) capture_text(window, (const char*)lparam);
    return SendMessageA(window, message, wparam, lparam);
}

}  // namespace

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
void on_next_message_box(std::function<void()> action) { g_box_action = std::move(action); }
const std::vector<CreateWindowCall>& create_window_calls() { return g_create_calls; }
void fail_create_window(int n) { g_create_failures = n; }

void capture_texts(bool on) { g_capturing = on; }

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
// --- import patching -------------------------------------------------------------------------------

void* patch_import(HMODULE module, const char* dll, const char* function, void* replacement)
{
    if (!module) return nullptr;
    BYTE* base = (BYTE*)module;
    IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress) return nullptr;
    HMODULE target = GetModuleHandleA(dll);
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
                if (IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) continue;
                IMAGE_IMPORT_BY_NAME* by = (IMAGE_IMPORT_BY_NAME*)(base + names[i].u1.AddressOfData);
                match = strcmp((const char*)by->Name, function) == 0;
            } else {
                match = real && (void*)iat[i].u1.Function == real;
            }
            if (!match) continue;
            void** slot = (void**)&iat[i].u1.Function;
            DWORD old;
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
