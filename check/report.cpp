// timing-check's report: the sums of one run's passes, and the figures in Japanese and English.
// Portable C++.
#include "check/report.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace check {

// Takes its argument by value because it sorts: the caller's figures keep their order. For {3, 1,
// 10, 2} the sorted copy is 1, 2, 3, 10, which gives count 4, median 2.5 and max 10. An empty set
// returns the default Spread, all zeros, so a count of 0 tells "no figures" from a real zero.
Spread spread_of(std::vector<double> values)
{
    Spread s;
    s.count = (long)values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // An odd count has a middle element (n = 5 takes index 2); an even one takes the mean of the
    // two around the middle (n = 4 takes indices 1 and 2). This holds only after the sort above.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.max = values.back();
    return s;
}

// Compares each value with the read just before it, not with the highest so far. The reads 100,
// 90, 95 count one backward step of 10: 95 is below 100 but above 90, so it is no second step.
void CounterWatch::read(int64_t value)
{
    // The first read has no predecessor. Without the reads > 0 test it would be compared with the
    // initial 0 in last, and a negative first value would count as a step back.
    if (reads > 0 && value < last) {
        backward_steps++;
        largest_back = std::max(largest_back, last - value);
    }
    // Updated after a backward step too, so one jump to a lower counter is counted once and not
    // again at each read that follows it.
    last = value;
    reads++;
}

namespace {

// What ペルナモ3's reading holds in one pass: the calls in its span as the host timed them, and
// the rest, which is the host's own loop (the parts add up to the reading by construction).
Breakdown breakdown_of(const Pass& p)
{
    // Example in ms: reading 7.6, spin_2ms 2.0, lap_2 0.2, spin_5ms 5.3 and a hookwatch reading of
    // 5.0 give filters 7.0, lap_point 0.2, text_box 0.3 and loop 0.1, which add up to 7.6 again.
    Breakdown b;
    b.reading = p.reading[READ_LAP_3];
    // The 5 ms filter goes in as hookwatch read it, since p.spin_5ms is the host's timing of the
    // call with hookwatch's own work in it. The difference between the two becomes text_box below,
    // so the hookwatch reading cancels out of the sum of the parts.
    b.filters = p.spin_2ms + p.reading[READ_HOOKWATCH];
    b.lap_point = p.lap_2;
    b.text_box = p.spin_5ms - p.reading[READ_HOOKWATCH];
    // The remainder after the three calls the host timed. lap_3 is not subtracted: it is no part
    // of this breakdown and is used only among the title updates in sum_up. Being a difference of
    // separate timings, the remainder can come out slightly below zero, which compose_part allows
    // for when it prints it.
    b.loop = b.reading - p.spin_2ms - p.lap_2 - p.spin_5ms;
    return b;
}

Breakdown mean_of(const Breakdown& a, const Breakdown& b)
{
    // Averages field by field. As the parts of a and of b each add up to their reading, the
    // averaged parts add up to the averaged reading; a median taken part by part would not keep
    // that.
    Breakdown m;
    m.reading = (a.reading + b.reading) / 2;
    m.filters = (a.filters + b.filters) / 2;
    m.lap_point = (a.lap_point + b.lap_point) / 2;
    m.text_box = (a.text_box + b.text_box) / 2;
    m.loop = (a.loop + b.loop) / 2;
    return m;
}

}  // namespace

