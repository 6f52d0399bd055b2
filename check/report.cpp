// timing-check's report: the figures of one run in Japanese and English. Portable C++.
#include "check/report.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace check {

Spread spread_of(std::vector<double> values)
{
    Spread s;
    s.count = (long)values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.max = values.back();
    return s;
}

void CounterWatch::read(int64_t value)
{
    if (reads > 0 && value < last) {
        backward_steps++;
        largest_back = std::max(largest_back, last - value);
    }
    last = value;
    reads++;
}

namespace {

// Every text of the report in one language; the placeholders stand in the same order in both.
struct Words {
    const char* title;          // version
    const char* when;           // date and time
    const char* pc;
    const char* windows;        // name and version
    const char* wine;           // wine version
    const char* processor;      // name
    const char* processors;     // count
    const char* mmx;            // yes or no
    const char* yes;
    const char* no;
    const char* counter;
    const char* frequency;      // ticks per second, one tick
    const char* read_cost;      // microseconds
    const char* never_back;     // reads, processors, rounds
    const char* went_back;      // steps, ticks, microseconds, reads, processors, rounds
    const char* one_processor;  // meaning on a PC with one processor
    const char* agrees;         // meaning when no read went back
    const char* disagrees;      // meaning when one did: microseconds
    const char* window_work;
    const char* title_update;   // median, max, calls
    const char* text_box;       // median, max, calls
    const char* work_note;
    const char* session;
    const char* chain;
    const char* status;
    const char* passes;         // passes
    const char* reading[READINGS];
    const char* figures;        // median, nominal, filters measured, window work
    const char* alone;          // median, nominal
    const char* advice;
    const char* adds;           // title update, text-box update
    const char* so;             // lap 3 reading, its nominal time
    const char* trusted;        // one read, microseconds
    const char* untrusted;      // largest step, microseconds
};

const Words kJapanese = {
    "timing-check %s: この PC で読み取り値に含まれるもの",
    "実行日時: %s",
    "■ この PC",
    "  Windows:            %s",
    "  (wine %s の上で実行しました。以下の数値は wine のもので、Windows のものではありません)",
    "  プロセッサ:         %s",
    "  プロセッサの数:     %d",
    "  MMX:                %s",
    "あり",
    "なし",
    "■ パフォーマンス カウンタ",
    "  周波数:             毎秒 %s カウント (1 カウント = %s)",
    "  1 回の読み取り:     %.3f µs (中央値)",
    "  逆行:               なし (%s 回の読み取り、%d 個のプロセッサを %d 巡)",
    "  逆行:               あり: %ld 回、最大 %s カウント (%.3f µs) (%s 回の読み取り、%d 個のプロセッサを %d 巡)",
    "  意味: プロセッサが 1 つなので、プロセッサごとのずれは起こりません。この PC の読み取り値は信頼できます。",
    "  意味: どのプロセッサで読んでもカウンタは戻りませんでした。この PC の読み取り値は信頼できます。",
    "  意味: スレッドがプロセッサを移るとカウンタが戻ります。読み取り値は最大 %.3f µs ずれ、短い区間ではマイナスや非常に大きな値になることがあります。",
    "■ この PC でのウィンドウ更新のコスト",
    "  ラップポイントのタイトル更新:       中央値 %.3f ms、最大 %.3f ms (%ld 回)",
    "  hookwatch のテキストボックス更新:   中央値 %.3f ms、最大 %.3f ms (%ld 回)",
    "  (タイトル更新はラップポイントの呼び出し全体、テキストボックス更新は hookwatch の呼び出しから計測対象のフィルタを除いたものです)",
    "■ セッション: デモのチェーン",
    "  起点 chainlap.auf、2 ms のフィルタ、ラップポイント chainlap2.auf、5 ms のフィルタ、ラップポイント chainlap3.auf、hookwatch.auf",
    "  hookwatch をオフにして ID トラックを動かしたときのテキストボックス:",
    "  hookwatch をオンにして 5 ms のフィルタを計測、%ld パスの中央値:",
    {"    ペルナモ2 のタイトル (chainlap2.auf、区間: 2 ms のフィルタ)",
     "    ペルナモ3 のタイトル (chainlap3.auf、区間: 2 ms と 5 ms のフィルタ)",
     "    hookwatch のテキストボックス (5 ms のフィルタ)"},
    "      読み取り値 %.3f ms / 公称 %.3f ms / フィルタの実測 %.3f ms / ウィンドウ更新 %.3f ms",
    "      読み取り値 %.3f ms / 公称 %.3f ms / 対象の呼び出しだけで、ウィンドウ更新は含まれません",
    "■ まとめ",
    "  ・この PC では、ラップポイント 1 つにつき約 %.2f ms が、その後ろのラップポイントの読み取り値に加わります。hookwatch は、計測するフィルタより後ろのラップポイントに約 %.2f ms を加えます。",
    "  ・そのため、ここでペルナモ3 は %.3f ms を示しました (フィルタは %g ms)。フィルタだけの時間を知るには、手前のラップポイントと hookwatch の分を引くか、hookwatch でフィルタを 1 つずつ計測してください。hookwatch の値は対象の呼び出しだけです。",
    "  ・カウンタは信頼できます。読み取り値の誤差は 1 回の読み取り (約 %.3f µs) 程度です。",
    "  ・カウンタがプロセッサごとにずれています。ホストを 1 つのプロセッサで動かしてください (タスク マネージャーの [プロセス] タブで右クリック、[関係の設定])。そうしない限り、%.3f µs より小さい差は当てにしないでください。",
};

const Words kEnglish = {
    "timing-check %s: what a reading includes on this PC",
    "Run on: %s",
    "The PC",
    "  Windows:           %s",
    "  (run under wine %s: the figures below are wine's, not those of Windows)",
    "  Processor:         %s",
    "  Processors:        %d",
    "  MMX:               %s",
    "yes",
    "no",
    "The performance counter",
    "  Frequency:         %s ticks per second (one tick = %s)",
    "  One read:          %.3f µs (median)",
    "  Ran backwards:     no (%s reads, over %d processors, %d rounds)",
    "  Ran backwards:     yes: %ld times, by up to %s ticks (%.3f µs) (%s reads, over %d processors, %d rounds)",
    "  What it means: this PC has one processor, so the counter cannot differ between processors; readings on this PC can be trusted.",
    "  What it means: the counter never went back, whichever processor read it; readings on this PC can be trusted.",
    "  What it means: the counter goes back when a thread moves to another processor; a reading can be off by up to %.3f µs, and a short one can come out negative or huge.",
    "Window work on this PC",
    "  A lap point's title update:      median %.3f ms, max %.3f ms (%ld calls)",
    "  hookwatch's text-box update:     median %.3f ms, max %.3f ms (%ld calls)",
    "  (the title update is the lap point's whole call; the text-box update is hookwatch's call less the filter it times)",
    "The session: the demo's chain",
    "  start point chainlap.auf, a 2 ms filter, lap point chainlap2.auf, a 5 ms filter, lap point chainlap3.auf, hookwatch.auf",
    "  hookwatch switched off, its text box as its ID track moved:",
    "  hookwatch switched on, timing the 5 ms filter; medians of %ld passes:",
    {"    ペルナモ2's title (chainlap2.auf; span: the 2 ms filter)",
     "    ペルナモ3's title (chainlap3.auf; span: the 2 ms and 5 ms filters)",
     "    hookwatch's text box (the 5 ms filter)"},
    "      reading %.3f ms / nominal %.3f ms / the filters as the host measured them %.3f ms / window work %.3f ms",
    "      reading %.3f ms / nominal %.3f ms / its filter's call alone: no window work in it",
    "What to do with it",
    "  - On this PC each lap point adds about %.2f ms to the readings of the lap points after it, and hookwatch adds about %.2f ms to those of the lap points after the filter it times.",
    "  - That is why ペルナモ3 showed %.3f ms here (for %g ms of filters). For the filters' own time, subtract those amounts for the lap points and the hookwatch before a reading, or time one filter at a time with hookwatch: its reading holds that filter's call alone.",
    "  - The counter can be trusted: a reading is good to about one read (%.3f µs).",
    "  - The counter differs between processors: run the host on one processor (Task Manager, Processes tab, right-click, Set Affinity); otherwise do not trust differences below %.3f µs.",
};

const double kMs = 1e3, kUs = 1e6;
const size_t kLineSize = 1024;  // the longest line: a few hundred bytes of text and figures

void line(std::string& out, const char* format, ...)
{
    char text[kLineSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0) out.append(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    out += "\r\n";
}

// 10000000 as "10,000,000".
std::string grouped(int64_t value)
{
    char digits[24];  // -9223372036854775808 and the terminator
    snprintf(digits, sizeof digits, "%lld", (long long)value);
    std::string s = digits, out;
    size_t first = s[0] == '-' ? 1 : 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i > first && (s.size() - i) % 3 == 0) out += ',';
        out += s[i];
    }
    return out;
}

