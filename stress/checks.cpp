// The stress run's checks: each step's failures reported with the seed and step, and after every
// step the records, the callbacks about to be called, the warnings and the text boxes against
// the model.
#include <stdarg.h>
#include <stdio.h>

#include "stress/stress.h"

namespace stress {

namespace {

const long kMaxReports = 40;  // failures printed in full; the rest are only counted
char g_step_text[512];

}  // namespace

void report(const char* format, ...)
{
    ++g_failed;
    if (g_first_failed_step < 0) g_first_failed_step = g_stats.steps;
    if (g_failed > kMaxReports) return;
    printf("FAIL seed=%llu step=%ld (%s): ", (unsigned long long)g_options.seed, g_stats.steps,
           g_step_text);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

bool check_text(const std::string& expected, const std::string& actual, const char* format, ...)
{
    if (expected == actual) {
        ++g_passed;
        return true;
    }
    char what[256];
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    size_t from = at > 16 ? at - 16 : 0;
    report("%s: expected %u bytes, got %u, first difference at byte %u:\n  expected ...%s\n"
           "  got      ...%s",
           what, (unsigned)expected.size(), (unsigned)actual.size(), (unsigned)at,
           refhost::hex(expected.substr(from, 40)).c_str(),
           refhost::hex(actual.substr(from, 40)).c_str());
    return false;
}

void step(const char* format, ...)
{
    ++g_stats.steps;
    va_list args;
    va_start(args, format);
    vsnprintf(g_step_text, sizeof g_step_text, format, args);
    va_end(args);
    if (g_options.trace_from >= 0 && g_stats.steps >= g_options.trace_from)
        printf("step %ld: %s\n", g_stats.steps, g_step_text);
}

std::string describe_slot(int i)
{
    const Slot& s = g_chain[i];
    char b[160];
    switch (s.kind) {
    case BUILTIN:
        if (kNameLengths[s.id] < 0)
            snprintf(b, sizeof b, "filter %d (test filter %d, null name)", i, s.id);
        else
            snprintf(b, sizeof b, "filter %d (test filter %d, %d-byte name)", i, s.id,
                     kNameLengths[s.id]);
        break;
    case HOOKWATCH: snprintf(b, sizeof b, "filter %d (hookwatch)", i); break;
    case START: snprintf(b, sizeof b, "filter %d (the start point)", i); break;
    case LAP:
        snprintf(b, sizeof b, "filter %d (lap point %s)", i,
                 printable(g_laps[s.id].name).c_str());
        break;
    }
    return b;
}

std::string describe_word(FuncProc word)
{
    char b[320];
    if (!word) return "null";
    if (g_hw.loaded && word == g_hw.measuring) return "hookwatch's measuring callback";
    if (word == other_proc) return "the other party's callback";
    for (int k = 0; k < kBuiltins; ++k)
        if (word == g_builtin_proc[k]) {
            snprintf(b, sizeof b, "the callback of test filter %d", k);
            return b;
        }
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (word == g_chain[i].own) return "the callback of " + describe_slot((int)i);
    if (g_start.mapped && word == g_start.start_proc) return "the start point's callback";
    HMODULE m = module_of((const void*)word);
    char path[MAX_PATH] = "";
    if (m) GetModuleFileNameA(m, path, sizeof path - 1);
    snprintf(b, sizeof b, "%p, %s%s", (void*)word, m ? "in module " : "in no loaded module",
             printable(path).c_str());
    return b;
}

int hookwatch_index()
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == HOOKWATCH) return (int)i;
    return -1;
}

int index_of_record(const FilterRecord* record)
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].record == record) return (int)i;
    return -1;
}

int index_of_uid(long uid)
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].uid == uid) return (int)i;
    return -1;
}

int laps_in_chain()
{
    int n = 0;
    for (const Slot& s : g_chain) n += s.kind == LAP;
    return n;
}

int builtins_in_chain()
{
    int n = 0;
    for (const Slot& s : g_chain) n += s.kind == BUILTIN;
    return n;
}

bool start_in_chain()
{
    for (const Slot& s : g_chain)
        if (s.kind == START) return true;
    return false;
}

bool start_held_by_laps()
{
    for (const LapFile& l : g_laps)
        if (l.loaded && l.clock) return true;
    return false;
}

// Puts the filter's own callback back after a failed check, so that the walk goes on from a
// sound chain instead of calling into a freed module.
void repair(int i)
{
    Slot& s = g_chain[i];
    s.record->func_proc = s.own;
    s.word = s.own;
    s.replaced = s.planted = false;
    s.why.clear();
    ++g_stats.repairs;
}

