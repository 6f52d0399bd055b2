// The demo: the reference host runs the chain a user builds to time parts of a pass (the
// chainlap start point, the sample filter "spin 2ms", lap point chainlap2.auf, "spin 5ms", lap
// point chainlap3.auf, hookwatch timing the 5 ms filter, the sample filter "stutter 1ms/8ms",
// chainwatch timing every filter) as a user's session: chainwatch switched on, hookwatch first
// switched off, showing the ○/× status of a few filters as its track moves, then switched on.
// The first half of the passes are previews; then the host saves its output for the second half
// but the last pass, which is a preview again. It prints each preview pass's window texts in
// UTF-8 and a summary of the readings taken back from those texts, then the median pass's
// readings taken apart (the sample filters in the span, the plug-ins' own window work, the
// host's loop), the largest spike and chainwatch's table of the saved stretch, ending with its
// whole run of the saved output; writes the readings as TSV for a plot, and can keep its windows
// up for a screenshot. With --live it runs passes on the user's display, with no save, until a
// window is closed.
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/seconds_quotient.h"
#include "common/seconds_text.h"
#include "demo/spike.h"
#include "refhost/refhost.h"

namespace {

const char kUsage[] =
    "usage: demo [--passes N] [--every K] [--tsv FILE] [--hold FOLDER]\n"
    "       demo --live\n"
    "  --passes N     processing passes to run (3 to 1000000, default 200): those of the\n"
    "                 second quarter but its last, and of the second half but its last, run\n"
    "                 as the host saving its output twice, the stutter filter's long call\n"
    "                 every 10th in the second save\n"
    "  --every K      print every K-th pass in full (default: all of up to 20 passes, else\n"
    "                 about ten of them)\n"
    "  --tsv FILE     write every pass's readings there, tab-separated, for a plot\n"
    "  --hold FOLDER  after the last pass, write the screen area the filter windows take\n"
    "                 (WxH+X+Y) into FOLDER\\ready and keep the windows up until FOLDER\\release\n"
    "                 exists (at most two minutes), for a screenshot\n"
    "  --live         run the same chain on the display with hookwatch switched off, a pass\n"
    "                 every 50 ms, until a filter window is closed: move hookwatch's ID track\n"
    "                 and click its on/off box as in the host\n";

const long kDefaultPasses = 200;
const long kMinPasses = 3;            // a preview pass, a saved one and the preview after it
const long kMaxPasses = 1000000;      // keeps the readings below 24 MB (three doubles a pass)
const long kFullListingMax = 20;      // up to this many passes, every pass is printed in full
const int kHookwatchTextBox = 2234;   // control identifier of hookwatch's text box
const int kChainwatchTable = 2235;    // and of chainwatch's table
// chainwatch's timer (four times a second) shows the saved stretch once the preview pass after
// it has ended the save; the demo waits at most this long for that table.
const DWORD kSavedTableMs = 5000;
const long kTablePassesMin = 10, kTablePassesMax = 1000;  // chainwatch's "passes" track
const DWORD kHoldTimeoutMs = 120000;  // the windows stay up at most this long for a screenshot
const DWORD kSettleMs = 300;          // time for the windows to paint before the screenshot
const DWORD kProgressMs = 2000;       // longest silence between passes shown in full
const DWORD kLivePassMs = 50;         // --live: one pass in this many milliseconds
const DWORD kLivePrintMs = 1000;      // --live: the window texts printed this often

// The chain, in the order the host runs it. chainwatch stands last, after every lap point, so
// that each of its passes is one of the host's. The stutter filter stands after ペルナモ3, outside
// every lap point's span: its long calls show in chainwatch's table, not in the readings.
enum { START, SPIN_2MS, LAP_2, SPIN_5MS, LAP_3, HOOKWATCH, STUTTER, CHAINWATCH, CHAIN_LENGTH };
struct Link {
    const char* built;      // file in the build's .auf folder
    const char* installed;  // name in the plug-in folder; chainlap's copies take their role from it
    double spin_seconds;    // for the sample filters: how long they busy-wait (their nominal time)
};
// The sample filters "spin 2ms" and "spin 5ms" wait that long by the counter's own frequency;
// "stutter 1ms/8ms" waits 1 ms, and 8 ms on every 30th call.
const Link kChain[CHAIN_LENGTH] = {
    {"chainlap.auf", "chainlap.auf", 0},   {"spin-2ms.auf", "spin-2ms.auf", 0.002},
    {"chainlap.auf", "chainlap2.auf", 0},  {"spin-5ms.auf", "spin-5ms.auf", 0.005},
    {"chainlap.auf", "chainlap3.auf", 0},  {"hookwatch.auf", "hookwatch.auf", 0},
    {"stutter.auf", "stutter.auf", 0},     {"chainwatch.auf", "chainwatch.auf", 0},
};

// One reading as the user sees it: a window text that ends in seconds.
struct Reading {
    const char* label;   // where it shows, in the listing and the summary
    const char* column;  // its column title in the TSV (UTF-8)
    int filter;          // chain index of the filter whose window shows it
    bool text_box;       // hookwatch's text box; otherwise the filter window's title
    int decimals;        // 6 in hookwatch's notation, 5 in chainlap's
    std::vector<double> values;
    long missing;
};

struct Options {
    long passes = kDefaultPasses;
    long every = 0;  // 0: chosen from the number of passes
    const char* tsv = nullptr;
    const char* hold = nullptr;
    bool live = false;
};

int fail(const char* format, ...)
{
    fflush(stdout);
    va_list args;
    va_start(args, format);
    fputs("demo: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    refhost::shutdown();
    return 1;
}

int usage_error(const char* what, const char* argument)
{
    fprintf(stderr, "demo: %s%s%s%s\n%s", what, argument ? " '" : "",
            argument ? argument : "", argument ? "'" : "", kUsage);
    return 2;
}

// A decimal number without sign or spaces, within [low, high].
bool whole_number(const char* text, long low, long high, long* out)
{
    if (!text || !isdigit((unsigned char)text[0])) return false;
    char* end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (*end || errno || value < low || value > high) return false;
    *out = value;
    return true;
}

// Returns -1 when the demo should run, otherwise the exit code. The arguments are UTF-8 (from
// the wide command line), so that a path in any code page comes through; a value never starts
// with "--".
int parse_options(const std::vector<std::string>& args, Options* o)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const char* flag = args[i].c_str();
        const char* value = i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0
                                ? args[i + 1].c_str()
                                : nullptr;
        if (strcmp(flag, "--help") == 0 || strcmp(flag, "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(flag, "--live") == 0) {
            o->live = true;
            continue;
        }
        bool takes_value = strcmp(flag, "--passes") == 0 || strcmp(flag, "--every") == 0 ||
                           strcmp(flag, "--tsv") == 0 || strcmp(flag, "--hold") == 0;
        if (!takes_value) return usage_error("unknown argument", flag);
        if (!value) return usage_error("missing value after", flag);
        ++i;
        if (strcmp(flag, "--passes") == 0) {
            if (!whole_number(value, kMinPasses, kMaxPasses, &o->passes))
                return usage_error("--passes takes a whole number from 3 to 1000000, not", value);
        } else if (strcmp(flag, "--every") == 0) {
            if (!whole_number(value, 1, kMaxPasses, &o->every))
                return usage_error("--every takes a whole number from 1 to 1000000, not", value);
        } else if (strcmp(flag, "--tsv") == 0) {
            o->tsv = value;
        } else {
            o->hold = value;
        }
    }
    if (o->every == 0) o->every = o->passes <= kFullListingMax ? 1 : (o->passes + 9) / 10;
    return -1;
}

// The seconds at the end of a window text: the number after the last `marker`, followed by
// exactly `tail`. `number` gets the number's text as shown.
std::string reading_text(const Reading& r)
{
    return r.text_box ? refhost::child_text(r.filter, kHookwatchTextBox) : refhost::title(r.filter);
}

bool parse_reading(const Reading& r, const std::string& text, double* seconds, std::string* number)
{
    // hookwatch: "name：1.234568E-003(sec)" (full-width colon); chainlap: "name sec:1.23456E-003".
    return r.text_box ? refhost::seconds_in_text(text, "\x81\x46", "(sec)", seconds, number)
                      : refhost::seconds_in_text(text, " sec:", "", seconds, number);
}

void pump_for(DWORD ms)
{
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        refhost::pump_messages();
    }
}

