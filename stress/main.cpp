// The stress run: a seeded random walk through what a host can do to both plug-ins, checked step
// by step against a model of each (walk.cpp, checks.cpp, model_*.cpp). The same seed, passes
// and loads replay the same run.
//   stress [--seed S] [--passes N] [--loads M] [--trace-from K] [--until K]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "stress/stress.h"

using namespace stress;

namespace {

// Turns the command line into g_options, then drives the walk until it has done enough passes and
// load cycles or reached the step limit. main seeds the generator and builds the filters and lap
// names before calibrate; only if that succeeds does it begin a host, alternate take_step with
// end_of_step, and end the host. Progress, totals and the replay command come from the shared
// counters in g_stats, g_passed and g_failed. The exit code is 0 for a run without failed checks,
// 1 for failed checks and 2 for a bad command line.
const char kUsage[] =
    "usage: stress [--seed S] [--passes N] [--loads M] [--trace-from STEP] [--until STEP]\n"
    "  --seed S          seed of the walk (0 to 4294967295, default 1); the same seed, passes\n"
    "                    and loads replay it\n"
    "  --passes N        processing passes to run at least (default 100000)\n"
    "  --loads M         load and unload cycles of .auf modules at least (0 up, default 1000)\n"
    "  --trace-from K    print every step from step K on\n"
    "  --until K         end the walk after step K (with the same options, a replay up to K)\n"
    "  N and K run from 1, and every number up to 2147483647\n";

const DWORD kProgressMs = 10000;  // longest silence between progress lines

// The numeric options, each with its range; a value outside it is refused, not clamped.
struct NumberOption {
    const char* flag;
    // Both ends are allowed values. They are long long because the seed's upper end does not fit a
    // 32-bit long.
    long long low, high;
    // Called only with a value already within the range, so the casts to long in the table lose
    // nothing.
    void (*set)(long long value);
};
const NumberOption kNumberOptions[] = {
    {"--seed", 0, 4294967295LL, [](long long v) { g_options.seed = (uint64_t)v; }},
    {"--passes", 1, 2147483647, [](long long v) { g_options.passes = (long)v; }},
    {"--loads", 0, 2147483647, [](long long v) { g_options.loads = (long)v; }},
    {"--trace-from", 1, 2147483647, [](long long v) { g_options.trace_from = (long)v; }},
    {"--until", 1, 2147483647, [](long long v) { g_options.until = (long)v; }},
};

// A decimal number without sign or spaces, within [low, high].
bool parse_number(const char* text, long long low, long long high, long long* out)
{
    // strtoll itself would skip leading blanks and take a sign, so the first character must be a
    // digit; this also refuses an empty text.
    if (*text < '0' || *text > '9') return false;
    char* end;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // "12x" stops at the x and is refused; a number too big for long long comes back clamped and
    // shows only in errno. On refusal *out stays unwritten.
    if (*end != '\0' || errno || v < low || v > high) return false;
    *out = v;
    return true;
}

// Returns the exit code, so that main can report and leave in one statement.
int usage(const std::string& why)
{
    fprintf(stderr, "stress: %s\n%s", why.c_str(), kUsage);
    return 2;
}

void print_summary(DWORD milliseconds)
{
    const Stats& s = g_stats;
    // The arguments match the formats by position only, and nearly all are long, so a swapped pair
    // would compile and print wrong totals. The added 1 stands for the shutdown main does itself
    // after the walk.
    printf("stress: seed %llu, %ld steps, %ld passes (%ld while saving), %ld load cycles "
           "(%ld lap points, %ld start point, %ld hookwatch, %ld at %ld host shutdowns), %.1f s\n",
           (unsigned long long)g_options.seed, s.steps, s.passes, s.saving_passes, s.cycles,
           s.lap_cycles, s.start_cycles, s.hookwatch_cycles, s.shutdown_unloads, s.restarts + 1,
           milliseconds / 1000.0);
    printf("  hookwatch: %ld hooks (%ld by the second copy, %ld over the other copy's hook, "
           "%ld through an entry made for the same callback before), %ld measured calls, %ld warnings, %ld window-ready repeats (%ld text boxes failed), "
           "%ld hooked filters taken out of the chain and %ld moved down in it, %ld unloads "
           "while hooked, %ld loads of a copy still mapped, %ld copies pinned; %ld duplicated "
           "records, %ld saved callbacks written into another record that held the hook's "
           "entry (%ld of them another filter's, mended), %ld host actions while a warning "
           "was up\n",
           s.hooks, s.second_copy_hooks, s.stacked_hooks, s.reused_entries, s.measured_calls, s.warnings,
           s.window_readies, s.failed_creations, s.hooked_removed, s.hooked_moved,
           s.hookwatch_unloaded_hooked, s.held_reloads, s.pinned_copies, s.duplicates,
           s.copies_restored, s.handovers_mended, s.box_actions);
    printf("  other parties: %ld replaced and %ld chained words, %ld chained calls, %ld put back, "
           "%ld planted entries\n",
           s.replaced, s.chained, s.chained_calls, s.put_back, s.planted);
    printf("  chainlap: %ld lap readings, %ld start captures, at most %ld lap points in the chain, "
           "%ld unloads of a pinned start point\n",
           s.lap_calls, s.start_captures, s.most_laps, s.start_unloaded_pinned);
    printf("  hosts: %ld reusing records (%ld records given to another filter); %ld threaded "
           "phases: %ld passes on the host's thread, %ld messages meanwhile, %ld texts checked\n",
           s.reusing_hosts, s.reused_records, s.threaded_phases, s.threaded_passes,
           s.threaded_messages, s.texts_checked);
    printf("  passes while a hooked hookwatch was unloaded: %ld; while a pinned start point was "
           "unloaded: %ld; records repaired after a failure: %ld; stale entries that "
           "led into a departed filter, mended: %ld\n",
           s.passes_after_hooked_unload, s.passes_after_start_unload, s.repairs, s.stale_repairs);
    // The replay repeats passes and loads as well as the seed, since restarts and threaded phases
    // are spread over the passes. Tracing starts 30 steps early but not below 1, the lowest step
    // the option takes: a failure at step 100 traces from 70, one at step 12 from 1.
    if (g_failed)
        printf("first failure at step %ld; replay: tools/stress --seed %llu --passes %ld "
               "--loads %ld --trace-from %ld --until %ld\n",
               g_first_failed_step, (unsigned long long)g_options.seed, g_options.passes,
               g_options.loads,
               g_first_failed_step > 30 ? g_first_failed_step - 30 : 1, g_first_failed_step);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        const NumberOption* option = nullptr;
        // The whole argument must equal the flag, so "--seed=5" is unknown; the value is a
        // separate argument.
        for (const NumberOption& o : kNumberOptions)
            if (strcmp(a, o.flag) == 0) option = &o;
        if (!option) return usage("unknown argument '" + std::string(a) + "'");
        // Must come before the ++i below, which would otherwise hand parse_number the null pointer
        // that ends argv.
        if (i + 1 >= argc) return usage("missing value after " + std::string(a));
        long long v;
        if (!parse_number(argv[++i], option->low, option->high, &v))
            return usage(std::string(a) + " takes a whole number from " +
                         std::to_string(option->low) + " to " + std::to_string(option->high) +
                         ", not '" + argv[i] + "'");
        option->set(v);
    }