// One tick of the counter: "100 ns", "0.279 µs".
std::string tick_length(int64_t frequency)
{
    char text[32];  // "%.3f ns" of a tick up to a second long
    double ns = frequency > 0 ? 1e9 / (double)frequency : 0;
    if (ns >= 1000)
        snprintf(text, sizeof text, "%.3f µs", ns / 1000);
    else
        snprintf(text, sizeof text, ns == (double)(int64_t)ns ? "%.0f ns" : "%.3f ns", ns);
    return text;
}

void compose_part(std::string& out, const Findings& f, const Words& w)
{
    line(out, w.title, f.version.c_str());
    line(out, w.when, f.when.c_str());
    line(out, "");
    line(out, "%s", w.pc);
    line(out, w.windows, f.windows.c_str());
    if (!f.wine.empty()) line(out, w.wine, f.wine.c_str());
    line(out, w.processor, f.processor.c_str());
    line(out, w.processors, f.processors);
    line(out, w.mmx, f.mmx ? w.yes : w.no);
    line(out, "");

    const CounterWatch& c = f.watch;
    double back_us = f.frequency > 0 ? (double)c.largest_back * kUs / (double)f.frequency : 0;
    line(out, "%s", w.counter);
    line(out, w.frequency, grouped(f.frequency).c_str(), tick_length(f.frequency).c_str());
    line(out, w.read_cost, f.read_seconds * kUs);
    if (c.backward_steps == 0)
        line(out, w.never_back, grouped(c.reads).c_str(), f.processors_visited, f.tours);
    else
        line(out, w.went_back, c.backward_steps, grouped(c.largest_back).c_str(), back_us,
             grouped(c.reads).c_str(), f.processors_visited, f.tours);
    if (c.backward_steps > 0)
        line(out, w.disagrees, back_us);
    else
        line(out, "%s", f.processors_visited > 1 ? w.agrees : w.one_processor);
    line(out, "");

    line(out, "%s", w.window_work);
    line(out, w.title_update, f.title_update.median * kMs, f.title_update.max * kMs,
         f.title_update.count);
    line(out, w.text_box, f.text_box_update.median * kMs, f.text_box_update.max * kMs,
         f.text_box_update.count);
    line(out, "%s", w.work_note);
    line(out, "");

    line(out, "%s", w.session);
    line(out, "%s", w.chain);
    line(out, "%s", w.status);
    for (size_t i = 0; i < f.status_texts.size(); ++i)
        line(out, "    ID %u  %s", (unsigned)i, f.status_texts[i].c_str());
    line(out, w.passes, f.passes);
    for (int r = 0; r < READINGS; ++r) {
        line(out, "%s", w.reading[r]);
        if (r == READ_HOOKWATCH)
            line(out, w.alone, f.reading[r].median * kMs, f.nominal[r] * kMs);
        else
            line(out, w.figures, f.reading[r].median * kMs, f.nominal[r] * kMs,
                 f.filters[r].median * kMs, f.window_work[r].median * kMs);
    }
    line(out, "");

    line(out, "%s", w.advice);
    line(out, w.adds, f.title_update.median * kMs, f.text_box_update.median * kMs);
    line(out, w.so, f.reading[READ_LAP_3].median * kMs, f.nominal[READ_LAP_3] * kMs);
    if (c.backward_steps > 0)
        line(out, w.untrusted, back_us);
    else
        line(out, w.trusted, f.read_seconds * kUs);
}

}  // namespace

std::string compose_report(const Findings& f)
{
    std::string out = "\xEF\xBB\xBF";
    compose_part(out, f, kJapanese);
    line(out, "");
    line(out, "----------------------------------------------------------------------");
    line(out, "");
    compose_part(out, f, kEnglish);
    return out;
}

}  // namespace check
