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
    if (g_options.trace_from >= 0 && g_stats.steps >= g_options.trace_from) {
        printf("step %ld: %s\n", g_stats.steps, g_step_text);
        fflush(stdout);  // a step that hangs or crashes is then the last one shown
    }
}

std::string describe_slot(int i)
{
    if (i < 0 || i >= (int)g_chain.size()) return "a filter no longer in the chain";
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
    case HOOKWATCH: snprintf(b, sizeof b, "filter %d (%s)", i, kCopyFiles[s.id]); break;
    case START: snprintf(b, sizeof b, "filter %d (the start point)", i); break;
    case LAP:
        snprintf(b, sizeof b, "filter %d (lap point %s)", i,
                 printable(g_laps[s.id].name).c_str());
        break;
    }
    return b;
}

int entry_of(FuncProc word)
{
    for (size_t e = 0; word && e < g_entries.size(); ++e)
        if (word == g_entries[e].code) return (int)e;
    return -1;
}

int party_of(FuncProc word)
{
    for (int p = 0; p < kParties; ++p)
        if (word && word == g_party_proc[p]) return p;
    return -1;
}

std::string describe_word(FuncProc word)
{
    char b[320];
    if (!word) return "null";
    int e = entry_of(word);
    if (e >= 0) {
        const Entry& en = g_entries[e];
        snprintf(b, sizeof b, "entry %d of %s (%s)", e, kCopyFiles[en.copy],
                 en.dead ? "its callback gone" : g_hw[en.copy].live == e ? "live" : "retired");
        return b;
    }
    int p = party_of(word);
    if (p >= 0) {
        snprintf(b, sizeof b, "the callback of party %d (%s)", p,
                 g_party_chains[p] ? "chains" : "replaces");
        return b;
    }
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

int hookwatch_index(int copy)
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == HOOKWATCH && g_chain[i].id == copy) return (int)i;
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

int start_index()
{
    for (size_t i = 0; i < g_chain.size(); ++i)
        if (g_chain[i].kind == START) return (int)i;
    return -1;
}

namespace {

enum { kDeepest = 64 };  // no chain of the walk's is this deep; deeper is a loop

bool own_callback_of_some_filter(FuncProc word)
{
    for (int k = 0; k < kBuiltins; ++k)
        if (word == g_builtin_proc[k]) return true;
    for (const Slot& s : g_chain)
        if (word == s.own) return true;
    return g_start.mapped && word == g_start.start_proc;
}

Resolution resolve_at(FuncProc word, const Slot& s, bool behind_stale, int depth)
{
    if (depth > kDeepest) return UNKNOWN;
    if (word == s.own) return OWN;
    int e = entry_of(word);
    if (e >= 0) {
        const Entry& en = g_entries[e];
        if (en.dead) return DEAD_END;
        // An entry in the record of a filter other than the one it was made for hands that
        // record to that filter's callback: what a party or a put-back saved callback left there.
        bool stale = behind_stale || s.uid != en.hooked_uid;
        return resolve_at(en.saved, s, stale, depth + 1);
    }
    int p = party_of(word);
    if (p >= 0) {
        if (!g_party_chains[p] || !g_party_saved[p]) return REPLACED;
        return resolve_at(g_party_saved[p], s, behind_stale, depth + 1);
    }
    if (own_callback_of_some_filter(word)) return behind_stale ? FOREIGN_BEHIND_STALE : FOREIGN;
    return behind_stale ? STALE_INTO_GONE : UNKNOWN;
}

// Every callback a call of `word` goes through lies in a loaded module, and an entry in memory
// that is still there, with its copy's module mapped.
bool callable(FuncProc word, std::string* why, int depth)
{
    if (depth > kDeepest) {
        *why = "a loop";
        return false;
    }
    int e = entry_of(word);
    if (e >= 0) {
        const Entry& en = g_entries[e];
        if (!code_present((const void*)word) || !g_hw[en.copy].mapped ||
            module_of((const void*)((uintptr_t)g_hw[en.copy].module + g_measuring_offset)) !=
                g_hw[en.copy].module) {
            *why = describe_word(word) + ", its code or its copy's module gone";
            return false;
        }
        return en.dead || callable(en.saved, why, depth + 1);
    }
    HMODULE m = module_of((const void*)word);
    if (!m) {
        *why = describe_word(word) + ", in no loaded module";
        return false;
    }
    int p = party_of(word);
    if (p >= 0 && g_party_chains[p] && g_party_saved[p])
        return callable(g_party_saved[p], why, depth + 1);
    return true;
}

}  // namespace

Resolution resolve(FuncProc word, const Slot& s, bool behind_stale)
{
    return resolve_at(word, s, behind_stale, 0);
}


// Puts the filter's own callback back after a failed check, so that the walk goes on from a
// sound chain instead of calling into a freed module.
void repair(int i)
{
    Slot& s = g_chain[i];
    s.record->func_proc = s.own;
    s.word = s.own;
    ++g_stats.repairs;
}