bool file_exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Keeps the windows up, painted and answering, from `folder`\ready until `folder`\release. The
// ready file holds the screen area of the filter windows with a margin, as an X geometry
// (WxH+X+Y), so that the screenshot is cut to the windows whatever their sizes.
void hold_windows(const char* folder)
{
    std::string ready = std::string(folder) + "\\ready";
    std::wstring release = refhost::wide_from_utf8(std::string(folder) + "\\release");
    DeleteFileW(release.c_str());
    for (int i = 0; i < refhost::count(); ++i)
        RedrawWindow(refhost::record(i)->filter_window, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump_for(kSettleMs);
    const LONG kMargin = 8;
    RECT all = {0, 0, 0, 0};
    for (int i = 0; i < refhost::count(); ++i) {
        RECT r;
        if (GetWindowRect(refhost::record(i)->filter_window, &r)) UnionRect(&all, &all, &r);
    }
    all.left = std::max<LONG>(0, all.left - kMargin);
    all.top = std::max<LONG>(0, all.top - kMargin);
    FILE* marker = _wfopen(refhost::wide_from_utf8(ready).c_str(), L"w");
    if (!marker) {
        fprintf(stderr, "demo: cannot create %s; not holding the windows\n",
                ready.c_str());
        return;
    }
    fprintf(marker, "%ldx%ld+%ld+%ld\n", all.right + kMargin - all.left,
            all.bottom + kMargin - all.top, all.left, all.top);
    fclose(marker);
    DWORD start = GetTickCount();
    while (!file_exists(release)) {
        if (GetTickCount() - start > kHoldTimeoutMs) {
            fprintf(stderr, "demo: %s\\release did not appear; closing the windows\n",
                    folder);
            return;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        refhost::pump_messages();
    }
}

double median_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The passes of the two saves: the second quarter of them and the second half, each but its last
// (a preview, which ends it); the first empty for a run too short for it.
struct Save {
    long from, to;
    long passes() const { return to >= from ? to - from + 1 : 0; }
    bool holds(long pass) const { return pass >= from && pass <= to; }
};

Save first_save_of(long passes)
{
    return {passes / 4 + 1, passes / 2 - 1};
}

Save save_of(long passes)
{
    return {passes / 2 + 1, passes - 1};
}

// The stutter filter's long call, every this many calls in the second save (30 before).
const int32_t kSecondSaveEvery = 10;
// chainwatch's frame budget: 10 ms, which the stutter filter's long calls go over.
const int32_t kTargetFps = 100;

void print_summary(const std::vector<Reading>& readings, long passes, const Save& first,
                   const Save& save)
{
    if (first.passes())
        printf("\nsummary of the %ld preview passes (1 to %ld, %ld and %ld; the saved ones show no"
               " readings),\nin seconds as the windows show them:\n",
               passes - first.passes() - save.passes(), first.from - 1, save.from - 1, passes);
    else
        printf("\nsummary of the %ld preview passes (1 to %ld and %ld; the saved ones show no"
               " readings),\nin seconds as the windows show them:\n",
               passes - save.passes(), save.from - 1, passes);
    printf("  %-24s %7s  %-14s %-14s %-14s %s\n", "reading", "passes", "min", "median", "max",
           "last");
    for (const Reading& r : readings) {
        printf("  %-24s %7u", r.label, (unsigned)r.values.size());
        if (r.values.empty()) {
            printf("  (no reading)\n");
            continue;
        }
        double figures[4] = {*std::min_element(r.values.begin(), r.values.end()),
                             median_of(r.values),
                             *std::max_element(r.values.begin(), r.values.end()),
                             r.values.back()};
        for (int k = 0; k < 4; ++k) {
            char text[SCIENTIFIC_TEXT_SIZE];
            format_scientific(text, figures[k], r.decimals);
            printf(k < 3 ? "  %-13s" : "  %s\n", text);
        }
    }
}

// Host-side timings of one pass, in seconds: the host reads the counter around each filter call.
struct PassTimes {
    double spin_2ms;      // the 2 ms filter's call
    double spin_5ms;      // the 5 ms filter's call, hookwatch's measuring callback included
    double lap_2;         // lap point ペルナモ2's call: its reading, then its title update
};

// The seconds as the plug-ins compute them, so that the host's figures and theirs compare.
double seconds_of(int64_t ticks, int64_t frequency)
{
    return double_from_bits(seconds_bits(ticks, frequency));
}

PassTimes pass_times(int64_t frequency)
{
    return {seconds_of(refhost::call_ticks(SPIN_2MS), frequency),
            seconds_of(refhost::call_ticks(SPIN_5MS), frequency),
            seconds_of(refhost::call_ticks(LAP_2), frequency)};
}

// One pass's lap readings taken apart, in microseconds, the unit the breakdown prints (a
// thousandth of a millisecond). ペルナモ2's span holds the 2 ms filter and the host's loop around
// it. ペルナモ3's span holds both sample filters (the 5 ms one as hookwatch reads it), the window
// work of the plug-ins in between (ペルナモ2's whole call, hookwatch's callback less its reading:
// its text box and counter reads) and the rest: the host's own loop between the calls and the
// calls' way in and out, plus any time the process lost the processor there. Each measured part
// is rounded to the unit once and the host's loop is the reading less the other parts, so the
// parts as printed add up to the reading as printed, exactly.
struct PassParts {
    long pass;
    int64_t lap2, lap2_filters, lap2_rest;
    int64_t lap3, lap3_filters, lap_title, text_box, lap3_rest;
};

int64_t microseconds(double seconds)
{
    return llround(seconds * 1e6);
}

// Microseconds as milliseconds with three decimals, digit for digit.
std::string ms_text(int64_t us)
{
    const uint64_t magnitude = us < 0 ? 0 - (uint64_t)us : (uint64_t)us;
    char text[32];  // a sign, 16 digits, the point, three decimals and the terminator
    snprintf(text, sizeof text, "%s%llu.%03llu", us < 0 ? "-" : "",
             (unsigned long long)(magnitude / 1000), (unsigned long long)(magnitude % 1000));
    return text;
}

void add_parts(std::vector<PassParts>* parts, long pass, const std::vector<Reading>& readings,
               const PassTimes& t)
{
    const std::vector<double>& lap2 = readings[0].values;
    const std::vector<double>& lap3 = readings[1].values;
    const std::vector<double>& hooked = readings[2].values;
    size_t n = parts->size() + 1;
    if (lap2.size() < n || lap3.size() < n || hooked.size() < n) return;  // a reading was missing
    const int64_t spin_2ms = microseconds(t.spin_2ms), hooked_call = microseconds(hooked.back());
    PassParts p;
    p.pass = pass;
    p.lap2 = microseconds(lap2.back());
    p.lap2_filters = spin_2ms;
    p.lap2_rest = p.lap2 - p.lap2_filters;
    p.lap3 = microseconds(lap3.back());
    p.lap3_filters = spin_2ms + hooked_call;
    p.lap_title = microseconds(t.lap_2);
    p.text_box = microseconds(t.spin_5ms) - hooked_call;
    p.lap3_rest = p.lap3 - p.lap3_filters - p.lap_title - p.text_box;
    parts->push_back(p);
}

// The pass whose `reading` is the median one (the lower of the two middle ones).
const PassParts& median_pass(const std::vector<PassParts>& parts, int64_t PassParts::*reading)
{
    std::vector<const PassParts*> order;
    for (const PassParts& p : parts) order.push_back(&p);
    // Stable, as the spike's split is, so that both name the same pass among equal readings.
    std::stable_sort(order.begin(), order.end(),
                     [reading](const PassParts* a, const PassParts* b) { return a->*reading < b->*reading; });
    return *order[(order.size() - 1) / 2];
}

// In milliseconds.
double median_part(const std::vector<PassParts>& parts, int64_t PassParts::*part)
{
    std::vector<double> values;
    for (const PassParts& p : parts) values.push_back(p.*part / 1000.0);
    return median_of(values);
}

void print_breakdown(const std::vector<Reading>& readings, const std::vector<PassParts>& parts)
{
    if (parts.empty()) return;
    const double ms = 1000;
    const double nominal_2 = kChain[SPIN_2MS].spin_seconds * ms;
    const double nominal_5 = kChain[SPIN_5MS].spin_seconds * ms;
    printf("\nwhat each reading holds, in milliseconds: the pass with the median reading of %u,"
           " taken\napart (the host times every filter call with its own counter reads; the parts"
           " add up\nto the reading):\n", (unsigned)parts.size());
    printf("  %-24s %6s %8s %8s %15s %12s %12s\n", "reading", "pass", "reading", "nominal",
           "sample filters", "window work", "host's loop");
    const PassParts& m2 = median_pass(parts, &PassParts::lap2);
    printf("  %-24s %6ld %8s %8.3f %15s %12s %12s  (the 2 ms filter)\n", readings[0].label,
           m2.pass, ms_text(m2.lap2).c_str(), nominal_2, ms_text(m2.lap2_filters).c_str(),
           ms_text(0).c_str(), ms_text(m2.lap2_rest).c_str());
    const PassParts& m3 = median_pass(parts, &PassParts::lap3);
    const int64_t window_work = m3.lap_title + m3.text_box;
    printf("  %-24s %6ld %8s %8.3f %15s %12s %12s  (the 2 ms and 5 ms filters)\n",
           readings[1].label, m3.pass, ms_text(m3.lap3).c_str(), nominal_2 + nominal_5,
           ms_text(m3.lap3_filters).c_str(), ms_text(window_work).c_str(),
           ms_text(m3.lap3_rest).c_str());
    printf("  %-24s %6s %8.3f %8.3f %15s %12s %12s  (the 5 ms filter's call alone)\n",
           readings[2].label, "median", median_of(readings[2].values) * ms, nominal_5, "-", "none",
           "-");
    printf("  window work in %s's span, pass %ld: ペルナモ2's call (its reading and title\n"
           "  update) %s + hookwatch's text box (its callback less its reading) %s = %s;\n"
           "  the host's loop is its own work between the calls, the calls' way in and out, and"
           " any\n  time the process lost the processor there. Medians over the preview passes:\n"
           "  ペルナモ2's call %.3f, hookwatch's text box %.3f, the host's loop %.3f\n",
           readings[1].label, m3.pass, ms_text(m3.lap_title).c_str(),
           ms_text(m3.text_box).c_str(), ms_text(window_work).c_str(),
           median_part(parts, &PassParts::lap_title), median_part(parts, &PassParts::text_box),
           median_part(parts, &PassParts::lap3_rest));

    // The largest reading of ペルナモ3 against the median one, part by part: the parts of each
    // pass add up to its reading, so their differences add up to the readings' difference.
    std::vector<demo::PassSplit> splits;
    for (const PassParts& p : parts)
        splits.push_back({p.pass, p.lap3, {p.lap3_filters, p.lap_title, p.text_box, p.lap3_rest}});
    const char* const kPartNames[demo::SPIKE_PARTS] = {"the sample filters", "ペルナモ2's call",
                                                       "hookwatch's text box", "the host's loop"};
    demo::Spike spike;
    demo::split_spike(splits, &spike);
    std::string growth;
    for (int k = 0; k < demo::SPIKE_PARTS; ++k)
        growth += std::string(k ? ", " : "") + kPartNames[k] + " " +
                  (spike.growth[k] >= 0 ? "+" : "") + ms_text(spike.growth[k]);
    printf("  spikes: the largest reading of %s, %s in pass %ld, lies %s above the median\n"
           "  one, %s in pass %ld; part by part, adding up to that:\n  %s;\n"
           "  most in %s. A spike is a window update that waited (for wine's server or the\n"
           "  display) or time the process lost the processor to other work (preemption); the\n"
           "  sample filters end their wait by the counter, so they seldom grow\n",
           readings[1].label, ms_text(spike.top->reading).c_str(), spike.top->pass,
           ms_text(spike.excess).c_str(), ms_text(spike.median->reading).c_str(),
           spike.median->pass, growth.c_str(), kPartNames[spike.largest]);
}

// The heading of the second part of chainwatch's table once it shows the saved output, in code
// page 932: "保存した出力: N パス".
std::string saved_heading(long passes)
{
    return "\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD: " + std::to_string(passes) +
           " \x83\x70\x83\x58";
}

// Delivers messages until chainwatch's box shows the saved output of `save` (its timer shows the
// saved stretch once the save has ended), at most kSavedTableMs. False when it did not.
bool wait_for_saved_table(const Save& save)
{
    const std::string heading = saved_heading(save.passes());
    const DWORD start = GetTickCount();
    for (;;) {
        for (const std::string& line :
             refhost::text_lines(refhost::child_text(CHAINWATCH, kChainwatchTable)))
            if (line == heading) return true;
        if (GetTickCount() - start >= kSavedTableMs) return false;
        pump_for(50);
    }
}

// chainwatch's table as its box holds it, indented, in UTF-8: its first part, the saved stretch
// (its last `track_passes` passes), then its second part, the saved output's whole run, last.
void print_table(const Save& save, long track_passes, bool compared)
{
    std::vector<std::string> lines =
        refhost::text_lines(refhost::child_text(CHAINWATCH, kChainwatchTable));
    auto second = std::find(lines.begin(), lines.end(), saved_heading(save.passes()));
    printf("\nchainwatch's table once the save has ended, as its window shows it: the saved passes"
           " %ld to\n%ld (the last of them, as many as its passes track says), each figure a"
           " filter's own call\nwith the counter read right before and after it; a lap point's"
           " row is its whole call,\ntitle update included. chainwatch stands last in the chain,"
           " so that each of its passes\nis one of the host's; it writes the table from the window"
           " thread, outside every pass:\n", std::max(save.from, save.to - track_passes + 1),
           save.to);
    auto first_end = second;
    while (first_end != lines.begin() && first_end[-1].empty()) --first_end;
    for (auto line = lines.begin(); line != first_end; ++line)
        printf("  %s\n", refhost::utf8_from_cp932(*line).c_str());
    if (second == lines.end()) return;
    printf("\nbelow it, the saved output's whole run: every call of the %ld saved passes, %ld to"
           " %ld; per\nfilter its calls, total seconds, mean, 99th percentile and maximum (ms),"
           " share%s:\n", save.passes(), save.from, save.to,
           compared ? ",\nand its mean against the first save's (前回比: the stutter filter's long"
                      " call came every\n10th call in this save, every 30th in the first)"
                    : "");
    for (auto line = second; line != lines.end(); ++line)
        printf("  %s\n", refhost::utf8_from_cp932(*line).c_str());
}

// As a user starts: hookwatch switched off, its text box showing each filter it is pointed at,
// with "○" for a filter that has a processing callback and "×" for one that has none.
void show_status_session()
{
    refhost::set_enabled(HOOKWATCH, false);
    printf("\nhookwatch switched off; its text box as its ID track moves:\n");
    for (int id : {START, SPIN_2MS, HOOKWATCH, SPIN_5MS}) {
        refhost::set_track(HOOKWATCH, 0, id);
        printf("  ID %d  %s\n", id,
               refhost::utf8_from_cp932(refhost::child_text(HOOKWATCH, kHookwatchTextBox)).c_str());
    }
    refhost::set_enabled(HOOKWATCH, true);
    printf("hookwatch switched on, timing filter %d\n", SPIN_5MS);
}

void print_texts(const std::vector<Reading>& readings)
{
    for (const Reading& r : readings)
        printf("  %-24s %s\n", r.label, refhost::utf8_from_cp932(reading_text(r)).c_str());
}

// --live: passes at a steady pace on the user's display, the windows answering in between, so
// that moving hookwatch's track or clicking an on/off box reaches the plug-ins as in the host.
int run_live(const std::vector<Reading>& readings)
{
    printf("\nlive: a pass every %lu ms; hookwatch is switched off. Move its ID track to pick a"
           " filter,\nclick its on/off box to time it; close any filter window to end.\n",
           (unsigned long)kLivePassMs);
    fflush(stdout);
    long passes = 0;
    const DWORD start = GetTickCount();
    DWORD next_pass = start, next_print = next_pass + kLivePrintMs;
    while (!refhost::close_requested()) {
        DWORD now = GetTickCount();
        if ((int32_t)(now - next_pass) >= 0) {
            refhost::run_pass();
            passes++;
            // On a fixed schedule: a late wake-up delays one pass, not every one after it.
            // After a stall of more than a pass, the schedule starts again from now.
            next_pass += kLivePassMs;
            if ((int32_t)(now - next_pass) >= (int32_t)kLivePassMs) next_pass = now + kLivePassMs;
        }
        if ((int32_t)(now - next_print) >= 0) {
            printf("pass %ld\n", passes);
            print_texts(readings);
            fflush(stdout);
            next_print = now + kLivePrintMs;
        }
        DWORD wait = (int32_t)(next_pass - now) > 0 ? next_pass - now : 0;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
        refhost::pump_messages();
    }
    DWORD ran = GetTickCount() - start;
    printf("live: a window was closed after %ld passes in %lu ms (a pass every %.1f ms)\n", passes,
           (unsigned long)ran, passes ? (double)ran / passes : 0.0);
    return 0;
}

}  // namespace

int main()
{
    Options o;
    std::vector<std::string> args = refhost::arguments();
    int exit_code = parse_options(args, &o);
    if (exit_code >= 0) return exit_code;
    SetConsoleOutputCP(CP_UTF8);  // a Windows console then shows the UTF-8 output as such

    if (!refhost::start()) return fail("cannot make the plug-in folder");
    refhost::set_logging(false);  // the log would grow on every counter read of the sample filters
    std::vector<std::string> names;
    for (const Link& link : kChain) {
        if (!refhost::install_built(link.built, link.installed))
            return fail("cannot install %s from %s (is it built?)", link.installed,
                        refhost::built_auf(link.built).c_str());
        names.push_back(link.installed);
    }
    // The plug-ins call the real counter and message box, as in the host; nothing is scripted.
    refhost::LoadOptions load;
    load.intercept = false;
    if (refhost::load_chain(names, load) != 0) return fail("a plug-in of the chain failed to load");
    // Without a display wine makes no windows: the texts would stay empty and --live never end.
    for (int i = 0; i < CHAIN_LENGTH; ++i)
        if (!refhost::record(i)->filter_window)
            return fail("cannot open the filter windows (is the display there?)");
    for (int i = 0; i < CHAIN_LENGTH; ++i)
        if (!refhost::startup_result(i))
            return fail("%s did not start (its func_startup returned 0)", kChain[i].installed);

    int64_t frequency = refhost::real_frequency();
    refhost::lay_out_windows(CHAINWATCH, 0);  // chainwatch's window is taller than a row

    printf("chain of %d filters, performance counter at %lld ticks per second:\n", CHAIN_LENGTH,
           (long long)frequency);
    for (int i = 0; i < CHAIN_LENGTH; ++i) {
        char role[64];  // the longest: "spins " + a %g + " ms"
        if (kChain[i].spin_seconds > 0)
            snprintf(role, sizeof role, "spins %g ms", kChain[i].spin_seconds * 1000);
        else if (i == STUTTER)
            snprintf(role, sizeof role, "spins 1 ms (8 ms every 30th)");
        else if (i == START)
            snprintf(role, sizeof role, "start point");
        else if (i == HOOKWATCH)
            snprintf(role, sizeof role, o.live ? "switched off" : "times filter %d", SPIN_5MS);
        else if (i == CHAINWATCH)
            snprintf(role, sizeof role, "times every filter");
        else
            snprintf(role, sizeof role, "lap point");
        const char* name = refhost::record(i)->display_name;
        printf("  [%d] %-14s %-30s %s\n", i, kChain[i].installed, role,
               refhost::utf8_from_cp932(name ? name : "").c_str());
    }

    std::vector<Reading> readings = {
        {"chainlap2.auf title", "chainlap2.auf: start to lap point ペルナモ2", LAP_2, false, 5, {}, 0},
        {"chainlap3.auf title", "chainlap3.auf: start to lap point ペルナモ3", LAP_3, false, 5, {}, 0},
        {"hookwatch.auf text box", "hookwatch.auf: the 5 ms filter alone", HOOKWATCH, true, 6, {}, 0},
    };
    // chainwatch before hookwatch, so that hookwatch's entry stands over chainwatch's on the 5 ms
    // filter: chainwatch then times the filter alone, and hookwatch, switched off first, gives
    // chainwatch's entry back.
    if (o.live) {
        refhost::set_enabled(CHAINWATCH, true);
        refhost::set_enabled(HOOKWATCH, false);
        int rc = run_live(readings);
        refhost::set_enabled(HOOKWATCH, false);  // puts a hooked callback back
        refhost::set_enabled(CHAINWATCH, false);
        refhost::shutdown();
        return rc;
    }
    // Its table covers every pass, within its track's range.
    const int32_t table_passes =
        (int32_t)std::max<long>(kTablePassesMin, std::min<long>(o.passes, kTablePassesMax));
    refhost::set_track(CHAINWATCH, 0, table_passes);
    refhost::set_track(CHAINWATCH, 1, kTargetFps);
    refhost::set_enabled(CHAINWATCH, true);
    printf("\nchainwatch switched on, timing every filter, its passes track at %ld, its frame"
           " budget at %ld fps\n", (long)table_passes, (long)kTargetFps);
    show_status_session();
    for (Reading& r : readings) r.values.reserve(o.passes);

    FILE* tsv = nullptr;
    if (o.tsv) {
        tsv = _wfopen(refhost::wide_from_utf8(o.tsv).c_str(), L"w");
        if (!tsv) return fail("cannot write %s", o.tsv);
        fprintf(tsv, "pass");
        for (const Reading& r : readings) fprintf(tsv, "\t%s", r.column);
        fprintf(tsv, "\tthe sample filters in ペルナモ3's span, as the host times them"
                     "\tthe 5 ms filter's call, as the host times it"
                     "\tthe host saving its output (1) or previewing (0)\n");
    }
    if (o.every > 1)
        printf("showing pass 1, then one pass in every %ld, and the last"
               " (--every K changes that)\n", o.every);
    fflush(stdout);

    // While the host saves, the lap points and hookwatch leave their windows' texts as they are:
    // the saved passes have no readings, and the texts must be those of the pass before them.
    const Save first = first_save_of(o.passes), save = save_of(o.passes);
    std::vector<std::string> texts_before_save;
    int texts_changed = 0;
    std::vector<PassParts> parts;
    parts.reserve(o.passes);
    DWORD last_output = GetTickCount();
    for (long pass = 1; pass <= o.passes; ++pass) {
        const bool saving = first.holds(pass) || save.holds(pass);
        // A first save, to compare the second with.
        if (first.passes() && pass == first.from) {
            refhost::set_saving(true);
            printf("passes %ld to %ld: the host saves its output a first time\n", first.from,
                   first.to);
        } else if (first.passes() && pass == first.to + 1) {
            refhost::set_saving(false);
            refhost::set_track(STUTTER, 0, kSecondSaveEvery);
            printf("the first save has ended; the stutter filter's long call comes every %ldth"
                   " call from now on\n", (long)kSecondSaveEvery);
        }
        if (pass == save.from) {
            for (const Reading& r : readings) texts_before_save.push_back(reading_text(r));
            refhost::set_saving(true);
            printf("passes %ld to %ld: the host saves its output, and the lap points and hookwatch"
                   " leave\ntheir windows' texts as they are\n", save.from, save.to);
        } else if (pass == save.to + 1) {
            std::string changed;
            for (size_t k = 0; k < readings.size(); ++k)
                if (reading_text(readings[k]) != texts_before_save[k])
                    changed += std::string(changed.empty() ? "" : ", ") + readings[k].label;
            refhost::set_saving(false);
            texts_changed = !changed.empty();
            if (texts_changed)
                printf("the save has ended: these texts changed while the host saved: %s\n",
                       changed.c_str());
            else
                printf("the save has ended: the titles and hookwatch's text box kept the texts of"
                       " pass %ld\n", save.from - 1);
        }
        refhost::run_pass();
        PassTimes times = pass_times(frequency);
        bool shown = pass == 1 || pass == o.passes || pass % o.every == 0;
        if (shown) {
            printf("pass %ld/%ld (%ld%%)%s\n", pass, o.passes, pass * 100 / o.passes,
                   saving ? ", saved" : "");
            last_output = GetTickCount();
        } else if (GetTickCount() - last_output >= kProgressMs) {
            printf("  ... pass %ld/%ld (%ld%%)\n", pass, o.passes, pass * 100 / o.passes);
            fflush(stdout);
            last_output = GetTickCount();
        }
        if (tsv) fprintf(tsv, "%ld", pass);
        for (Reading& r : readings) {
            if (saving) {
                if (tsv) fprintf(tsv, "\tNA");
                continue;
            }
            std::string text = reading_text(r), number;
            double seconds;
            if (parse_reading(r, text, &seconds, &number)) {
                r.values.push_back(seconds);
            } else {
                r.missing++;
                number = "NA";
            }
            if (tsv) fprintf(tsv, "\t%s", number.c_str());
            if (shown) printf("  %-24s %s\n", r.label, refhost::utf8_from_cp932(text).c_str());
        }
        if (!saving) add_parts(&parts, pass, readings, times);
        // The sample filters in ペルナモ3's span as the host times them: the plot's floor of
        // that reading, above which lies its window work.
        if (tsv && parts.size() && parts.back().pass == pass)
            fprintf(tsv, "\t%.6f", parts.back().lap3_filters / 1e6);
        else if (tsv)
            fprintf(tsv, "\tNA");
        // Written as hookwatch writes its reading (seconds, seven digits): the rounding keeps the
        // order of the two, so the host's timing bounds hookwatch's text from above.
        if (tsv) {
            char call[SCIENTIFIC_TEXT_SIZE];
            format_scientific(call, times.spin_5ms, 6);
            fprintf(tsv, "\t%s\t%d\n", call, saving ? 1 : 0);
        }
        if (shown) fflush(stdout);
    }
    if (tsv) fclose(tsv);
    const bool saved_table = wait_for_saved_table(save);

    print_summary(readings, o.passes, first, save);
    print_breakdown(readings, parts);
    print_table(save, table_passes, first.passes() > 0);
    fflush(stdout);
    if (o.hold) hold_windows(o.hold);

    refhost::set_enabled(HOOKWATCH, false);  // puts chainwatch's entry back on the 5 ms filter
    refhost::set_enabled(CHAINWATCH, false); // and the filters' own callbacks
    refhost::shutdown();
    int incomplete = texts_changed;
    if (!saved_table) {
        fprintf(stderr, "demo: chainwatch's table did not show the saved output of %ld passes"
                " within %lu ms\n", save.passes(), (unsigned long)kSavedTableMs);
        incomplete = 1;
    }
    for (const Reading& r : readings) {
        if (!r.missing) continue;
        fprintf(stderr, "demo: %s showed no seconds on %ld of %ld preview passes\n", r.label,
                r.missing, o.passes - first.passes() - save.passes());
        incomplete = 1;
    }
    return incomplete;
}
