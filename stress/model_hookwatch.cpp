// hookwatch as the stress run's model has it, for each of its two copies: the status line,
// install (which pins the module and makes an entry) and remove, the text box a window-ready
// message creates, and an entry's call in a pass.
#include <string.h>

#include "common/seconds_quotient.h"
#include "common/seconds_text.h"
#include "stress/stress.h"

namespace stress {

Slot* slot_at(int32_t index)
{
    return index >= 0 && index < (int32_t)g_chain.size() ? &g_chain[index] : nullptr;
}

void model_show_status(int copy)
{
    Hookwatch& hw = g_hw[copy];
    if (hw.hooked || !hw.box) return;
    Slot* t = slot_at(hw.track);
    if (!t) return;
    hw.box_text = cut(name_of(t->record) + kColon + (t->word ? kHasProc : kNoProc), kStatusLimit);
}

void model_install(int copy)
{
    Hookwatch& hw = g_hw[copy];
    if (hw.hooked) return;
    Slot* t = slot_at(hw.track);
    if (!t || !t->word) return;
    hw.hooked = true;
    hw.live = -1;
    if (!hw.pinned) ++g_stats.pinned_copies;
    hw.pinned = true;
    hw.hooked_index = hw.track;
    hw.saved = t->word;
    hw.hooked_record = t->record;
    hw.hooked_instance = t->record->module_instance;
    hw.hooked_file = module_file_wide(hw.hooked_instance);
    hw.hooked_uid = t->uid;
    hw.hooked_what = describe_slot(hw.track);
    ++g_stats.hooks;
    if (copy == 1) ++g_stats.second_copy_hooks;
    if (entry_of(hw.saved) >= 0) ++g_stats.stacked_hooks;
}

namespace {

// mov eax, imm32; jmp rel32: where an entry's code jumps.
const void* entry_target(FuncProc code)
{
    const uint8_t* b = (const uint8_t*)(const void*)code;
    int32_t rel;
    memcpy(&rel, b + 6, sizeof rel);
    return b + 10 + rel;
}

}  // namespace

void learn_entry(int copy)
{
    Hookwatch& hw = g_hw[copy];
    if (!hw.hooked || hw.live >= 0) return;
    Slot* t = slot_at(hw.hooked_index);
    FuncProc code = t->record->func_proc;
    // An entry of the copy's that no hook uses and calls the same callback, itself or through
    // entries no hook uses, is handed out again, bound to the callback itself: the first made.
    auto in_use = [](int i) {
        for (const Hookwatch& other : g_hw)
            if (other.hooked && other.live == i) return true;
        return false;
    };
    auto reached = [&](FuncProc word) {
        for (int depth = 0; depth < 8; ++depth) {
            int j = entry_of(word);
            if (j < 0 || in_use(j) || g_entries[j].dead) return word;
            word = g_entries[j].saved;
        }
        return word;
    };
    for (size_t i = 0; i < g_entries.size(); ++i) {
        Entry& e = g_entries[i];
        // Entries of an earlier module of the same copy (unloaded before it was pinned, or
        // loaded from another folder) are that module's.
        bool own = (uintptr_t)entry_target(e.code) == (uintptr_t)hw.module + g_measuring_offset;
        if (e.copy != copy || !own || e.dead || in_use((int)i)) continue;
        if (e.saved != hw.saved && reached(e.saved) != hw.saved) continue;
        e.saved = hw.saved;
        if (!CHECK(code == e.code, "%s's switch-on wrote %s into %s, not its unused entry %u for the same callback",
                   kCopyFiles[copy], describe_word(code).c_str(), hw.hooked_what.c_str(), (unsigned)i)) {
            t->record->func_proc = hw.saved;
            hw.hooked = false;
            return;
        }
        ++g_stats.reused_entries;
        hw.live = (int)i;
        t->word = code;
        return;
    }
    // An entry of its own: new, outside every module, executable, and made of the code that
    // hands itself to the copy's measuring function.
    bool fresh = code != hw.saved && entry_of(code) < 0 && code_present((const void*)code) &&
                 module_of((const void*)code) == nullptr;
    const uint8_t* b = (const uint8_t*)(const void*)code;
    uint32_t self = 0;
    if (fresh) memcpy(&self, b + 1, sizeof self);
    fresh = fresh && b[0] == 0xB8 && self == (uint32_t)(uintptr_t)b && b[5] == 0xE9 &&
            (uintptr_t)entry_target(code) == (uintptr_t)hw.module + g_measuring_offset;
    if (!CHECK(fresh, "%s's switch-on wrote %s into %s, not an entry of its own", kCopyFiles[copy],
               describe_word(code).c_str(), hw.hooked_what.c_str())) {
        t->record->func_proc = hw.saved;  // the walk goes on from the word as it was
        hw.hooked = false;
        return;
    }
    g_entries.push_back(Entry{code, copy, hw.saved, hw.hooked_uid, false});
    hw.live = (int)g_entries.size() - 1;
    t->word = code;
}

// Writes one word at most: the saved callback where the record at the hooked index holds exactly
// the live entry (unless the callback's code has gone). The warning where the hooked filter still
// stands there, by record, module and file, with a word that is neither.
void model_remove(int copy)
{
    Hookwatch& hw = g_hw[copy];
    if (!hw.hooked) return;
    Entry& e = g_entries[hw.live];
    bool present = code_present((const void*)e.saved);
    Slot* t = slot_at(hw.hooked_index);
    if (t && t->word == e.code) {
        if (present) {
            t->word = e.saved;
            // Another filter's record held the entry: it now calls the hooked filter's callback
            // itself instead of through the entry.
            if (t->uid != hw.hooked_uid) {
                ++g_stats.copies_restored;
                t->handed_over = true;
            }
        }
    } else if (t && t->word != e.saved && t->record == hw.hooked_record &&
               t->record->module_instance == hw.hooked_instance &&
               module_file_wide(hw.hooked_instance) == hw.hooked_file) {
        ++g_expected_warnings;
    }
    if (!present) e.dead = true;
    hw.hooked = false;
    hw.live = -1;
    hw.hooked_index = -1;
    hw.saved = nullptr;
    hw.hooked_record = nullptr;
    hw.hooked_file.clear();
    hw.hooked_uid = 0;
}

// The text box a window-ready message just created: the call hookwatch made, as it must be.
void take_new_box(int copy, int index)
{
    Hookwatch& hw = g_hw[copy];
    const std::vector<refhost::CreateWindowCall>& calls = refhost::create_window_calls();
    if (!CHECK(calls.size() == g_seen_creations + 1, "%u windows created at window ready, expected 1",
               (unsigned)(calls.size() - g_seen_creations)))
        return;
    const refhost::CreateWindowCall& c = calls[g_seen_creations++];
    FilterRecord* r = refhost::record(index);
    CHECK(c.ex_style == 0 && c.class_name == "EDIT" && c.null_text && c.style == kStatusStyle &&
              c.x == 4 && c.y == 37 && c.width == 294 && c.height == 17 &&
              c.parent == r->filter_window && c.id == (HMENU)kStatusId &&
              c.instance == (HINSTANCE)hw.module && c.param == nullptr,
          "text box created with class %s, style 0x%lX at %d,%d size %dx%d, id %p",
          c.class_name.c_str(), (unsigned long)c.style, c.x, c.y, c.width, c.height, (void*)c.id);
    if (hw.box) hw.old_boxes.push_back(std::make_pair(hw.box, hw.box_text));
    hw.box = c.result;
    hw.box_text.clear();
    if (c.result) {
        CHECK((LRESULT)GetStockObject(DEFAULT_GUI_FONT) == SendMessageA(c.result, WM_GETFONT, 0, 0),
              "the text box has not the default GUI font");
    } else {
        ++g_stats.failed_creations;
    }
    model_show_status(copy);
}

int model_entry(int e, Slot& s, PassModel& m)
{
    const Entry& en = g_entries[e];
    if (en.dead) return 0;
    Hookwatch& hw = g_hw[en.copy];
    if (hw.live != e) return model_call(en.saved, s, m);
    ++g_stats.measured_calls;
    int64_t t0 = m.read();
    int result = model_call(en.saved, s, m);
    int64_t t1 = m.read();
    // After an unload the text box is gone, but hookwatch still holds its handle.
    if (g_saving || !hw.box) return result;
    ++m.frequency_reads;
    double seconds = double_from_bits(seconds_bits(tick_difference(t1, t0), g_frequency));
    hw.box_text = cut(name_of(s.record) + kColon + scientific(seconds, 6) + "(sec)", kStatusLimit);
    return result;
}

}  // namespace stress
