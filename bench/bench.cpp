// Benchmark of the plug-ins in the reference host, on the built .auf files under wine: the span
// bias and fidelity of hookwatch's readings, the cost of the measuring and lap callbacks, the
// seconds conversion against msvcrt's snprintf, heap allocations, the seconds work of a reading,
// also side by side with the plug-ins of other builds, and the cost of a call timed by
// chainwatch. Prints figures, not verdicts; every figure is a median, maximum or ratio of this
// run.
//   bench [--quick] [--against FOLDER]...
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/conversion_bench.h"
#include "refhost/refhost.h"

namespace {

// hookwatch's text box, a child of its filter window.
const int STATUS_ID = 2234;
const char FULL_WIDTH_COLON[] = "\x81\x46";

struct Sizes {
    const char* name;
    int span_passes;
    int fidelity_passes[4];  // for N = 10^3, 10^4, 10^5, 10^6 ticks
    int cost_rounds;
    int cost_calls;          // calls in one timed batch
    int conversion_rounds;
    int allocation_calls;
    int work_rounds;
    int window_ticks;        // of chainwatch's timer, four a second
};
const Sizes FULL = {"full", 10000, {2000, 1000, 200, 30}, 101, 100, 51, 10000, 301, 41};
const Sizes QUICK = {"quick", 200, {20, 10, 4, 2}, 11, 20, 3, 200, 5, 3};
const int64_t FIDELITY_TICKS[4] = {1000, 10000, 100000, 1000000};

double g_frequency;

int64_t counter()
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double ticks_to_ns(double ticks) { return ticks * 1e9 / g_frequency; }

[[noreturn]] void fail(const char* what)
{
    printf("bench: %s\n", what);
    fflush(stdout);
    refhost::shutdown();
    exit(1);
}

std::vector<double> as_doubles(const std::vector<int64_t>& v)
{
    return std::vector<double>(v.begin(), v.end());
}

double max_of(const std::vector<int64_t>& v)
{
    int64_t m = v.empty() ? 0 : v[0];
    for (int64_t x : v) m = x > m ? x : m;
    return (double)m;
}

// --- the chain -------------------------------------------------------------------------------------

__attribute__((noinline)) int HOST_CDECL noop_proc(FilterRecord*, ProcRecord*) { return 1; }

FilterRecord g_noop_record;

struct Chain {
    int noop, spin, start, lap, hookwatch;
};

// The no-op test filter, spin.auf, the chainlap start point, a lap point and hookwatch, loaded
// without the host's counter interception: the plug-ins read the real counter directly.
Chain load_chain()
{
    g_noop_record = FilterRecord{};
    g_noop_record.display_name = "noop";
    g_noop_record.func_proc = noop_proc;
    const char* files[][2] = {{"spin.auf", "spin.auf"},
                              {"chainlap.auf", "chainlap.auf"},
                              {"chainlap.auf", "chainlap2.auf"},
                              {"hookwatch.auf", "hookwatch.auf"}};
    for (auto& f : files)
        if (!refhost::install_built(f[0], f[1])) fail("cannot install the built .auf files");
    refhost::LoadOptions direct;
    direct.intercept = false;
    Chain c;
    c.noop = refhost::add_builtin(&g_noop_record, direct);
    int first = refhost::load_chain({"spin.auf", "chainlap.auf", "chainlap2.auf", "hookwatch.auf"},
                                    direct);
    if (first < 0) fail("cannot load the .auf files");
    c.spin = first;
    c.start = first + 1;
    c.lap = first + 2;
    c.hookwatch = first + 3;
    refhost::set_enabled(c.hookwatch, false);
    return c;
}

// Points the hookwatch filter `hookwatch` at filter `target` by switching it off, moving its
// track and switching it on.
void hook_with(int hookwatch, int target)
{
    refhost::set_enabled(hookwatch, false);
    FuncProc own = refhost::record(target)->func_proc;
    refhost::set_track(hookwatch, 0, target);
    refhost::set_enabled(hookwatch, true);
    if (refhost::record(target)->func_proc == own) fail("hookwatch did not hook its target");
}

void hook(const Chain& c, int target) { hook_with(c.hookwatch, target); }

// The host's call of filter i: whatever its record's func_proc word holds, a hook included.
int call(int index)
{
    FilterRecord* r = refhost::record(index);
    return r->func_proc(r, refhost::proc_record());
}

// Ticks of the reading in hookwatch's text box ("name：1.234568E-005(sec)"): seconds × frequency.
int64_t reading_ticks(const Chain& c)
{
    std::string text = refhost::child_text(c.hookwatch, STATUS_ID);
    double seconds;
    if (!refhost::seconds_in_text(text, FULL_WIDTH_COLON, "(sec)", &seconds))
        fail(("no reading in the text box: " + text).c_str());
    return llround(seconds * g_frequency);
}

// --- 1. span bias ----------------------------------------------------------------------------------

void span_bias(const Chain& c, const Sizes& s)
{
    hook(c, c.noop);
    std::vector<int64_t> readings, host;
    for (int pass = 0; pass < s.span_passes; ++pass) {
        int64_t t0 = counter();
        int64_t t1 = counter();
        host.push_back(t1 - t0);
        call(c.noop);
        readings.push_back(reading_ticks(c));
        if (pass % 1000 == 999) refhost::pump_messages();
    }
    printf("\n1. span bias, in ticks: hookwatch's reading of a no-op target, and the host's own\n"
           "   two back-to-back QueryPerformanceCounter reads (%d passes)\n", s.span_passes);
    printf("   %-58s %10s %10s\n", "", "median", "max");
    printf("   %-58s %10.1f %10.0f\n", "hookwatch reading of the no-op filter",
           bench::median_of(as_doubles(readings)), max_of(readings));
    printf("   %-58s %10.1f %10.0f\n", "host: QueryPerformanceCounter twice, back to back",
           bench::median_of(as_doubles(host)), max_of(host));
}

// --- 2. fidelity -----------------------------------------------------------------------------------

void fidelity(const Chain& c, const Sizes& s)
{
    hook(c, c.spin);
    std::vector<int64_t> readings[4];
    // Round robin over N, so that a slow stretch of the machine does not land on one N alone.
    for (int pass = 0;; ++pass) {
        bool any = false;
        for (int n = 0; n < 4; ++n) {
            if (pass >= s.fidelity_passes[n]) continue;
            any = true;
            refhost::set_track(c.spin, 0, (int32_t)FIDELITY_TICKS[n], false);
            call(c.spin);
            readings[n].push_back(reading_ticks(c));
        }
        if (!any) break;
        refhost::pump_messages();
    }
    printf("\n2. fidelity, in ticks: spin.auf waits N ticks (its track value), hookwatch reads"
           " it\n");
    printf("   %10s %7s %15s %10s %10s %10s\n", "N", "passes", "median reading", "excess",
           "reading/N", "max");
    for (int n = 0; n < 4; ++n) {
        double median = bench::median_of(as_doubles(readings[n]));
        printf("   %10lld %7d %15.1f %10.1f %10.6f %10.0f\n", (long long)FIDELITY_TICKS[n],
               (int)readings[n].size(), median, median - (double)FIDELITY_TICKS[n],
               median / (double)FIDELITY_TICKS[n], max_of(readings[n]));
    }
}

// --- 3. callback cost ------------------------------------------------------------------------------

struct Step {
    FuncProc proc;
    FilterRecord* record;
};

// Ticks for `passes` passes over `steps`, each a call as the host makes it.
int64_t time_passes(const std::vector<Step>& steps, int passes)
{
    ProcRecord* p = refhost::proc_record();
    int64_t t0 = counter();
    for (int i = 0; i < passes; ++i)
        for (const Step& st : steps) st.proc(st.record, p);
    return counter() - t0;
}

struct CostCase {
    const char* label;
    bool saving;
    std::vector<Step> with, without;
    std::vector<double> with_ns, without_ns;  // per pass, one entry per round
};

// What the callbacks call, by themselves from the host, to show how much of a cost is wine's.
HWND g_status_box, g_lap_window;
const char SAMPLE_READING[] = "noop\x81\x46" "1.000000E-007(sec)";
const char SAMPLE_TITLE[] = "\x83\x79\x83\x8B\x83\x69\x83\x82" "2 sec:1.00000E-007";

int HOST_CDECL counter_step(FilterRecord*, ProcRecord*) { return counter() != 0; }
int HOST_CDECL set_text_step(FilterRecord*, ProcRecord*)
{
    return (int)SendMessageA(g_status_box, WM_SETTEXT, 0, (LPARAM)SAMPLE_READING);
}
int HOST_CDECL set_title_step(FilterRecord*, ProcRecord*)
{
    return SetWindowTextA(g_lap_window, SAMPLE_TITLE);
}

void callback_cost(const Chain& c, const Sizes& s)
{
    hook(c, c.noop);
    FilterRecord* noop = refhost::record(c.noop);
    FilterRecord* start = refhost::record(c.start);
    FilterRecord* lap = refhost::record(c.lap);
    g_status_box = refhost::child(c.hookwatch, STATUS_ID);
    g_lap_window = lap->filter_window;
    Step measured = {noop->func_proc, noop}, own = {noop_proc, noop};
    Step start_step = {start->func_proc, start}, lap_step = {lap->func_proc, lap};
    std::vector<CostCase> cases = {
        {"hookwatch measuring callback, window update", false, {measured}, {own}, {}, {}},
        {"hookwatch measuring callback, saving output (no update)", true, {measured}, {own}, {},
         {}},
        {"chainlap lap callback, title update", false, {start_step, lap_step}, {start_step}, {},
         {}},
        {"chainlap lap callback, saving output (no title)", true, {start_step, lap_step},
         {start_step}, {}, {}},
        {"for reference, host alone: one QueryPerformanceCounter", false, {{counter_step, noop}},
         {}, {}, {}},
        {"for reference, host alone: WM_SETTEXT to the text box", false, {{set_text_step, noop}},
         {}, {}, {}},
        {"for reference, host alone: SetWindowTextA of a lap title", false,
         {{set_title_step, lap}}, {}, {}, {}},
    };
    // The lap point looks up the start point on its first call; that is not its steady cost.
    call(c.start);
    call(c.lap);
    for (int round = 0; round < s.cost_rounds; ++round) {
        for (CostCase& k : cases) {
            refhost::set_saving(k.saving);
            bool with_first = round % 2 == 0;
            for (int half = 0; half < 2; ++half) {
                bool with = (half == 0) == with_first;
                double ticks = (double)time_passes(with ? k.with : k.without, s.cost_calls);
                (with ? k.with_ns : k.without_ns).push_back(ticks_to_ns(ticks) / s.cost_calls);
            }
        }
        refhost::set_saving(false);
        refhost::pump_messages();
    }
    printf("\n3. callback cost beyond the target's own, ns per call (medians of %d interleaved\n",
           s.cost_rounds);
    printf("   rounds of %d passes); hookwatch: the no-op through the measuring callback against\n",
           s.cost_calls);
    printf("   the no-op alone; lap: the start point and a lap point against the start point"
           " alone\n");
    printf("   %-58s %10s %10s %10s\n", "", "with", "without", "cost");
    for (CostCase& k : cases) {
        double with = bench::median_of(k.with_ns), without = bench::median_of(k.without_ns);
        printf("   %-58s %10.1f %10.1f %10.1f\n", k.label, with, without, with - without);
    }
}

// --- 4. seconds conversion -------------------------------------------------------------------------

double now_ns() { return ticks_to_ns((double)counter()); }

void seconds_conversion(const Sizes& s)
{
    HMODULE msvcrt = GetModuleHandleA("msvcrt.dll");
    if (!msvcrt) msvcrt = LoadLibraryA("msvcrt.dll");
    // msvcrt's own; the name snprintf in a mingw-w64 C++ program is mingw-w64's printf.
    bench::SnprintfFn msvcrt_snprintf =
        msvcrt ? (bench::SnprintfFn)(void*)GetProcAddress(msvcrt, "_snprintf") : nullptr;
    if (!msvcrt_snprintf) fail("msvcrt.dll has no _snprintf");
    bench::ConversionResult r =
        bench::time_conversions(now_ns, msvcrt_snprintf, s.conversion_rounds);
    printf("\n4. seconds conversion: format_scientific(v, 6) against snprintf \"%%.6E\" on the"
           " same\n");
    printf("   %d values, ns per conversion (median of %d rounds); ratio = format_scientific /"
           " snprintf\n", (int)bench::CONVERSION_VALUES, s.conversion_rounds);
    bench::print_conversion_columns();
    bench::print_conversion_row("win32 under wine, msvcrt _snprintf", r);
}

// --- 5. heap allocations ---------------------------------------------------------------------------

volatile long g_allocations;

typedef void*(__cdecl* MallocFn)(size_t);
typedef void*(__cdecl* CallocFn)(size_t, size_t);
typedef void*(__cdecl* ReallocFn)(void*, size_t);
typedef char*(__cdecl* StrdupFn)(const char*);
typedef LPVOID(WINAPI* HeapAllocFn)(HANDLE, DWORD, SIZE_T);
typedef LPVOID(WINAPI* HeapReAllocFn)(HANDLE, DWORD, LPVOID, SIZE_T);
typedef HLOCAL(WINAPI* LocalAllocFn)(UINT, SIZE_T);
typedef HGLOBAL(WINAPI* GlobalAllocFn)(UINT, SIZE_T);
typedef LPVOID(WINAPI* VirtualAllocFn)(LPVOID, SIZE_T, DWORD, DWORD);

MallocFn real_malloc;
CallocFn real_calloc;
ReallocFn real_realloc;
StrdupFn real_strdup;
HeapAllocFn real_heap_alloc;
HeapReAllocFn real_heap_realloc;
LocalAllocFn real_local_alloc;
GlobalAllocFn real_global_alloc;
VirtualAllocFn real_virtual_alloc;

void* __cdecl count_malloc(size_t n) { g_allocations++; return real_malloc(n); }
void* __cdecl count_calloc(size_t n, size_t size) { g_allocations++; return real_calloc(n, size); }
void* __cdecl count_realloc(void* p, size_t n) { g_allocations++; return real_realloc(p, n); }
char* __cdecl count_strdup(const char* s) { g_allocations++; return real_strdup(s); }
LPVOID WINAPI count_heap_alloc(HANDLE h, DWORD flags, SIZE_T n)
{
    g_allocations++;
    return real_heap_alloc(h, flags, n);
}
LPVOID WINAPI count_heap_realloc(HANDLE h, DWORD flags, LPVOID p, SIZE_T n)
{
    g_allocations++;
    return real_heap_realloc(h, flags, p, n);
}
HLOCAL WINAPI count_local_alloc(UINT flags, SIZE_T n)
{
    g_allocations++;
    return real_local_alloc(flags, n);
}
HGLOBAL WINAPI count_global_alloc(UINT flags, SIZE_T n)
{
    g_allocations++;
    return real_global_alloc(flags, n);
}
LPVOID WINAPI count_virtual_alloc(LPVOID a, SIZE_T n, DWORD type, DWORD protect)
{
    g_allocations++;
    return real_virtual_alloc(a, n, type, protect);
}

struct Allocator {
    const char* dll;
    const char* function;
    void* counting;
    void** real;
};
const Allocator ALLOCATORS[] = {
    {"msvcrt.dll", "malloc", (void*)count_malloc, (void**)&real_malloc},
    {"msvcrt.dll", "calloc", (void*)count_calloc, (void**)&real_calloc},
    {"msvcrt.dll", "realloc", (void*)count_realloc, (void**)&real_realloc},
    {"msvcrt.dll", "_strdup", (void*)count_strdup, (void**)&real_strdup},
    {"kernel32.dll", "HeapAlloc", (void*)count_heap_alloc, (void**)&real_heap_alloc},
    {"kernel32.dll", "HeapReAlloc", (void*)count_heap_realloc, (void**)&real_heap_realloc},
    {"kernel32.dll", "LocalAlloc", (void*)count_local_alloc, (void**)&real_local_alloc},
    {"kernel32.dll", "GlobalAlloc", (void*)count_global_alloc, (void**)&real_global_alloc},
    {"kernel32.dll", "VirtualAlloc", (void*)count_virtual_alloc, (void**)&real_virtual_alloc},
};

// Points every allocator the module imports at its counter; returns their names.
std::string count_allocations_of(HMODULE module)
{
    std::string imported;
    for (const Allocator& a : ALLOCATORS) {
        if (!*a.real) {
            HMODULE dll = GetModuleHandleA(a.dll);
            *a.real = dll ? (void*)GetProcAddress(dll, a.function) : nullptr;
            if (!*a.real) continue;
        }
        if (refhost::patch_import(module, a.dll, a.function, a.counting))
            imported += (imported.empty() ? "" : " ") + std::string(a.function);
    }
    return imported.empty() ? "none" : imported;
}

// Puts the real allocators back; false when a slot no longer held the counter.
bool restore_allocators(HMODULE module)
{
    bool intact = true;
    for (const Allocator& a : ALLOCATORS) {
        if (!*a.real) continue;
        void* previous = refhost::patch_import(module, a.dll, a.function, *a.real);
        if (previous && previous != a.counting) intact = false;
    }
    return intact;
}

long allocations_in(const std::vector<int>& filters, bool saving, int passes)
{
    refhost::set_saving(saving);
    long before = g_allocations;
    for (int pass = 0; pass < passes; ++pass) {
        for (int f : filters) call(f);
        if (pass % 1000 == 999) refhost::pump_messages();
    }
    refhost::set_saving(false);
    return g_allocations - before;
}

void heap_allocations(const Chain& c, const Sizes& s)
{
    hook(c, c.noop);
    struct Module { const char* name; int filter; std::string imported; };
    Module modules[] = {{"hookwatch.auf", c.hookwatch, ""},
                        {"chainlap.auf", c.start, ""},
                        {"chainlap2.auf", c.lap, ""}};
    for (Module& m : modules) m.imported = count_allocations_of(refhost::module(m.filter));

    struct Count { const char* label; std::vector<int> filters; bool saving; long n; };
    Count counts[] = {
        {"hookwatch measuring callback, window update", {c.noop}, false, 0},
        {"hookwatch measuring callback, saving output", {c.noop}, true, 0},
        {"chainlap start point + lap point, title update", {c.start, c.lap}, false, 0},
        {"chainlap start point + lap point, saving output", {c.start, c.lap}, true, 0},
    };
    for (Count& k : counts) k.n = allocations_in(k.filters, k.saving, s.allocation_calls);
    bool intact = true;
    for (Module& m : modules) intact = restore_allocators(refhost::module(m.filter)) && intact;

    printf("\n5. heap allocations: calls of the allocators an .auf imports (msvcrt malloc,"
           " calloc,\n");
    printf("   realloc, _strdup; kernel32 HeapAlloc, HeapReAlloc, LocalAlloc, GlobalAlloc,\n");
    printf("   VirtualAlloc), counted at its import table during the calls (expected: none)\n");
    printf("   %-58s %10s %10s %10s\n", "", "calls", "allocs", "per call");
    for (Count& k : counts)
        printf("   %-58s %10d %10ld %10.3f\n", k.label, s.allocation_calls, k.n,
               (double)k.n / s.allocation_calls);
    for (Module& m : modules)
        printf("   allocators %s imports: %s\n", m.name, m.imported.c_str());
    if (!intact) printf("   warning: an allocator slot had changed under the count\n");

    std::string pattern = refhost::built_auf_dir() + "\\*.auf";
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    printf("   %-58s %10s\n", "size of each built .auf", "bytes");
    do {
        printf("   %-58s %10lu\n", found.cFileName, (unsigned long)found.nFileSizeLow);
    } while (FindNextFileA(h, &found));
    FindClose(h);
}

// --- 6. seconds work -------------------------------------------------------------------------------

// The window calls, stubbed out: what is left of a reading beyond the saving check is then the
// plug-in's own seconds work (hookwatch: the frequency query, the quotient and the formatting; a
// lap point: the quotient and the formatting).
LRESULT WINAPI stub_send_message(HWND, UINT, WPARAM, LPARAM) { return 0; }
BOOL WINAPI stub_set_window_text(HWND, LPCSTR) { return TRUE; }

// One build's hookwatch, hooked on a no-op of its own, and lap point, after the built start point.
struct Build {
    std::string label;
    Step measured, lap;
    std::vector<double> hookwatch_ns, lap_ns;  // per round: with the update minus saving, per call
    std::vector<double> overhead_ns;  // per round: the measured no-op while saving, less the no-op
};

FilterRecord g_other_noops[8];

// hookwatch.auf and chainlap.auf of `folder`, installed under names of their own (the lap point
// finds the built start point), each hooked or read as the built ones are.
Build load_build(const std::string& folder, int n)
{
    Build b;
    b.label = folder;
    const std::string hookwatch = "hookwatch" + std::to_string(n) + ".auf";
    const std::string lap = "chainlap" + std::string(1, (char)('a' + n)) + ".auf";
    if (!refhost::install(refhost::wide_from_utf8(folder + "\\hookwatch.auf"), hookwatch.c_str()) ||
        !refhost::install(refhost::wide_from_utf8(folder + "\\chainlap.auf"), lap.c_str()))
        fail(("no hookwatch.auf and chainlap.auf in " + folder).c_str());
    g_other_noops[n] = g_noop_record;
    refhost::LoadOptions direct;
    direct.intercept = false;
    int noop = refhost::add_builtin(&g_other_noops[n], direct);
    int hw = refhost::load(hookwatch.c_str(), direct);
    int lap_index = refhost::load(lap.c_str(), direct);
    if (noop < 0 || hw < 0 || lap_index < 0) fail(("cannot load the .auf files of " + folder).c_str());
    hook_with(hw, noop);
    refhost::set_enabled(hw, false, false);  // keeps the hook; the host's passes are not ours
    b.measured = {refhost::record(noop)->func_proc, refhost::record(noop)};
    b.lap = {refhost::record(lap_index)->func_proc, refhost::record(lap_index)};
    refhost::patch_import(refhost::module(hw), "user32.dll", "SendMessageA",
                          (void*)stub_send_message);
    refhost::patch_import(refhost::module(lap_index), "user32.dll", "SetWindowTextA",
                          (void*)stub_set_window_text);
    return b;
}

// ns per call of `steps` with the update, less the same while saving, in that order or the other.
double work_ns(const std::vector<Step>& steps, const Sizes& s, bool update_first)
{
    double ns[2];
    for (int half = 0; half < 2; ++half) {
        bool update = (half == 0) == update_first;
        refhost::set_saving(!update);
        ns[update ? 0 : 1] = ticks_to_ns((double)time_passes(steps, s.cost_calls)) / s.cost_calls;
    }
    refhost::set_saving(false);
    return ns[0] - ns[1];
}

// ns per call of a measured no-op while the host saves output (the hook's call, its two counter
// reads and the saving check), less the no-op called alone, in that order or the other.
double overhead_ns(const Step& measured, const Sizes& s, bool measured_first)
{
    const Step alone = {noop_proc, measured.record};
    double ns[2] = {0, 0};
    refhost::set_saving(true);
    for (int half = 0; half < 2; ++half) {
        bool with = (half == 0) == measured_first;
        ns[with ? 0 : 1] =
            ticks_to_ns((double)time_passes({with ? measured : alone}, s.cost_calls)) / s.cost_calls;
    }
    refhost::set_saving(false);
    return ns[0] - ns[1];
}

void seconds_work(const Chain& c, const std::vector<std::string>& against, const Sizes& s)
{
    std::vector<Build> builds;
    builds.push_back(Build());
    Build& built = builds[0];
    built.label = "this build";
    hook(c, c.noop);
    built.measured = {refhost::record(c.noop)->func_proc, refhost::record(c.noop)};
    built.lap = {refhost::record(c.lap)->func_proc, refhost::record(c.lap)};
    void* send = refhost::patch_import(refhost::module(c.hookwatch), "user32.dll", "SendMessageA",
                                       (void*)stub_send_message);
    void* title = refhost::patch_import(refhost::module(c.lap), "user32.dll", "SetWindowTextA",
                                        (void*)stub_set_window_text);
    for (size_t i = 0; i < against.size() && i < 8; ++i)
        builds.push_back(load_build(against[i], (int)i));
    const Step start_step = {refhost::record(c.start)->func_proc, refhost::record(c.start)};
    for (Build& b : builds) time_passes({start_step, b.lap}, 1);  // the lap point's first lookup

    // Rounds alternate the order of the builds and of the two halves of each figure.
    const size_t n = builds.size();
    for (int round = 0; round < s.work_rounds; ++round) {
        for (size_t k = 0; k < n; ++k) {
            Build& b = builds[round % 2 ? n - 1 - k : k];
            bool update_first = (round / 2) % 2 == 0;
            b.hookwatch_ns.push_back(work_ns({b.measured}, s, update_first));
            b.lap_ns.push_back(work_ns({start_step, b.lap}, s, update_first));
            b.overhead_ns.push_back(overhead_ns(b.measured, s, update_first));
        }
        if (round % 16 == 15) refhost::pump_messages();
    }
    if (send) refhost::patch_import(refhost::module(c.hookwatch), "user32.dll", "SendMessageA", send);
    if (title)
        refhost::patch_import(refhost::module(c.lap), "user32.dll", "SetWindowTextA", title);

    printf("\n6. seconds work of a reading after its second counter read, ns per call: the callback"
           "\n   with its window call stubbed out, less the same callback while the host saves"
           " output;\n   and the cost of hookwatch's call itself, without the seconds work"
           "\n   (medians of %d rounds of %d calls, builds and halves alternated)\n",
           s.work_rounds, s.cost_calls);
    for (size_t k = 0; k < n; ++k)
        printf("   build %d: %s\n", (int)k, builds[k].label.c_str());
    printf("   %-42s", "");
    for (size_t k = 0; k < n; ++k) printf("    build %d", (int)k);
    for (size_t k = 1; k < n; ++k) printf("   0/%d", (int)k);
    printf("\n");
    const char* labels[3] = {"hookwatch: frequency, quotient, format", "lap point: quotient, format",
                             "hookwatch's call of a no-op while saving"};
    for (int figure = 0; figure < 3; ++figure) {
        printf("   %-42s", labels[figure]);
        std::vector<double> medians;
        for (Build& b : builds)
            medians.push_back(bench::median_of(figure == 2   ? b.overhead_ns
                                               : figure == 1 ? b.lap_ns
                                                             : b.hookwatch_ns));
        for (double m : medians) printf(" %10.1f", m);
        for (size_t k = 1; k < n; ++k) printf(" %5.2f", medians[0] / medians[k]);
        printf("\n");
    }
}

// --- 7. chainwatch's cost ----------------------------------------------------------------------

enum { MAX_TIMED_NOOPS = 32 };
FilterRecord g_chainwatch_noops[MAX_TIMED_NOOPS + 1];

// Committed memory that can be executed, the process's own: where entries live.
size_t executable_bytes()
{
    size_t total = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info); at += info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE &&
            info.Protect == PAGE_EXECUTE_READWRITE)
            total += info.RegionSize;
        if ((uintptr_t)at + info.RegionSize < (uintptr_t)at) break;
    }
    return total;
}

