// chainwatch's fold and pass history, natively with the sanitizers: random sessions of calls,
// rows given and taken, saves, skipped folds and overrun logs against a slow exact oracle; the
// cases the plug-in's figures depend on, each as its own scenario; and threads storing, folding
// and reading at once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "chainwatch/history.h"

namespace {

struct Zeroed {
    void operator()(void* p) const { free(p); }
};
template <typename T>
std::unique_ptr<T, Zeroed> zeroed()
{
    return std::unique_ptr<T, Zeroed>((T*)calloc(1, sizeof(T)));
}

// --- the oracle -------------------------------------------------------------------------------

// What the fold should make of the same stored calls, kept as plain lists.
struct Model {
    struct Event {
        uint32_t context;  // 0: a pass's end
        int64_t value;
    };
    struct Pass {
        uint32_t flags = 0, called = 0, lost = 0;
        int64_t values[MAX_PLACES] = {};
    };
    struct Row {
        uint32_t context = 0, since = 0, last_called = 0;
        std::vector<int64_t> on, saved;
    };
    uint32_t session = 0, fold_session = 0;
    uint32_t place_context[MAX_PLACES] = {};
    uint32_t save_end_seen = 0;
    std::vector<Event> pending;
    Row rows[MAX_PLACES];
    uint32_t passes = 0;
    bool last_saved = false;
    Pass current;
    std::vector<int64_t> sum_on, sum_saved;
    uint64_t lost_on = 0, lost_saved = 0;
    SaveInfo save = {};
    uint32_t saved_passes = 0;
    std::map<uint32_t, Pass> recent, saved;
    bool before_valid = false;
    uint32_t before_context[MAX_PLACES] = {};
    uint64_t before_calls[MAX_PLACES + 1] = {};
    int64_t before_total[MAX_PLACES + 1] = {};

    void start_row(uint32_t p, uint32_t context)
    {
        rows[p] = Row();
        rows[p].context = context;
        rows[p].since = passes + 1;
        current.values[p] = 0;
        current.called &= ~(1u << p);
    }
    void fold()
    {
        if (session == 0) return;
        if (session != fold_session) {
            fold_session = session;
            passes = 0;
            for (Row& r : rows) r = Row();
            current = Pass();
            last_saved = false;
            sum_on.clear();
            sum_saved.clear();
            lost_on = lost_saved = 0;
            save = {};
            saved_passes = 0;
            recent.clear();
            saved.clear();
            before_valid = false;
        }
        for (uint32_t p = 0; p < MAX_PLACES; ++p) {
            if (place_context[p] == rows[p].context) continue;
            if (place_context[p] == 0) {
                rows[p].context = 0;
                current.values[p] = 0;
                current.called &= ~(1u << p);
            } else {
                start_row(p, place_context[p]);
            }
        }
        // Calls and passes' ends stored over ones not folded yet.
        size_t calls = std::count_if(pending.begin(), pending.end(),
                                     [](const Event& e) { return e.context != 0; });
        for (size_t i = 0; calls > (size_t)LOG_SLOTS && i < pending.size();) {
            if (pending[i].context == 0) {
                ++i;
                continue;
            }
            pending.erase(pending.begin() + i);
            ++current.lost;
            --calls;
        }
        size_t marks = pending.size() - calls;
        for (size_t i = 0; marks > (size_t)MARK_SLOTS && i < pending.size();) {
            if (pending[i].context != 0) {
                ++i;
                continue;
            }
            pending.erase(pending.begin() + i);
            --marks;
        }
        for (;;) {
            auto end = std::find_if(pending.begin(), pending.end(),
                                    [](const Event& e) { return e.context == 0; });
            if (end == pending.end()) break;
            bool saving = (end->value & PASS_SAVED) != 0;
            if (saving && (!last_saved || (save.open && save_end_seen == save.serial))) {
                if (save.serial != 0 && save.whole) {
                    before_valid = true;
                    int64_t total = 0;
                    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
                        before_context[p] = rows[p].context;
                        before_calls[p] = rows[p].saved.size();
                        before_total[p] = 0;
                        for (int64_t v : rows[p].saved) before_total[p] += v;
                    }
                    for (int64_t v : sum_saved) total += v;
                    before_calls[MAX_PLACES] = sum_saved.size();
                    before_total[MAX_PLACES] = total;
                }
                for (Row& r : rows) r.saved.clear();
                sum_saved.clear();
                lost_saved = 0;
                saved_passes = 0;
                saved.clear();
                save = SaveInfo{save.serial + 1, passes + 1, passes + 1, passes > 0, true};
            }
            for (auto e = pending.begin(); e != end; ++e) {
                uint32_t p = e->context % MAX_PLACES;
                if (e->context != rows[p].context) continue;
                current.values[p] += e->value;
                current.called |= 1u << p;
                rows[p].on.push_back(e->value);
                if (saving) rows[p].saved.push_back(e->value);
            }
            uint32_t n = ++passes;
            current.flags = saving ? (uint32_t)PASS_SAVED : 0;
            lost_on += current.lost;
            recent[n] = current;
            recent.erase(recent.begin(), recent.lower_bound(n >= PASSES_MAX ? n - PASSES_MAX + 1 : 0));
            if (saving) {
                saved[n] = current;
                saved.erase(saved.begin(), saved.lower_bound(n >= PASSES_MAX ? n - PASSES_MAX + 1 : 0));
                save.last = n;
                ++saved_passes;
                lost_saved += current.lost;
            } else {
                save.open = false;
            }
            if (current.called) {
                int64_t sum = 0;
                for (uint32_t p = 0; p < MAX_PLACES; ++p) {
                    if (!(current.called & (1u << p))) continue;
                    sum += current.values[p];
                    rows[p].last_called = n;
                }
                sum_on.push_back(sum);
                if (saving) sum_saved.push_back(sum);
            }
            current = Pass();
            last_saved = saving;
            pending.erase(pending.begin(), end + 1);
        }
    }
};