void sum_up(const std::vector<Pass>& passes, double spin_2ms, double spin_5ms, Findings* f)
{
    // filters and work have two entries, for READ_LAP_2 (0) and READ_LAP_3 (1), and are indexed by
    // those values. READ_HOOKWATCH has none, because its reading is the filter's call alone. The
    // order of the READ_ constants therefore matters to these arrays and to the loop over k below.
    std::vector<double> readings[READINGS], filters[2], work[2], titles, boxes;
    std::vector<Breakdown> parts;
    for (const Pass& p : passes) {
        for (int r = 0; r < READINGS; ++r) readings[r].push_back(p.reading[r]);
        Breakdown b = breakdown_of(p);
        filters[0].push_back(p.spin_2ms);
        filters[1].push_back(b.filters);
        // Both entries of work are the reading less the filters in its span. For the second lap
        // point the filters come from the breakdown, so hookwatch's text-box update stays in the
        // work.
        work[0].push_back(p.reading[READ_LAP_2] - p.spin_2ms);
        work[1].push_back(b.reading - b.filters);
        // Both lap points' calls go into one set, so title_update.count is twice the number of
        // passes: 3 passes give 6 calls.
        titles.push_back(p.lap_2);
        titles.push_back(p.lap_3);
        boxes.push_back(b.text_box);
        parts.push_back(b);
    }
    f->passes = (long)passes.size();
    for (int r = 0; r < READINGS; ++r) f->reading[r] = spread_of(readings[r]);
    // Only the two lap-point readings are written here. f->filters and f->window_work at
    // READ_HOOKWATCH stay as the caller left them, and compose_part does not read them.
    for (int k = 0; k < 2; ++k) {
        f->filters[k] = spread_of(filters[k]);
        f->window_work[k] = spread_of(work[k]);
    }
    // The span of the second lap point holds both sample filters, so its nominal time is the sum:
    // 2 ms and 5 ms give 7 ms. These are set even when there are no passes.
    f->nominal[READ_LAP_2] = spin_2ms;
    f->nominal[READ_LAP_3] = spin_2ms + spin_5ms;
    f->nominal[READ_HOOKWATCH] = spin_5ms;
    f->title_update = spread_of(titles);
    f->text_box_update = spread_of(boxes);
    // The pass whose reading is the median, or the mean of the middle two: its reading is then
    // the median the report shows, and its parts still add up to it.
    f->median_pass = Breakdown();
    // With no passes the function must stop here: median_pass has just been reset to zeros, and n
    // / 2 - 1 on an unsigned 0 would wrap to a huge index.
    size_t n = parts.size();
    if (n == 0) return;
    // Sorts whole breakdowns by their reading, so the parts of a pass stay together. The middle is
    // then chosen by the same odd and even rule as in spread_of, which is what makes this reading
    // equal the median in f->reading[READ_LAP_3].
    std::sort(parts.begin(), parts.end(),
              [](const Breakdown& a, const Breakdown& b) { return a.reading < b.reading; });
    f->median_pass = n % 2 ? parts[n / 2] : mean_of(parts[n / 2 - 1], parts[n / 2]);
}