// The address space of a module's zeroed and initialised data: its tables.
size_t data_bytes(HMODULE module)
{
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)module;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)((const char*)module + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    size_t total = 0;
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (section[i].Characteristics & IMAGE_SCN_MEM_WRITE) total += section[i].Misc.VirtualSize;
    return total;
}

// Cold passes: before each, a sweep of more memory than the caches hold, as a filter's frame work
// does; each pass timed alone.
std::vector<uint8_t> g_sweep(32 << 20);
int64_t time_passes_cold(const std::vector<Step>& steps, int passes)
{
    ProcRecord* p = refhost::proc_record();
    int64_t total = 0;
    for (int i = 0; i < passes; ++i) {
        for (size_t k = 0; k < g_sweep.size(); k += 64) g_sweep[k] = (uint8_t)(g_sweep[k] + i);
        int64_t t0 = counter();
        for (const Step& st : steps) st.proc(st.record, p);
        total += counter() - t0;
    }
    return total;
}

// One build of chainwatch in the host, switched on only while its rows are timed.
struct CwBuild {
    std::string label;
    int index;
};

// chainwatch's entries over no-op filters called as the host calls them, 1, 8 and 32 of them a
// pass, warm and cold, in counter reads beyond the untimed call; its own callback with the fold
// of a pass of 32 calls; this build and those of other folders side by side, switched on in turn
// in interleaved rounds; and the entry memory that 1,000 switch-ons and switch-offs commit.
void chainwatch_cost(const std::vector<std::string>& against, const Sizes& s)
{
    // A host of its own: the 32 no-ops chainwatch times, then one more for hookwatch (beyond
    // what chainwatch times), hookwatch and the builds of chainwatch.
    if (!refhost::start()) fail("the reference host did not start");
    refhost::set_logging(false);
    refhost::LoadOptions direct;
    direct.intercept = false;
    for (int i = 0; i < MAX_TIMED_NOOPS + 1; ++i) {
        g_chainwatch_noops[i] = g_noop_record;
        if (refhost::add_builtin(&g_chainwatch_noops[i], direct) != i) fail("cannot add the no-op filters");
    }
    if (!refhost::install_built("chainwatch.auf", "chainwatch.auf") ||
        !refhost::install_built("hookwatch.auf", "hookwatch.auf"))
        fail("cannot install chainwatch.auf and hookwatch.auf");
    int hookwatch = refhost::load("hookwatch.auf", direct);
    std::vector<CwBuild> builds = {{"this build", refhost::load("chainwatch.auf", direct)}};
    for (size_t k = 0; k < against.size(); ++k) {
        std::string name = "chainwatch-" + std::to_string(k + 1) + ".auf";
        if (!refhost::install(refhost::wide_from_utf8(against[k] + "\\chainwatch.auf"), name.c_str()))
            continue;  // a build without chainwatch
        builds.push_back({against[k], refhost::load(name.c_str(), direct)});
    }
    for (const CwBuild& b : builds)
        if (b.index < 0 || hookwatch < 0) fail("cannot load chainwatch.auf and hookwatch.auf");
    hook_with(hookwatch, MAX_TIMED_NOOPS);
    FilterRecord* hooked = refhost::record(MAX_TIMED_NOOPS);
    Step hookwatch_step = {hooked->func_proc, hooked};
    std::vector<Step> untimed;
    for (int i = 0; i < MAX_TIMED_NOOPS; ++i) untimed.push_back({noop_proc, refhost::record(i)});

    // Rows: for each build, its entries at 1, 8 and 32 filters warm and cold, and its own
    // callback; then hookwatch and one counter read, for reference.
    const int sizes[3] = {1, 8, 32};
    const size_t per_build = 7, n_builds = builds.size();
    std::vector<std::vector<double>> ns(per_build * n_builds + 3);
    for (int round = 0; round < s.cost_rounds; ++round) {
        for (size_t kb = 0; kb < n_builds; ++kb) {
            const CwBuild& b = builds[round % 2 ? n_builds - 1 - kb : kb];
            size_t at = (size_t)(&b - &builds[0]) * per_build;
            refhost::set_enabled(b.index, true);
            std::vector<Step> timed;
            for (int i = 0; i < MAX_TIMED_NOOPS; ++i) {
                FilterRecord* r = refhost::record(i);
                if (r->func_proc == (FuncProc)noop_proc) fail("chainwatch did not time a no-op filter");
                timed.push_back({r->func_proc, r});
            }
            for (int cold = 0; cold < 2; ++cold) {
                for (int z = 0; z < 3; ++z) {
                    int k = sizes[z];
                    std::vector<Step> with(timed.begin(), timed.begin() + k);
                    std::vector<Step> without(untimed.begin(), untimed.begin() + k);
                    int passes = cold ? s.cost_calls / 100 + 1 : s.cost_calls / k + 1;
                    double t_with = (double)(cold ? time_passes_cold(with, passes) : time_passes(with, passes));
                    double t_without =
                        (double)(cold ? time_passes_cold(without, passes) : time_passes(without, passes));
                    ns[at + cold * 3 + z].push_back(ticks_to_ns(t_with - t_without) / ((double)passes * k));
                }
            }
            // The own callback ends each pass of 32 timed calls and folds them; the first passes
            // after switch-on, which start the rows, are not timed.
            FilterRecord* own = refhost::record(b.index);
            std::vector<Step> pass(timed.begin(), timed.end()), bare = pass;
            pass.push_back({own->func_proc, own});
            int passes = s.cost_calls;
            time_passes(pass, 3);
            double t_pass = (double)time_passes(pass, passes), t_bare = (double)time_passes(bare, passes);
            ns[at + 6].push_back(ticks_to_ns(t_pass - t_bare) / passes);
            refhost::set_enabled(b.index, false);
            refhost::pump_messages();
        }
        size_t at = per_build * n_builds;
        refhost::set_saving(true);
        ns[at].push_back(ticks_to_ns((double)time_passes({hookwatch_step}, s.cost_calls) -
                                     (double)time_passes({untimed[0]}, s.cost_calls)) / s.cost_calls);
        refhost::set_saving(false);
        ns[at + 1].push_back(ticks_to_ns((double)time_passes({{counter_step, hooked}}, s.cost_calls)) /
                             s.cost_calls);
    }
    double read_ns = bench::median_of(ns[per_build * n_builds + 1]);
    printf("\n7. chainwatch: ns per call beyond the untimed call of no-op filters, 1, 8 and 32 of them"
           "\n   a pass, warm and cold (more memory than the caches hold swept before each pass),"
           "\n   and in counter reads; its own callback, the fold of a pass of 32 calls included;"
           "\n   builds switched on in turn (medians of %d interleaved rounds of %d calls)\n",
           s.cost_rounds, s.cost_calls);
    for (size_t k = 0; k < n_builds; ++k) printf("   build %d: %s\n", (int)k, builds[k].label.c_str());
    printf("   %-40s", "");
    for (size_t k = 0; k < n_builds; ++k) printf("  build %d ns  reads", (int)k);
    printf("\n");
    const char* labels[per_build] = {"entry, 1 filter, warm",  "entry, 8 filters, warm",
                                     "entry, 32 filters, warm", "entry, 1 filter, cold",
                                     "entry, 8 filters, cold",  "entry, 32 filters, cold",
                                     "own callback a pass, 32 calls folded"};
    for (size_t row = 0; row < per_build; ++row) {
        printf("   %-40s", labels[row]);
        for (size_t k = 0; k < n_builds; ++k) {
            double m = bench::median_of(ns[k * per_build + row]);
            printf("  %10.1f %6.2f", m, m / read_ns);
        }
        printf("\n");
    }
    printf("   %-40s  %10.1f %6.2f\n", "hookwatch's callback, saving (no update)",
           bench::median_of(ns[per_build * n_builds]), bench::median_of(ns[per_build * n_builds]) / read_ns);
    printf("   %-40s  %10.1f %6.2f\n", "for reference: one QueryPerformanceCounter", read_ns, 1.0);
    printf("   chainwatch's tables (zeroed data, none of it in the file): %.2f MiB of address space\n",
           data_bytes(refhost::module(builds[0].index)) / 1048576.0);

    // Entries are handed out again for the same callbacks: switching makes no new ones.
    struct Cycle {
        const char* label;
        int plugin;
    } cycles[] = {{"hookwatch on one filter", hookwatch}, {"chainwatch over 32 filters", builds[0].index}};
    refhost::set_enabled(hookwatch, false);
    printf("   entry memory committed by 1,000 switch-ons and switch-offs:\n");
    for (const Cycle& cycle : cycles) {
        size_t before = executable_bytes();
        for (int i = 0; i < 1000; ++i) {
            refhost::set_enabled(cycle.plugin, true);
            refhost::set_enabled(cycle.plugin, false);
        }
        printf("   %-58s %10ld bytes\n", cycle.label, (long)(executable_bytes() - before));
    }
}