// --- checks -----------------------------------------------------------------------------------

// Whole-run figures of a list of calls: exact count, total and maximum; the 99th
// percentile within the histogram's 1/128 of the exact nearest-rank sample.
::testing::AssertionResult same_figures(const std::vector<int64_t>& calls, const PlaceFigures& f)
{
    if (f.calls != calls.size())
        return ::testing::AssertionFailure() << "calls " << f.calls << ", expected " << calls.size();
    if (calls.empty()) return ::testing::AssertionSuccess();
    std::vector<int64_t> v = calls;
    std::sort(v.begin(), v.end());
    __int128 total = 0;
    for (int64_t x : v) total += x;
    if (f.total != (int64_t)total)
        return ::testing::AssertionFailure() << "total " << f.total << ", expected " << (int64_t)total;
    if (f.maximum != v.back())
        return ::testing::AssertionFailure() << "maximum " << f.maximum << ", expected " << v.back();
    size_t rank = (size_t)((990 * (uint64_t)v.size() + 999) / 1000);
    int64_t exact = std::max<int64_t>(0, v[std::max<size_t>(rank, 1) - 1]);
    int64_t error = exact / 128 + 1;
    if (f.p99 < exact - error || f.p99 > exact + error || f.p99 > std::max<int64_t>(0, v.back()))
        return ::testing::AssertionFailure() << "99th percentile " << f.p99 << ", exact " << exact;
    return ::testing::AssertionSuccess();
}