    DWORD started = GetTickCount();
    // Seeded before anything below can draw from the generator, or the same seed would not replay
    // the run.
    g_rng = g_options.seed;
    make_builtins();
    std::vector<std::string> names = make_lap_names();
    for (const std::string& n : names) g_laps.push_back(LapFile{n, lap_display(n), false, false, false, 1.0});
    printf("stress: seed %llu, at least %ld passes and %ld load cycles\n",
           (unsigned long long)g_options.seed, g_options.passes, g_options.loads);
    fflush(stdout);
    // Only the passes' counter and frequency reads are counted from the log.
    refhost::set_logging(false);

    if (calibrate()) {
        begin_host();
        // A progress line at every tenth of the passes, and at least every kProgressMs.
        long next_progress = g_options.passes / 10;
        DWORD last_line = GetTickCount();
        // Both goals must be met: 100000 passes with 900 of 1000 load cycles goes on. A negative
        // until means no step limit.
        while ((g_stats.passes < g_options.passes || g_stats.cycles < g_options.loads) &&
               (g_options.until < 0 || g_stats.steps < g_options.until)) {
            take_step();
            end_of_step();
            // With fewer than 10 passes asked for, the tenth is 0 and only the time limit brings
            // progress lines.
            bool tenth = next_progress > 0 && g_stats.passes >= next_progress;
            // The unsigned difference stays right when the tick count wraps around to 0.
            if (tenth || GetTickCount() - last_line >= kProgressMs) {
                printf("  ... %ld steps, %ld passes, %ld load cycles, %lld checks passed, "
                       "%lld failed, %.0f s\n",
                       g_stats.steps, g_stats.passes, g_stats.cycles, g_passed, g_failed,
                       (GetTickCount() - started) / 1000.0);
                fflush(stdout);
                last_line = GetTickCount();
                // One step may cross several tenths: at 25000 of 100000 passes the mark goes from
                // 10000 to 30000 after a single line. A line printed for time alone leaves the
                // mark where it is.
                while (next_progress > 0 && g_stats.passes >= next_progress)
                    next_progress += g_options.passes / 10;
            }
        }
        step("shut the host down");
        // Ends the host before the summary, so that what the shutdown counts or checks is in the
        // totals and the exit code.
        end_host();
    }
    print_summary(GetTickCount() - started);
    printf("%lld passed, %lld failed\n", g_passed, g_failed);
    fflush(stdout);
    return g_failed ? 1 : 0;
}