// After every step: the chain mirrors the model, every word is what the plug-ins must have left
// there, and the invariant holds: no hook and every word the filter's own (or what the other
// party wrote), or exactly one hook, in the hooked filter, whose saved callback is its own.
void check_records()
{
    if (!CHECK(refhost::count() == (int)g_chain.size(), "the host holds %d filters, expected %u",
               refhost::count(), (unsigned)g_chain.size()))
        return;
    int holders = 0;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        FilterRecord* r = refhost::record((int)i);
        if (!CHECK(r == s.record, "%s is not at its index", describe_slot((int)i).c_str())) continue;
        FuncProc actual = r->func_proc;
        if (!CHECK(actual == s.word, "%s holds %s, expected %s", describe_slot((int)i).c_str(),
                   describe_word(actual).c_str(), describe_word(s.word).c_str()))
            s.word = actual;
        bool sound = actual == s.own;
        if (!sound && g_hw.loaded && actual == g_hw.measuring) {
            sound = s.planted || (g_hw.hooked && s.uid == g_hw.hooked_uid);
            if (!s.planted) ++holders;
        } else if (!sound && actual == other_proc) {
            sound = s.replaced;
        }
        if (!CHECK(sound, "invariant: %s holds %s instead of its own callback (%s)%s%s",
                   describe_slot((int)i).c_str(), describe_word(actual).c_str(),
                   describe_word(s.own).c_str(), s.why.empty() ? "" : ": ", s.why.c_str()))
            repair((int)i);
    }
    CHECK(holders <= 1, "invariant: %d records hold hookwatch's measuring callback", holders);
}

// Before a pass: every callback the host is about to call lies in a loaded module, and in the
// module it belongs to.
void check_callable()
{
    HMODULE program = GetModuleHandleA(nullptr);
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (!s.enabled || !s.word) continue;
        HMODULE expected = s.word == s.own                                  ? s.module
                           : g_hw.loaded && s.word == g_hw.measuring        ? g_hw.module
                                                                            : program;
        HMODULE actual = module_of((const void*)s.word);
        if (!CHECK(actual && actual == expected, "%s would call %s, %s",
                   describe_slot((int)i).c_str(), describe_word(s.word).c_str(),
                   actual ? "in a module not its own" : "in no loaded module"))
            repair((int)i);
        // Behind the hook: the saved callback; behind a lap point: the start module's clock.
        if (g_hw.loaded && s.word == g_hw.measuring && g_hw.hooked)
            CHECK(module_of((const void*)g_hw.saved) == s.module,
                  "the hook on %s would call %s", describe_slot((int)i).c_str(),
                  describe_word(g_hw.saved).c_str());
        // The lap point's clock cannot be mended from outside: the host switches it off.
        if (s.kind == LAP && g_laps[s.id].clock &&
            !CHECK(g_start.mapped && module_of((const void*)g_start.start_proc) == g_start.module,
                   "%s would read the clock of an unloaded start point",
                   describe_slot((int)i).c_str())) {
            refhost::set_enabled((int)i, false, false);
            s.enabled = false;
        }
    }
}

// Warnings: exactly the ones the model expects, each with its text, caption and style.

void check_warnings()
{
    const std::vector<refhost::MessageBoxCall>& boxes = refhost::message_boxes();
    CHECK((long)boxes.size() == g_expected_warnings, "%u warnings shown, expected %ld",
          (unsigned)boxes.size(), g_expected_warnings);
    for (const refhost::MessageBoxCall& b : boxes) {
        CHECK(b.owner == nullptr && b.style == kWarningStyle,
              "warning with owner %p and style 0x%X, expected none and 0x%X", (void*)b.owner,
              b.style, kWarningStyle);
        check_text(kWarning, b.text, "warning text");
        check_text(kHookwatchName, b.caption, "warning caption");
    }
    g_stats.warnings += (long)boxes.size();
    refhost::message_boxes_clear();
    g_expected_warnings = 0;
}

void check_box()
{
    if (!g_hw.loaded || !g_hw.box) return;
    check_text(g_hw.box_text, refhost::window_text(g_hw.box), "hookwatch's text box");
}

void check_old_boxes()
{
    for (const auto& b : g_hw.old_boxes)
        check_text(b.second, refhost::window_text(b.first), "an earlier text box of hookwatch");
}

void check_modules_mapped()
{
    CHECK((GetModuleHandleA("chainlap.auf") != nullptr) == g_start.mapped,
          "chainlap.auf is %s, expected %s", GetModuleHandleA("chainlap.auf") ? "mapped" : "gone",
          g_start.mapped ? "mapped" : "gone");
}

void end_of_step()
{
    check_records();
    check_warnings();
}

int hooked_slot_in_chain()
{
    return g_hw.hooked ? index_of_uid(g_hw.hooked_uid) : -1;
}
}  // namespace stress