// The history as the window thread reads it, against the oracle.
void check(const History* h, const Model& m, const char* where)
{
    SCOPED_TRACE(where);
    HistoryState s;
    static HistoryFigures f;
    ASSERT_TRUE(history_read(h, ~0u, &s, &f));
    ASSERT_EQ(m.passes, s.passes);
    EXPECT_EQ(m.lost_on, s.lost_on);
    EXPECT_EQ(m.lost_saved, s.lost_saved);
    EXPECT_EQ(m.save.serial, s.save.serial);
    EXPECT_EQ(m.save.first, s.save.first);
    EXPECT_EQ(m.save.last, s.save.last);
    EXPECT_EQ(m.save.whole, s.save.whole);
    EXPECT_EQ(m.save.open, s.save.open);
    EXPECT_EQ(m.saved_passes, s.saved_passes);
    EXPECT_EQ(m.before_valid, s.before_valid);
    std::vector<int32_t> places;
    std::vector<uint32_t> since;
    for (uint32_t p = 0; p < MAX_PLACES; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(m.rows[p].context, s.context[p]);
        if (m.rows[p].context == 0) continue;
        EXPECT_EQ(m.rows[p].since, s.row_since[p]);
        EXPECT_EQ(m.rows[p].last_called, s.last_called[p]);
        EXPECT_TRUE(same_figures(m.rows[p].on, f.on[p]));
        EXPECT_TRUE(same_figures(m.rows[p].saved, f.saved[p]));
        bool before = m.before_valid && m.before_context[p] == m.rows[p].context;
        EXPECT_EQ(before, f.before_row[p]);
        if (before) {
            EXPECT_EQ(m.before_calls[p], f.before_calls[p]);
            EXPECT_EQ(m.before_total[p], f.before_total[p]);
        }
        places.push_back((int32_t)p);
        since.push_back(s.row_since[p]);
    }
    EXPECT_TRUE(same_figures(m.sum_on, f.on[MAX_PLACES])) << "the sum";
    EXPECT_TRUE(same_figures(m.sum_saved, f.saved[MAX_PLACES])) << "the saved sum";
    if (m.before_valid) {
        EXPECT_EQ(m.before_calls[MAX_PLACES], f.before_calls[MAX_PLACES]);
        EXPECT_EQ(m.before_total[MAX_PLACES], f.before_total[MAX_PLACES]);
    }
    // The newest passes of both rings, whole, with a place of no row among those asked for.
    places.push_back(MAX_PLACES - 1);
    since.push_back(m.rows[MAX_PLACES - 1].context ? m.rows[MAX_PLACES - 1].since : 0);
    for (int ring = 0; ring < 2; ++ring) {
        const std::map<uint32_t, Model::Pass>& passes = ring ? m.saved : m.recent;
        if (passes.empty()) continue;
        uint32_t last = passes.rbegin()->first, count = (uint32_t)passes.size();
        std::vector<int64_t> values((size_t)(count + 1) * places.size(), 7);
        std::vector<uint32_t> lost(count + 1, 7);
        // Of the recent passes one more than it holds: the oldest asked for is not there, so the
        // copy ends before it. (A save's ring may still hold the save before's last passes.)
        uint32_t asked = ring == 1 ? count : count + 1;
        uint32_t got = history_copy(h, ring == 1, last - asked + 1, asked, places.data(),
                                    since.data(), (int32_t)places.size(), values.data(), lost.data());
        ASSERT_EQ(count, got) << "ring " << ring;
        uint32_t k = 0;
        for (const auto& [n, pass] : passes) {
            ASSERT_EQ(pass.lost, lost[k]) << "pass " << n;
            for (size_t i = 0; i < places.size(); ++i) {
                uint32_t p = (uint32_t)places[i];
                bool called = (pass.called & (1u << p)) && n >= since[i];
                int64_t want = called ? pass.values[p] : HISTORY_NOT_CALLED;
                ASSERT_EQ(want, values[k * places.size() + i]) << "ring " << ring << ", pass " << n
                                                              << ", place " << p;
            }
            ++k;
        }
    }
}

// --- random sessions against the oracle ---------------------------------------------------------

struct Session {
    std::unique_ptr<History, Zeroed> h = zeroed<History>();
    std::unique_ptr<PassLog, Zeroed> log = zeroed<PassLog>();
    Model m;
    uint32_t serial = 0, session = 0;

    void switch_on()
    {
        history_switch_on(h.get(), log.get(), ++session);
        m.session = session;
        m.pending.clear();
        for (uint32_t& c : m.place_context) c = 0;
    }
    void switch_off()
    {
        history_switch_off(h.get());
        m.session = 0;
        for (uint32_t& c : m.place_context) c = 0;
    }
    void give(uint32_t p)
    {
        uint32_t context = (++serial << PLACE_BITS) | p;
        h->place_context[p] = context;
        m.place_context[p] = context;
    }
    void take(uint32_t p)
    {
        h->place_context[p] = 0;
        m.place_context[p] = 0;
    }
    void call(uint32_t p, int64_t value, bool stale = false)
    {
        uint32_t context = stale ? ((serial + 1000) << PLACE_BITS) | p : h->place_context[p];
        if (context == 0) return;  // a free place's entry times nothing
        log_store(log.get(), context, value);
        if (m.session) m.pending.push_back({context, value});
    }
    void end(bool saving, bool fold = true)
    {
        if (!m.session) return;
        uint32_t flags = saving ? (uint32_t)PASS_SAVED : 0;
        if (fold) {
            history_end_pass(h.get(), log.get(), flags);
        } else {
            log_mark(log.get(), flags);
        }
        m.pending.push_back({0, flags});
        if (fold) m.fold();
    }
    void saw_end()
    {
        h->save_end_seen = m.save.serial;
        m.save_end_seen = m.save.serial;
    }
};

