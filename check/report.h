// timing-check's portable part: the figures of one run, what they add up to, and the report a
// user reads, in Japanese and English. No Windows here: the program (timing_check.cpp) measures,
// this file sums up and writes the words, and the native tests check both.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace check {

// Median, largest value and count of a set of figures (seconds or ticks).
struct Spread {
    double median = 0;
    double max = 0;
    long count = 0;
};
Spread spread_of(std::vector<double> values);

// Follows a stream of counter reads, each compared with the one before it, whichever processor
// made it: a counter that differs between processors shows as a read below the last one.
struct CounterWatch {
    long reads = 0;
    long backward_steps = 0;  // reads below the one before them
    int64_t largest_back = 0; // ticks of the largest such step
    int64_t last = 0;
    void read(int64_t value);
};

// The demo's three readings, in the order the report lists them.
enum { READ_LAP_2, READ_LAP_3, READ_HOOKWATCH, READINGS };

// One pass with hookwatch switched on (seconds): the readings as the windows show them, and the
// host's own timing of the calls in ペルナモ3's span, each from right before to right after it.
struct Pass {
    double reading[READINGS];
    double spin_2ms, spin_5ms, lap_2, lap_3;
};

// ペルナモ3's reading taken apart; the parts add up to it.
struct Breakdown {
    double reading = 0;
    double filters = 0;   // the 2 ms filter as the host timed it, the 5 ms one as hookwatch read it
    double lap_point = 0; // ペルナモ2's whole call: its counter read and title update
    double text_box = 0;  // hookwatch's call less its reading: its text-box update
    double loop = 0;      // the rest: the host's own loop between and around the calls
};

struct Findings {
    std::string version;     // of the release
    std::string when;        // local date and time of the run
    // The PC.
    std::string windows;     // e.g. "Windows XP 5.1.2600 Service Pack 3"
    std::string wine;        // the wine version when run under wine, else empty
    std::string processor;   // the processor's own name
    int processors = 0;      // the PC's
    bool mmx = false;
    // The counter.
    int64_t frequency = 0;   // ticks per second
    double read_seconds = 0; // cost of one read (median)
    CounterWatch watch;      // all reads of the processor tour
    int processors_visited = 0;  // those the check could use (its affinity) and read on
    int tours = 0;           // times the reading thread went over every processor
    // The session: hookwatch's status as its track moved (UTF-8), then the passes with it on.
    std::vector<std::string> status_texts;
    long passes = 0;
    Spread title_update;     // a lap point's whole call, title update included (seconds)
    Spread text_box_update;  // hookwatch's measuring call beyond its reading (seconds)
    Spread reading[READINGS];       // as the windows show them (seconds)
    double nominal[READINGS] = {};  // the sample filters' spin time in each reading's span
    Spread filters[READINGS];       // the sample filters in the span, as the host timed them
    Spread window_work[READINGS];   // reading minus filters: window work and the host's loop
    Breakdown median_pass;          // ペルナモ3's median reading (of the middle two: their mean)
    // chainwatch's table as its window showed it after the last pass, a line each (UTF-8).
    std::vector<std::string> table;
};

// The session's figures from its passes, with the sample filters' nominal times.
void sum_up(const std::vector<Pass>& passes, double spin_2ms, double spin_5ms, Findings* f);

// The report: UTF-8 with a byte-order mark and CRLF line ends (Notepad on Windows XP reads it so),
// the Japanese part first, then the English one, with the same figures.
std::string compose_report(const Findings& f);

}  // namespace check
