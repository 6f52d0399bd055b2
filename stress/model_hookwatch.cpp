// hookwatch as the stress run's model has it: the status line, install and remove, the unload,
// the text box a window-ready message creates, and the measuring callback's call in a pass.
#include "common/seconds_text.h"
#include "stress/stress.h"

namespace stress {

Slot* slot_at(int32_t index)
{
    return index >= 0 && index < (int32_t)g_chain.size() ? &g_chain[index] : nullptr;
}

void model_show_status()
{
    if (g_hw.hooked || !g_hw.box) return;
    Slot* t = slot_at(g_hw.track);
    if (!t) return;
    g_hw.box_text = cut(name_of(t->record) + kColon + (t->word ? kHasProc : kNoProc), kStatusLimit);
}

void model_install()
{
    if (g_hw.hooked) return;
    Slot* t = slot_at(g_hw.track);
    if (!t || !t->word || t->word == g_hw.measuring) return;
    g_hw.hooked = true;
    g_hw.hooked_index = g_hw.track;
    g_hw.saved = t->word;
    g_hw.hooked_uid = t->uid;
    g_hw.hooked_what = describe_slot(g_hw.track);
    t->word = g_hw.measuring;
    ++g_stats.hooks;
    CHECK(g_hw.saved == t->own, "invariant: the hook on %s saved %s, not the filter's own callback",
          g_hw.hooked_what.c_str(), describe_word(g_hw.saved).c_str());
}

// The hooked filter wherever the chain now holds it: hookwatch finds it by its record, which
// the reference host never hands to another filter; null once it has left the chain.
Slot* hooked_target()
{
    int i = index_of_uid(g_hw.hooked_uid);
    return i >= 0 ? &g_chain[i] : nullptr;
}

void clear_model_hook()
{
    g_hw.hooked = false;
    g_hw.saved = nullptr;
    g_hw.hooked_uid = 0;
}

void model_remove()
{
    if (!g_hw.hooked) return;
    Slot* t = hooked_target();
    if (t) {
        if (t->word != g_hw.measuring) ++g_expected_warnings;
        t->word = g_hw.saved;
        t->replaced = false;
        t->why.clear();
    }
    clear_model_hook();
}

// hookwatch's unload by FreeLibrary: the hooked filter gets its own callback back if the
// measuring callback still stands there.
void model_release_at_unload()
{
    if (!g_hw.hooked) return;
    Slot* t = hooked_target();
    if (t && t->word == g_hw.measuring) t->word = g_hw.saved;
    clear_model_hook();
}

// The text box a window-ready message just created: the call hookwatch made, as it must be.
void take_new_box(int hw)
{
    const std::vector<refhost::CreateWindowCall>& calls = refhost::create_window_calls();
    if (!CHECK(calls.size() == g_seen_creations + 1, "%u windows created at window ready, expected 1",
               (unsigned)(calls.size() - g_seen_creations)))
        return;
    const refhost::CreateWindowCall& c = calls[g_seen_creations++];
    FilterRecord* r = refhost::record(hw);
    CHECK(c.ex_style == 0 && c.class_name == "EDIT" && c.null_text && c.style == kStatusStyle &&
              c.x == 4 && c.y == 37 && c.width == 294 && c.height == 17 &&
              c.parent == r->filter_window && c.id == (HMENU)kStatusId &&
              c.instance == (HINSTANCE)g_hw.module && c.param == nullptr,
          "text box created with class %s, style 0x%lX at %d,%d size %dx%d, id %p",
          c.class_name.c_str(), (unsigned long)c.style, c.x, c.y, c.width, c.height, (void*)c.id);
    if (g_hw.box) g_hw.old_boxes.push_back(std::make_pair(g_hw.box, g_hw.box_text));
    g_hw.box = c.result;
    g_hw.box_text.clear();
    if (c.result) {
        CHECK((LRESULT)GetStockObject(DEFAULT_GUI_FONT) == SendMessageA(c.result, WM_GETFONT, 0, 0),
              "the text box has not the default GUI font");
    } else {
        ++g_stats.failed_creations;
    }
    model_show_status();
}

int model_measuring(Slot& s, PassModel& m)
{
    if (!g_hw.hooked) return 0;
    ++g_stats.measured_calls;
    int64_t t0 = m.read();
    int result = model_own(g_hw.saved, s, m);
    int64_t t1 = m.read();
    if (g_saving || !g_hw.box) return result;
    ++m.frequency_reads;
    double seconds = ticks_to_seconds(tick_difference(t1, t0), (double)g_frequency);
    g_hw.box_text = cut(name_of(s.record) + kColon + scientific(seconds, 6) + "(sec)", kStatusLimit);
    return result;
}

}  // namespace stress