TEST(ChainwatchHistory, RandomSessionsAgainstAnExactOracle)
{
    std::mt19937 random(20261219);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Session s;
        s.switch_on();
        uint32_t used = 1 + random() % 8;
        for (uint32_t p = 0; p < used; ++p) s.give(p);
        bool saving = false;
        const int passes = 50 + random() % 2500;
        for (int pass = 0; pass < passes; ++pass) {
            uint32_t what = random() % 1000;
            if (what < 10) s.give(random() % used);          // another filter at a place
            else if (what < 14) s.take(random() % used);     // a filter leaves
            else if (what < 20) s.give(random() % MAX_PLACES);
            else if (what < 22) {                            // switched off and on again
                s.switch_off();
                s.switch_on();
                for (uint32_t p = 0; p < used; ++p) s.give(p);
            } else if (what < 24) {
                s.saw_end();
            }
            if (random() % 150 == 0) saving = !saving;
            if (random() % 400 == 0) {
                // More calls than the log holds before the next fold.
                uint32_t many = LOG_SLOTS + random() % 300;
                for (uint32_t k = 0; k < many; ++k) s.call(random() % used, 1);
            }
            for (uint32_t p = 0; p < used; ++p) {
                int calls = random() % 5 == 0 ? 0 : 1 + random() % (random() % 8 == 0 ? 12 : 2);
                for (int k = 0; k < calls; ++k) {
                    uint32_t kind = random() % 64;
                    int64_t value = kind == 0   ? -(int64_t)(random() % 50)
                                    : kind == 1 ? (int64_t)random() << 12  // far past 32 bits
                                                : 1000 + random() % 90000;
                    s.call(p, value, random() % 40 == 0);
                }
            }
            s.end(saving, random() % 12 != 0);
            if (random() % 97 == 0) {
                ASSERT_NO_FATAL_FAILURE(check(s.h.get(), s.m, "during"));
            }
        }
        s.end(saving);
        ASSERT_NO_FATAL_FAILURE(check(s.h.get(), s.m, "at the end"));
    }
}

// --- the cases the plug-in's figures depend on ----------------------------------------------------

TEST(ChainwatchHistory, AFoldInTheMiddleOfAPassCountsItOnce)
{
    // Two filters of 1 ms at 1 MHz, ten passes; in the fifth a fold runs between their calls
    // (a timer of the window, or another thread's pass).
    Session s;
    s.switch_on();
    s.give(0);
    s.give(1);
    for (int pass = 1; pass <= 10; ++pass) {
        s.call(0, 1000);
        if (pass == 5) {
            history_fold(s.h.get(), s.log.get());
            s.m.fold();
        }
        s.call(1, 1000);
        s.end(false);
    }
    check(s.h.get(), s.m, "fold mid-pass");
    HistoryState st;
    static HistoryFigures f;
    ASSERT_TRUE(history_read(s.h.get(), 3, &st, &f));
    EXPECT_EQ(10u, st.passes);
    EXPECT_EQ(10u, f.on[MAX_PLACES].calls);
    EXPECT_EQ(2000, f.on[MAX_PLACES].maximum);
    EXPECT_EQ(20000, f.on[MAX_PLACES].total);
}

TEST(ChainwatchHistory, EveryPassWhole)
{
    // Passes that skip their fold (another thread held it), and a filter called 11 times a
    // pass for a thousand passes: every pass's sum is whole.
    Session s;
    s.switch_on();
    s.give(0);
    s.give(1);
    for (int pass = 0; pass < 1000; ++pass) {
        s.call(0, 1000);
        for (int k = 0; k < 11; ++k) s.call(1, 1000);
        s.end(false, pass % 3 != 1);
    }
    check(s.h.get(), s.m, "");
    int32_t places[] = {0, 1};
    uint32_t since[] = {1, 1};
    std::vector<int64_t> values(2 * PASSES_MAX);
    std::vector<uint32_t> lost(PASSES_MAX);
    ASSERT_EQ(1000u, history_copy(s.h.get(), false, 1, 1000, places, since, 2, values.data(),
                                  lost.data()));
    for (int k = 0; k < 1000; ++k) {
        ASSERT_EQ(1000, values[2 * k]) << k;
        ASSERT_EQ(11000, values[2 * k + 1]) << k;
    }
}

