// hookwatch as the stress run's model has it, for each of its two copies: the status line,
// install (which pins the module) and remove, the text box a window-ready message creates, and
// the measuring callback's call in a pass.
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
    if (!t || !t->word || t->word == hw.measuring) return;
    hw.hooked = true;
    if (!hw.pinned) ++g_stats.pinned_copies;
    hw.pinned = true;
    hw.hooked_index = hw.track;
    hw.saved = t->word;
    hw.hooked_record = t->record;
    hw.hooked_instance = t->record->module_instance;
    hw.hooked_name = t->record->display_name;
    hw.hooked_file = module_file(hw.hooked_instance);
    hw.hooked_uid = t->uid;
    hw.hooked_what = describe_slot(hw.track);
    t->word = hw.measuring;
    ++g_stats.hooks;
    if (copy == 1) ++g_stats.second_copy_hooks;
    if (copy_of_measuring(hw.saved) >= 0) ++g_stats.stacked_hooks;
}

Slot* replaced_target(const Hookwatch& hw)
{
    for (size_t i = 0; i < g_chain.size(); ++i) {
        Slot& s = g_chain[i];
        const FilterRecord* r = s.record;
        if ((r == hw.hooked_record || (int32_t)i == hw.hooked_index) &&
            r->module_instance == hw.hooked_instance &&
            r->display_name == hw.hooked_name && module_file(r->module_instance) == hw.hooked_file)
            return &s;
    }
    return nullptr;
}

void model_remove(int copy)
{
    Hookwatch& hw = g_hw[copy];
    if (!hw.hooked) return;
    // A saved callback in freed or non-executable memory is never written back.
    bool restorable = live_code((const void*)hw.saved);
    // Every record that holds the measuring callback gets the saved one: the hooked filter,
    // moved or duplicated, or a record another party copied the word into.
    bool held = false;
    for (Slot& s : g_chain) {
        if (s.word != hw.measuring) continue;
        held = true;
        if (!restorable) continue;
        s.word = hw.saved;
        if (s.uid == hw.hooked_uid) continue;
        ++g_stats.copies_restored;
        s.handed_over = true;
    }
    Slot* t = held ? nullptr : replaced_target(hw);
    if (t) {
        ++g_expected_warnings;
        if (restorable) t->word = hw.saved;
    }
    hw.hooked = false;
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

int model_measuring(int copy, Slot& s, PassModel& m)
{
    Hookwatch& hw = g_hw[copy];
    if (!hw.hooked) return 0;
    ++g_stats.measured_calls;
    int64_t t0 = m.read();
    int result = model_call(hw.saved, s, m);
    int64_t t1 = m.read();
    // After an unload the text box is gone, but hookwatch still holds its handle.
    if (g_saving || !hw.box) return result;
    ++m.frequency_reads;
    double seconds = double_from_bits(seconds_bits(tick_difference(t1, t0), g_frequency));
    hw.box_text = cut(name_of(s.record) + kColon + scientific(seconds, 6) + "(sec)", kStatusLimit);
    return result;
}

}  // namespace stress