// --- 8. chainwatch's window ---------------------------------------------------------------------

// The tick of chainwatch's window timer (the scan of the chain, the table composed, its text
// given to the box and its picture drawn) after a pass, over 1, 8 and 32 filters: each tick's
// message dispatched alone, its window shown, in a host of its own for each chain.
void chainwatch_window(const Sizes& s)
{
    printf("\n8. chainwatch's window: ms a tick of its timer after a pass (scan, table, text and"
           "\n   picture), its window shown (medians and maxima of %d ticks)\n", s.window_ticks);
    for (int k : {1, 8, 32}) {
        if (!refhost::start()) fail("the reference host did not start");
        refhost::set_logging(false);
        refhost::LoadOptions direct;
        direct.intercept = false;
        for (int i = 0; i < k; ++i) {
            g_chainwatch_noops[i] = g_noop_record;
            if (refhost::add_builtin(&g_chainwatch_noops[i], direct) != i) fail("cannot add the no-op filters");
        }
        if (!refhost::install_built("chainwatch.auf", "chainwatch.auf")) fail("cannot install chainwatch.auf");
        int cw = refhost::load("chainwatch.auf", direct);
        if (cw < 0) fail("cannot load chainwatch.auf");
        refhost::set_enabled(cw, true);
        HWND window = refhost::record(cw)->filter_window;
        std::vector<double> ms;
        for (int tick = 0; tick < s.window_ticks; ++tick) {
            refhost::run_passes_unpumped(1);
            MSG m;
            while (!PeekMessageA(&m, window, WM_TIMER, WM_TIMER, PM_REMOVE)) Sleep(1);
            int64_t t0 = counter();
            DispatchMessageA(&m);
            ms.push_back(ticks_to_ns((double)(counter() - t0)) / 1e6);
            refhost::pump_messages();
        }
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        printf("   %2d filter%s %10.3f ms median, %8.3f ms maximum\n", k, k > 1 ? "s" : " ",
               bench::median_of(ms), sorted.back());
        refhost::set_enabled(cw, false);
    }
}