namespace {

// Every text of the report in one language; the placeholders stand in the same order in both.
// A count goes in as "%s", made by count_of with the noun's forms for one and for more.
struct Words {
    // The two tables below fill these fields by position, so a field added, removed or moved here
    // needs the same change in both. Texts with placeholders are used as the format in line(),
    // whose arguments in compose_part must match them in number, type and order; texts without any
    // are printed through "%s".
    const char* title;          // version
    const char* when;           // date and time
    const char* pc;
    const char* windows;        // name and version
    const char* wine;           // wine version
    const char* processor;      // name
    const char* processors;     // the PC's, those the check could use
    const char* mmx;            // yes or no
    const char* yes;
    const char* no;
    const char* counter;
    const char* frequency;      // ticks per second, one tick
    const char* read_cost;      // microseconds
    const char* never_back;     // reads, processors, rounds
    const char* went_back;      // steps, ticks, microseconds, reads, processors, rounds
    // Index 0 is the form for a count of exactly 1, index 1 the form for other counts, as count_of
    // picks them. A language without the distinction gives the same form twice.
    const char* step_nouns[2];
    const char* processor_nouns[2];
    const char* one_processor;  // meaning on a PC with one processor
    const char* agrees;         // meaning when no read went back on any of several processors
    const char* not_compared;   // meaning when the check could use one of several processors
    const char* disagrees;      // meaning when a read went back between processors: microseconds
    const char* unsteady;       // meaning when one went back on one processor: microseconds
    const char* window_work;
    const char* title_update;   // median, max, calls
    const char* text_box;       // median, max, calls
    const char* text_box_once;  // the one call
    const char* work_note;
    const char* session;
    const char* chain;
    const char* status;
    const char* passes;         // passes
    const char* one_pass;
    // Indexed by READ_LAP_2, READ_LAP_3 and READ_HOOKWATCH, so the nested braces in both tables
    // must keep that order.
    const char* reading[READINGS];
    const char* figures;        // reading, nominal, filters measured, the rest
    const char* alone;          // reading, nominal
    const char* table;          // chainwatch's table follows
    const char* no_table;
    const char* table_note;
    const char* advice;
    const char* adds;           // lap point, text box
    const char* so;             // reading; filters, their nominal time; lap point, text box, loop
    const char* trusted;        // one read, microseconds
    const char* untrusted;      // largest step, microseconds
    const char* uncompared;
    const char* untrusted_one;  // largest step, microseconds
};

// Entries follow the fields of Words one for one. A missing comma would join two neighbouring
// texts into one and shift those after it to the wrong field, and fields left without an entry at
// the end would be null pointers.
const Words kJapanese = {
    "timing-check %s: この PC で読み取り値に含まれるもの",
    "実行日時: %s",
    "■ この PC",
    "  Windows:            %s",
    "  (wine %s の上で実行しました。以下の数値は wine のもので、Windows のものではありません)",
    "  プロセッサ:         %s",
    "  プロセッサの数:     %d (このチェックで使えたのは %d 個)",
    "  MMX:                %s",
    "あり",
    "なし",
    "■ パフォーマンス カウンタ",
    "  周波数:             毎秒 %s カウント (1 カウント = %s)",
    "  1 回の読み取り:     %.3f µs (中央値)",
    "  逆行:               なし (%s 回の読み取り、%sを %d 巡)",
    "  逆行:               あり: %s、最大 %s カウント (%.3f µs) (%s 回の読み取り、%sを %d 巡)",
    {"回", "回"},
    {"個のプロセッサ", "個のプロセッサ"},
    "  意味: プロセッサが 1 つなので、プロセッサごとのずれは起こりません。この PC の読み取り値は信頼できます。",
    "  意味: どのプロセッサで読んでもカウンタは戻りませんでした。この PC の読み取り値は信頼できます。",
    "  意味: このチェックは 1 つのプロセッサでしか動けなかったので (start /affinity 1 などで割り当てが絞られていました)、プロセッサの間でカウンタを比べていません。ホストがプロセッサを移るときに読み取り値を信頼できるかはわかりません。",
    "  意味: スレッドがプロセッサを移るとカウンタが戻ります。読み取り値は最大 %.3f µs ずれ、短い区間ではマイナスや非常に大きな値になることがあります。",
    "  意味: 1 つのプロセッサの上でもカウンタが戻りました。読み取り値は最大 %.3f µs ずれ、短い区間ではマイナスや非常に大きな値になることがあります。",
    "■ この PC でのウィンドウ更新のコスト",
    "  ラップポイントのタイトル更新:       中央値 %.3f ms、最大 %.3f ms (%ld 回)",
    "  hookwatch のテキストボックス更新:   中央値 %.3f ms、最大 %.3f ms (%ld 回)",
    "  hookwatch のテキストボックス更新:   %.3f ms (1 回)",
    "  (タイトル更新はラップポイントの呼び出し全体、テキストボックス更新は hookwatch の呼び出しから計測対象のフィルタを除いたものです)",
    "■ セッション: デモのチェーン",
    "  起点 chainlap.auf、2 ms のフィルタ、ラップポイント chainlap2.auf、5 ms のフィルタ、ラップポイント chainlap3.auf、hookwatch.auf、chainwatch.auf",
    "  hookwatch をオフにして ID トラックを動かしたときのテキストボックス:",
    "  hookwatch をオンにして 5 ms のフィルタを計測、%ld パスの中央値:",
    "  hookwatch をオンにして 5 ms のフィルタを計測、1 パスの値:",
    {"    ペルナモ2 のタイトル (chainlap2.auf、区間: 2 ms のフィルタ)",
     "    ペルナモ3 のタイトル (chainlap3.auf、区間: 2 ms と 5 ms のフィルタ)",
     "    hookwatch のテキストボックス (5 ms のフィルタ)"},
    "      読み取り値 %.3f ms / 公称 %.3f ms / フィルタの実測 %.3f ms / ウィンドウ更新とホストのループ %.3f ms",
    "      読み取り値 %.3f ms / 公称 %.3f ms / 対象の呼び出しだけで、ウィンドウ更新は含まれません",
    "  chainwatch (チェーンの最後、hookwatch より先にオン) の表、最後のパスの後:",
    "    (chainwatch は表を表示しませんでした)",
    "  (どの値もフィルタの呼び出しだけです。ラップポイントの行はタイトル更新を含む呼び出し全体で、その後ろのラップポイントの読み取り値に加わる分にあたります。chainwatch は表を処理の外でウィンドウのスレッドから書くので、そのウィンドウ更新はどの読み取り値にも入りません)",
    "■ まとめ",
    "  ・この PC では、ラップポイント 1 つにつき約 %.3f ms が、その後ろのラップポイントの読み取り値に加わります。hookwatch は、計測するフィルタより後ろのラップポイントに約 %.3f ms を加えます (どちらもペルナモ3 の読み取り値が中央値のパスの値)。",
    "  ・そのため、ここでペルナモ3 は %.3f ms を示しました: フィルタ %.3f ms (公称 %g ms) + ペルナモ2 %.3f ms + hookwatch %.3f ms + 呼び出しの間のホストのループ %.3f ms。フィルタだけの時間を知るには、手前のラップポイントと hookwatch の分を引くか、hookwatch でフィルタを 1 つずつ計測してください。hookwatch の値は対象の呼び出しだけです。",
    "  ・カウンタは信頼できます。読み取り値の誤差は 1 回の読み取り (約 %.3f µs) 程度です。",
    "  ・カウンタがプロセッサごとにずれています。ホストを 1 つのプロセッサで動かしてください (タスク マネージャーの [プロセス] タブで右クリック、[関係の設定])。そうしない限り、%.3f µs より小さい差は当てにしないでください。",
    "  ・カウンタはプロセッサの間で比べていません。信頼できるかを知るには、プロセッサを絞らずに timing-check をもう一度実行してください。ホストを 1 つのプロセッサで動かせば、プロセッサごとのずれは読み取り値に入りません。",
    "  ・この PC のカウンタは 1 つのプロセッサの上でも戻ります。%.3f µs より小さい差は当てにしないでください。",
};

// Must keep the same conversions in the same order as kJapanese, because compose_part passes one
// argument list for either language. A sentence that needs its figures in another order has to be
// reworded, not its placeholders moved.
const Words kEnglish = {
    "timing-check %s: what a reading includes on this PC",
    "Run on: %s",
    "The PC",
    "  Windows:           %s",
    "  (run under wine %s: the figures below are wine's, not those of Windows)",
    "  Processor:         %s",
    "  Processors:        %d (the check could use %d)",
    "  MMX:               %s",
    "yes",
    "no",
    "The performance counter",
    "  Frequency:         %s ticks per second (one tick = %s)",
    "  One read:          %.3f µs (median)",
    "  Ran backwards:     no (%s reads, over %s, %d rounds)",
    "  Ran backwards:     yes: %s, by up to %s ticks (%.3f µs) (%s reads, over %s, %d rounds)",
    {"time", "times"},
    {"processor", "processors"},
    "  What it means: this PC has one processor, so the counter cannot differ between processors; readings on this PC can be trusted.",
    "  What it means: the counter never went back, whichever processor read it; readings on this PC can be trusted.",
    "  What it means: the check could run on one processor only (its affinity was cut, as with start /affinity 1), so the counter was not compared between processors; whether readings can be trusted when the host moves between processors is not known.",
    "  What it means: the counter goes back when a thread moves to another processor; a reading can be off by up to %.3f µs, and a short one can come out negative or huge.",
    "  What it means: the counter went back even on one processor; a reading can be off by up to %.3f µs, and a short one can come out negative or huge.",
    "Window work on this PC",
    "  A lap point's title update:      median %.3f ms, max %.3f ms (%ld calls)",
    "  hookwatch's text-box update:     median %.3f ms, max %.3f ms (%ld calls)",
    "  hookwatch's text-box update:     %.3f ms (one call)",
    "  (the title update is the lap point's whole call; the text-box update is hookwatch's call less the filter it times)",
    "The session: the demo's chain",
    "  start point chainlap.auf, a 2 ms filter, lap point chainlap2.auf, a 5 ms filter, lap point chainlap3.auf, hookwatch.auf, chainwatch.auf",
    "  hookwatch switched off, its text box as its ID track moved:",
    "  hookwatch switched on, timing the 5 ms filter; medians of %ld passes:",
    "  hookwatch switched on, timing the 5 ms filter; one pass:",
    {"    ペルナモ2's title (chainlap2.auf; span: the 2 ms filter)",
     "    ペルナモ3's title (chainlap3.auf; span: the 2 ms and 5 ms filters)",
     "    hookwatch's text box (the 5 ms filter)"},
    "      reading %.3f ms / nominal %.3f ms / the filters as the host measured them %.3f ms / window work and the host's loop %.3f ms",
    "      reading %.3f ms / nominal %.3f ms / its filter's call alone: no window work in it",
    "  chainwatch (last in the chain, switched on before hookwatch): its table after the last pass, in ms, as its window shows it (# index, フィルタ filter, 直近 last call, 中央値 median, 最大 maximum, 割合 share, 合計 sum; 最も遅いパス the slowest pass against the median pass, filter by filter):",
    "    (chainwatch showed no table)",
    "  (each figure is a filter's own call; a lap point's row is its whole call, title update included, which is about what it adds to the readings of the lap points after it. chainwatch writes its table from the window thread, outside every pass, so its window work falls in no reading)",
    "What to do with it",
    "  - On this PC each lap point adds about %.3f ms to the readings of the lap points after it, and hookwatch adds about %.3f ms to those of the lap points after the filter it times (both from the pass with ペルナモ3's median reading).",
    "  - That is why ペルナモ3 showed %.3f ms here: %.3f ms of filters (%g ms nominal) + %.3f ms for ペルナモ2 + %.3f ms for hookwatch + %.3f ms for the host's loop between the calls. For the filters' own time, subtract those amounts for the lap points and the hookwatch before a reading, or time one filter at a time with hookwatch: its reading holds that filter's call alone.",
    "  - The counter can be trusted: a reading is good to about one read (%.3f µs).",
    "  - The counter differs between processors: run the host on one processor (Task Manager, Processes tab, right-click, Set Affinity); otherwise do not trust differences below %.3f µs.",
    "  - The counter was not compared between processors: to know whether readings can be trusted, run timing-check again without cutting its processors. A host run on one processor keeps any difference between processors out of its readings.",
    "  - The counter of this PC goes back even on one processor: do not trust differences below %.3f µs.",
};

// Findings holds times in seconds; these factors turn them into the milliseconds and microseconds
// printed.
const double kMs = 1e3, kUs = 1e6;
const size_t kLineSize = 1024;  // the longest line: a few hundred bytes of text and figures

// Appends one formatted line and its CRLF; an empty format gives a blank line. Text from outside
// the tables, such as a processor name or a table row, must come in as an argument to "%s", since
// a percent sign in the format would be read as a placeholder.
void line(std::string& out, const char* format, ...)
{
    char text[kLineSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would need, not what it stored. A 1500-byte text
    // has only its first 1023 bytes in the buffer, so the length is capped there to avoid reading
    // past the end. A negative result, a formatting error, appends nothing but the line end.
    if (n > 0) out.append(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    out += "\r\n";
}

// 10000000 as "10,000,000".
std::string grouped(int64_t value)
{
    char digits[24];  // -9223372036854775808 and the terminator
    snprintf(digits, sizeof digits, "%lld", (long long)value);
    std::string s = digits, out;
    // Index of the first digit, past a minus sign. It keeps a comma from following the sign:
    // -123456 becomes "-123,456", not "-,123,456".
    size_t first = s[0] == '-' ? 1 : 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three. For 10000000,
        // eight digits, that is before index 2 (six left) and index 5 (three left).
        if (i > first && (s.size() - i) % 3 == 0) out += ',';
        out += s[i];
    }
    return out;
}

// "1 processor", "16 processors": a count and its noun.
std::string count_of(long n, const char* const nouns[2])
{
    // Zero takes the plural form, as in "0 times". The number is grouped as well: 1234 gives
    // "1,234 times".
    return grouped(n) + " " + nouns[n == 1 ? 0 : 1];
}

// One tick of the counter in the unit that keeps it below 1000, whole numbers without
// decimals: "100 ns", "279.365 ns", "1 ms", "0.333 ns".
std::string tick_length(int64_t frequency)
{
    char text[32];  // "%.3f ms" of a tick up to a second long
    // Starts in nanoseconds: 3579545 ticks a second give 279.365. A frequency of 0 or less would
    // make the division meaningless, so it yields 0 and prints as "0 ns".
    double value = frequency > 0 ? 1e9 / (double)frequency : 0;
    const char* unit = "ns";
    if (value >= 1e6) {
        value /= 1e6;
        unit = "ms";
    } else if (value >= 1e3) {
        value /= 1e3;
        unit = "µs";
    }
    // The cast drops any fraction, so equality means a whole number: 10 MHz gives "100 ns", while
    // 3 GHz gives "0.333 ns". Both formats take the same two arguments.
    snprintf(text, sizeof text, value == (double)(int64_t)value ? "%.0f %s" : "%.3f %s", value,
             unit);
    return text;
}

// Writes the whole report in one language, appending to out. It changes nothing in f, so calling
// it once per table of words gives the same figures in both languages.
void compose_part(std::string& out, const Findings& f, const Words& w)
{
    line(out, w.title, f.version.c_str());
    line(out, w.when, f.when.c_str());
    line(out, "");
    line(out, "%s", w.pc);
    line(out, w.windows, f.windows.c_str());
    if (!f.wine.empty()) line(out, w.wine, f.wine.c_str());
    line(out, w.processor, f.processor.c_str());
    line(out, w.processors, f.processors, f.processors_visited);
    line(out, w.mmx, f.mmx ? w.yes : w.no);
    line(out, "");

    // What the tour could tell: only a tour over several processors compares them.
    const CounterWatch& c = f.watch;
    // These two flags choose the wording here and in the closing advice. compared rests on the
    // processors the check really read on, not on how many the PC has.
    bool back = c.backward_steps > 0, compared = f.processors_visited > 1;
    // Ticks to microseconds: a step of 50 ticks at 10,000,000 a second is 5 µs. A frequency of 0
    // gives 0 instead of a division by zero.
    double back_us = f.frequency > 0 ? (double)c.largest_back * kUs / (double)f.frequency : 0;
    std::string visited = count_of(f.processors_visited, w.processor_nouns);
    line(out, "%s", w.counter);
    // The temporary strings live until the end of the full statement, so their c_str() pointers
    // are still valid while line() formats them.
    line(out, w.frequency, grouped(f.frequency).c_str(), tick_length(f.frequency).c_str());
    line(out, w.read_cost, f.read_seconds * kUs);
    if (back)
        line(out, w.went_back, count_of(c.backward_steps, w.step_nouns).c_str(),
             grouped(c.largest_back).c_str(), back_us, grouped(c.reads).c_str(),
             visited.c_str(), f.tours);
    else
        line(out, w.never_back, grouped(c.reads).c_str(), visited.c_str(), f.tours);
    // A step back is put down to differing processors only if several were read, otherwise to the
    // counter itself. With no step back there are three cases: several processors read, one read
    // out of several (4 in the PC, 1 visited: not_compared), or a PC with just one.
    if (back)
        line(out, compared ? w.disagrees : w.unsteady, back_us);
    else
        line(out, "%s", compared ? w.agrees : f.processors > 1 ? w.not_compared : w.one_processor);
    line(out, "");

    line(out, "%s", w.window_work);
    line(out, w.title_update, f.title_update.median * kMs, f.title_update.max * kMs,
         f.title_update.count);
    // A single call has no separate median and maximum, so one figure is shown. A count of 0 takes
    // the other branch and prints zeros.
    if (f.text_box_update.count == 1)
        line(out, w.text_box_once, f.text_box_update.median * kMs);
    else
        line(out, w.text_box, f.text_box_update.median * kMs, f.text_box_update.max * kMs,
             f.text_box_update.count);
    line(out, "%s", w.work_note);
    line(out, "");

    line(out, "%s", w.session);
    line(out, "%s", w.chain);
    line(out, "%s", w.status);
    // The position in status_texts is printed as the track's ID, so the texts must be stored in ID
    // order from 0. The cast makes the size_t index match "%u".
    for (size_t i = 0; i < f.status_texts.size(); ++i)
        line(out, "    ID %u  %s", (unsigned)i, f.status_texts[i].c_str());
    if (f.passes == 1)
        line(out, "%s", w.one_pass);
    else
        line(out, w.passes, f.passes);
    // Each figure here is a median over the passes by itself, so filters and window work need not
    // add up to the reading. Readings 8, 9, 10 with filters 7, 5, 6 and work 1, 4, 4 show 9, 6 and
    // 4. The breakdown in the advice below comes from median_pass, where the parts do add up.
    for (int r = 0; r < READINGS; ++r) {
        line(out, "%s", w.reading[r]);
        if (r == READ_HOOKWATCH)
            line(out, w.alone, f.reading[r].median * kMs, f.nominal[r] * kMs);
        else
            line(out, w.figures, f.reading[r].median * kMs, f.nominal[r] * kMs,
                 f.filters[r].median * kMs, f.window_work[r].median * kMs);
    }
    line(out, "%s", w.table);
    // An empty table gets a line saying so, rather than a heading with nothing under it.
    if (f.table.empty()) line(out, "%s", w.no_table);
    for (const std::string& row : f.table) line(out, "    %s", row.c_str());
    line(out, "%s", w.table_note);
    line(out, "");

    // The advice quotes this one breakdown throughout, so that its amounts can be subtracted from
    // the reading shown beside them.
    const Breakdown& m = f.median_pass;
    // A loop a tick shorter than the reading's last digit shows as 0, not "-0.000".
    double loop = m.loop > -0.0005 / kMs && m.loop < 0 ? 0 : m.loop;
    line(out, "%s", w.advice);
    line(out, w.adds, m.lap_point * kMs, m.text_box * kMs);
    // The reading equals filters + lap point + text box + loop, up to rounding in the last digit.
    // The nominal time stands in brackets after the filters and is not a term of the sum.
    line(out, w.so, m.reading * kMs, m.filters * kMs, f.nominal[READ_LAP_3] * kMs,
         m.lap_point * kMs, m.text_box * kMs, loop * kMs);
    // Follows the same cases as the "meaning" line of the counter section; the two choices must
    // change together or the report would contradict itself. A step back is answered first,
    // whatever the number of processors.
    if (back)
        line(out, compared ? w.untrusted : w.untrusted_one, back_us);
    else if (compared || f.processors <= 1)
        line(out, w.trusted, f.read_seconds * kUs);
    else
        line(out, "%s", w.uncompared);
}

}  // namespace

std::string compose_report(const Findings& f)
{
    // The byte-order mark has to be the first three bytes of the text, and is written once for
    // both languages, so it belongs here and not in compose_part.
    std::string out = "\xEF\xBB\xBF";
    compose_part(out, f, kJapanese);
    line(out, "");
    line(out, "----------------------------------------------------------------------");
    line(out, "");
    compose_part(out, f, kEnglish);
    return out;
}

}  // namespace check