// After every step: the chain mirrors the model, every word is what the plug-ins must have left
// there, and the invariant holds: a call of any word ends in the filter's own callback, in a
// party's, or in an entry whose callback's code had gone (which calls nothing); it reaches
// another filter's callback only behind an entry that stands in a record it was not made for,
// which only another party's writes or a saved callback put back over them leave there.
void check_records()
{
    if (!CHECK(refhost::count() == (int)g_chain.size(), "the host holds %d filters, expected %u",
               refhost::count(), (unsigned)g_chain.size()))
        return;
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        FilterRecord* r = refhost::record((int)i);
        if (!CHECK(r == s.record, "%s is not at its index", describe_slot((int)i).c_str())) continue;
        FuncProc actual = r->func_proc;
        if (!CHECK(actual == s.word, "%s holds %s, expected %s", describe_slot((int)i).c_str(),
                   describe_word(actual).c_str(), describe_word(s.word).c_str()))
            s.word = actual;
        if (!actual) continue;
        Resolution to = resolve(actual, s);
        // An entry left in a record it was not made for calls its own filter's callback; once
        // that filter has left, into code that may be gone. Another party's writes can leave
        // one there, so the host mends the record.
        if (to == STALE_INTO_GONE) {
            repair((int)i);
            --g_stats.repairs;
            ++g_stats.stale_repairs;
            continue;
        }
        if (!CHECK(to != FOREIGN && to != UNKNOWN, "invariant: a call of %s for %s %s",
                   describe_word(actual).c_str(), describe_slot((int)i).c_str(),
                   to == FOREIGN ? "reaches another filter's callback" : "goes somewhere unknown"))
            repair((int)i);
    }
}

// Before a pass: every callback the host is about to call, and every one it calls in turn, lies
// in a loaded module.
void check_callable()
{
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        if (!s.enabled || !s.word) continue;
        std::string why;
        if (!CHECK(callable(s.word, &why, 0), "%s would call %s", describe_slot((int)i).c_str(),
                   why.c_str()))
            repair((int)i);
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

void check_box(int copy)
{
    const Hookwatch& hw = g_hw[copy];
    if (!hw.loaded || !hw.box) return;
    check_text(hw.box_text, refhost::window_text(hw.box), "%s's text box", kCopyFiles[copy]);
}

void check_old_boxes(int copy)
{
    for (const auto& b : g_hw[copy].old_boxes)
        check_text(b.second, refhost::window_text(b.first), "an earlier text box of %s",
                   kCopyFiles[copy]);
}

// Modules that outlive their unload: a hookwatch copy once it has hooked, the start point once
// pinned; each exactly then.
void check_modules_mapped()
{
    auto check = [](const char* file, bool expected) {
        bool mapped = GetModuleHandleA(file) != nullptr;
        CHECK(mapped == expected, "%s is %s, expected %s", file, mapped ? "mapped" : "gone",
              expected ? "mapped" : "gone");
    };
    if (!g_start.pin_unknown) check("chainlap.auf", g_start.mapped);
    for (int c = 0; c < kCopies; ++c) check(kCopyFiles[c], g_hw[c].mapped);
}

void end_of_step()
{
    check_records();
    check_warnings();
}

// --- texts set while passes run on a thread of the host's -----------------------------------------

namespace {

// "d.ddd...E+ddd" with `decimals` digits, not negative; the rest of the text after it in *end.
bool reading_at(const std::string& t, size_t at, int decimals, size_t* end)
{
    auto digit = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    size_t i = at;
    if (!digit(i++) || i >= t.size() || t[i++] != '.') return false;
    for (int d = 0; d < decimals; ++d)
        if (!digit(i++)) return false;
    if (i + 4 > t.size() || t[i] != 'E' || (t[i + 1] != '+' && t[i + 1] != '-')) return false;
    if (!digit(i + 2) || !digit(i + 3) || !digit(i + 4)) return false;
    *end = i + 5;
    return true;
}

// The text box: a status line or a reading of one filter of the chain, either cut as hookwatch
// cuts it (a reading is at most 18 bytes after the colon).
bool box_text_well_formed(const std::string& text)
{
    const size_t kReading = 18;
    bool cut = text.size() == kStatusLimit;
    for (const Slot& s : g_chain) {
        std::string head = name_of(s.record) + kColon;
        if (cut && head.size() >= kStatusLimit && text == head.substr(0, kStatusLimit)) return true;
        if (text.compare(0, head.size(), head) != 0) continue;
        std::string rest = text.substr(head.size());
        if (rest == kHasProc || rest == kNoProc) return true;
        if (cut && rest.size() < kReading) {
            if (rest.empty() || (rest[0] >= '0' && rest[0] <= '9') || rest[0] == kHasProc[0] ||
                rest[0] == kNoProc[0])
                return true;
            continue;
        }
        size_t end;
        if (reading_at(rest, 0, 6, &end) && rest.substr(end) == "(sec)") return true;
    }
    return false;
}

bool title_well_formed(const std::string& text)
{
    for (const Slot& s : g_chain) {
        if (s.kind != LAP) continue;
        std::string head = g_laps[s.id].display + " sec:";
        size_t end;
        if (text.compare(0, head.size(), head) == 0 && reading_at(text, head.size(), 5, &end) &&
            end == text.size())
            return true;
    }
    return false;
}

}  // namespace

bool text_well_formed(const refhost::TextCall& call)
{
    for (const Hookwatch& hw : g_hw)
        if (hw.loaded && hw.box && call.window == hw.box) return box_text_well_formed(call.text);
    for (const Slot& s : g_chain)
        if (call.window == s.record->filter_window) return title_well_formed(call.text);
    return true;  // a window the walk no longer knows (a text box of an unloaded copy)
}

}  // namespace stress