const char kUsage[] =
    "usage: bench [--quick] [--against FOLDER]...\n"
    "  --quick           a tiny run (a few passes) that only shows every figure is there\n"
    "  --against FOLDER  also times the seconds work of FOLDER's hookwatch.auf and chainlap.auf\n"
    "                    (another build's), side by side with this build's\n";

int usage(const std::string& why)
{
    fprintf(stderr, "bench: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main()
{
    const Sizes* sizes = &FULL;
    // The folders as UTF-8 from the wide command line, so that any folder name comes through.
    std::vector<std::string> args = refhost::arguments(), against;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick") {
            sizes = &QUICK;
        } else if (args[i] == "--against") {
            if (i + 1 >= args.size() || args[i + 1].compare(0, 2, "--") == 0)
                return usage("missing folder after --against");
            against.push_back(args[++i]);
        } else if (args[i] == "--help" || args[i] == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            return usage("unknown argument '" + args[i] + "'");
        }
    }
    g_frequency = (double)refhost::real_frequency();
    if (g_frequency <= 0) fail("no performance counter");
    if (!refhost::start()) fail("the reference host did not start");
    refhost::set_logging(false);

    printf("win32 build: i686 mingw-w64 g++ %s, Pentium MMX tuned generic, the plug-ins in general"
           " registers only; the .auf files load"
           " without the host's interception\n", __VERSION__);
    printf("counter: %.0f Hz (1 tick = %.1f ns); sizes: %s\n", g_frequency, 1e9 / g_frequency,
           sizes->name);
    fflush(stdout);
    Chain c = load_chain();
    span_bias(c, *sizes);
    fflush(stdout);
    fidelity(c, *sizes);
    fflush(stdout);
    callback_cost(c, *sizes);
    fflush(stdout);
    seconds_conversion(*sizes);
    fflush(stdout);
    heap_allocations(c, *sizes);
    fflush(stdout);
    seconds_work(c, against, *sizes);
    fflush(stdout);
    refhost::set_enabled(c.hookwatch, false);
    chainwatch_cost(against, *sizes);
    fflush(stdout);
    chainwatch_window(*sizes);
    refhost::shutdown();
    fflush(stdout);
    return 0;
}