TEST(ChainwatchHistory, SavesAndTheirEdges)
{
    // A save of a thousand passes of 1 ms, then sixty previews of 5 ms: the saved passes stay
    // whole, apart from the recent ones.
    Session s;
    s.switch_on();
    s.give(0);
    s.call(0, 1000);
    s.end(false);
    for (int pass = 0; pass < 1000; ++pass) {
        s.call(0, 1000);
        s.end(true);
    }
    for (int pass = 0; pass < 60; ++pass) {
        s.call(0, 5000);
        s.end(false);
    }
    check(s.h.get(), s.m, "after the save");
    HistoryState st;
    static HistoryFigures f;
    ASSERT_TRUE(history_read(s.h.get(), 1, &st, &f));
    EXPECT_EQ(2u, st.save.first);
    EXPECT_EQ(1001u, st.save.last);
    EXPECT_TRUE(st.save.whole);
    EXPECT_EQ(1000u, f.saved[0].calls);
    EXPECT_EQ(1000, f.saved[0].maximum);
    int32_t places[] = {0};
    uint32_t since[] = {1};
    std::vector<int64_t> values(PASSES_MAX);
    std::vector<uint32_t> lost(PASSES_MAX);
    ASSERT_EQ(1000u, history_copy(s.h.get(), true, 2, 1000, places, since, 1, values.data(),
                                  lost.data()));
    EXPECT_EQ(1000, *std::max_element(values.begin(), values.end()));

    // A second save: its own rows, the first one's kept as the save before.
    for (int pass = 0; pass < 3; ++pass) {
        s.call(0, 2000);
        s.end(true);
    }
    s.end(false);
    check(s.h.get(), s.m, "after the second save");
    ASSERT_TRUE(history_read(s.h.get(), 1, &st, &f));
    EXPECT_EQ(2u, st.save.serial);
    EXPECT_EQ(3u, f.saved[0].calls);
    EXPECT_EQ(2000, f.saved[0].maximum);
    ASSERT_TRUE(f.before_row[0]);
    EXPECT_EQ(1000u, f.before_calls[0]);
    EXPECT_EQ(1000000, f.before_total[0]);

    // A save ended while no pass ran, seen by the window: the next saved pass begins a third.
    s.call(0, 1000);
    s.end(true);
    s.saw_end();
    s.call(0, 1000);
    s.end(true);
    check(s.h.get(), s.m, "a save right after a save");
    ASSERT_TRUE(history_read(s.h.get(), 1, &st, &f));
    EXPECT_EQ(4u, st.save.serial);
    EXPECT_EQ(1u, f.saved[0].calls);
}

TEST(ChainwatchHistory, ASaveUnderWayAtSwitchOnIsNotWhole)
{
    Session s;
    s.switch_on();
    s.give(0);
    for (int pass = 0; pass < 20; ++pass) {
        s.call(0, 1000);
        s.end(true);
    }
    s.end(false);
    check(s.h.get(), s.m, "");
    HistoryState st;
    ASSERT_TRUE(history_read(s.h.get(), 0, &st, nullptr));
    EXPECT_EQ(1u, st.save.serial);
    EXPECT_FALSE(st.save.whole);
    EXPECT_FALSE(st.save.open);
}

TEST(ChainwatchHistory, CallsTheLogCouldNotHoldAreCountedLost)
{
    // During a save, more calls than the log holds before a fold: lost in both parts.
    Session s;
    s.switch_on();
    s.give(0);
    s.end(false);
    for (int k = 0; k < LOG_SLOTS + 100; ++k) s.call(0, 1);
    s.end(true);
    s.end(false);
    check(s.h.get(), s.m, "");
    HistoryState st;
    ASSERT_TRUE(history_read(s.h.get(), 0, &st, nullptr));
    EXPECT_EQ(100u, st.lost_on);
    EXPECT_EQ(100u, st.lost_saved);
}

TEST(ChainwatchHistory, AnyLengthAnyCounter)
{
    // Calls of 300 s at 3 GHz (9 * 10^11 ticks each): sums of a pass far past 32 bits, exact.
    Session s;
    s.switch_on();
    for (uint32_t p = 0; p < 4; ++p) s.give(p);
    for (int pass = 0; pass < 3; ++pass) {
        for (uint32_t p = 0; p < 4; ++p) s.call(p, 900000000000LL);
        s.end(false);
    }
    check(s.h.get(), s.m, "");
    HistoryState st;
    static HistoryFigures f;
    ASSERT_TRUE(history_read(s.h.get(), 15, &st, &f));
    EXPECT_EQ(3600000000000LL, f.on[MAX_PLACES].maximum);
    EXPECT_EQ(3600000000000LL, f.on[MAX_PLACES].p99);
    EXPECT_EQ(2700000000000LL, f.on[0].total);
}

TEST(ChainwatchHistory, ARowGivenToAnotherFilterStartsAfresh)
{
    // Place 0 times A (5 ms), then the window gives it to C: C's row never holds A's calls,
    // whether or not a pass runs before the next read.
    Session s;
    s.switch_on();
    s.give(0);
    uint32_t a = s.h->place_context[0];
    for (int pass = 0; pass < 15; ++pass) {
        s.call(0, 5000);
        s.end(false);
    }
    s.give(0);
    history_fold(s.h.get(), s.log.get());
    s.m.fold();
    HistoryState st;
    static HistoryFigures f;
    ASSERT_TRUE(history_read(s.h.get(), 1, &st, &f));
    EXPECT_NE(a, st.context[0]);
    EXPECT_EQ(0u, f.on[0].calls);
    EXPECT_EQ(16u, st.row_since[0]);
    s.call(0, 1000);
    s.end(false);
    check(s.h.get(), s.m, "");
}

// --- threads ----------------------------------------------------------------------------------

// Three threads store calls of 1 tick at places of their own while a fourth ends passes and the
// window's thread reads: every call stored is counted or lost, never twice, and no read that
// says it is whole is torn.
TEST(ChainwatchHistory, ThreadsStoreFoldAndReadAtOnce)
{
    Session s;
    s.switch_on();
    for (uint32_t p = 0; p < 3; ++p) s.give(p);
    std::atomic<bool> stop(false);
    std::atomic<uint64_t> stored(0);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < 3; ++p)
        threads.emplace_back([&, p] {
            uint64_t n = 0;
            while (!stop) {
                log_store(s.log.get(), s.h->place_context[p], 1);
                ++n;
            }
            stored += n;
        });
    // Passes end every few microseconds: the filters' own work between them.
    std::thread passes([&] {
        while (!stop) {
            for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
            }
            history_end_pass(s.h.get(), s.log.get(), 0);
        }
    });
    uint64_t whole_reads = 0;
    for (int k = 0; k < 20000; ++k) {
        HistoryState st;
        static HistoryFigures f;
        if (!history_read(s.h.get(), 7, &st, &f)) continue;
        ++whole_reads;
        for (uint32_t p = 0; p < 3; ++p) {
            ASSERT_EQ((int64_t)f.on[p].calls, f.on[p].total) << "a torn read said it was whole";
            ASSERT_LE(f.on[p].maximum, 1);
        }
        int32_t places[] = {0, 1, 2};
        uint32_t since[] = {1, 1, 1};
        static int64_t values[3 * 50];
        static uint32_t lost[50];
        uint32_t first = st.passes > 50 ? st.passes - 49 : 1;
        uint32_t got = history_copy(s.h.get(), false, first, st.passes - first + 1, places, since, 3,
                                    values, lost);
        for (uint32_t i = 0; i < 3 * got; ++i)
            ASSERT_TRUE(values[i] == HISTORY_NOT_CALLED || values[i] > 0) << values[i];
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    passes.join();
    // The calls still in the log, then the counts.
    history_end_pass(s.h.get(), s.log.get(), 0);
    HistoryState st;
    static HistoryFigures f;
    ASSERT_TRUE(history_read(s.h.get(), 7, &st, &f));
    uint64_t counted = f.on[0].calls + f.on[1].calls + f.on[2].calls;
    EXPECT_EQ(stored.load(), counted + st.lost_on);
    EXPECT_GT(whole_reads, 0u);
}

}  // namespace
