// The plug-ins' own texts as their users see them, in code page 932 bytes, written out once for
// every program that checks them (the Win32 tests and the reference host's stress run). Kept
// apart from the plug-ins' sources on purpose: a check must not take its expectation from the
// code it checks.
#pragma once

#include <string>

namespace plugin_texts {

const std::string kLapBaseName = "\x83\x79\x83\x8B\x83\x69\x83\x82";  // ペルナモ
const std::string kHookwatchName = kLapBaseName + "FP";                // ペルナモFP
const std::string kColon = "\x81\x46";                                 // ：
const std::string kHasProc = "\x81\x9B";                               // ○
const std::string kNoProc = "\x81\x7E";                                // ×
// "func_proc()が書き換えられています。\nこれ以降正しく動作・測定できない可能性があります。"
const std::string kWarning =
    "func_proc()"
    "\x82\xaa\x8f\x91\x82\xab\x8a\xb7\x82\xa6\x82\xe7\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb7"
    "\x81\x42\x0a"
    "\x82\xb1\x82\xea\x88\xc8\x8d\x7e\x90\xb3\x82\xb5\x82\xad\x93\xae\x8d\xec\x81\x45\x91\xaa"
    "\x92\xe8\x82\xc5\x82\xab\x82\xc8\x82\xa2\x89\xc2\x94\x5c\x90\xab\x82\xaa\x82\xa0\x82\xe8"
    "\x82\xdc\x82\xb7\x81\x42";

// chainwatch: its display name and the words of its table.
const std::string kChainwatchName =
    "\x83\x74\x83\x42\x83\x8B\x83\x5E\x95\xCA\x8F\x88\x97\x9D\x8E\x9E\x8A\xD4";  // フィルタ別処理時間
const std::string kTableUnit = "\x92\x50\x88\xCA ms\x81\x41";             // "単位 ms、"
const std::string kTableRecent = "\x92\xBC\x8B\xDF ";                          // "直近 "
const std::string kTableSavedPasses =  // "保存した出力 "
    "\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD ";
const std::string kTablePasses = " \x83\x70\x83\x58";                                // " パス"
// The first part's heading: what it covers, and the passes' numbers since switch-on.
inline std::string table_heading(const std::string& what, int passes, int first)
{
    std::string h = kTableUnit + what + std::to_string(passes) + kTablePasses;
    if (passes > 0)  // " (パス " first "～" last ")"
        h += " (\x83\x70\x83\x58 " + std::to_string(first) + "\x81\x60" +
             std::to_string(first + passes - 1) + ")";
    return h;
}
const std::string kTableColumns =  // "  # フィルタ" ... "直近", "中央値", "最大", "割合"
    "  # \x83\x74\x83\x42\x83\x8B\x83\x5E                "
    "      \x92\xBC\x8B\xDF    \x92\x86\x89\x9B\x92\x6C      \x8D\xC5\x91\xE5   \x8A\x84\x8D\x87";
const std::string kTableSum = "\x8D\x87\x8C\x76";  // 合計
// "計測なし (計測は 32 個まで):", then the indices of the filters not timed.
const std::string kTableUntimed =
    "\x8C\x76\x91\xAA\x82\xC8\x82\xB5 (\x8C\x76\x91\xAA\x82\xCD 32 \x8C\xC2\x82\xDC\x82\xC5):";

// The table's second part: "保存した出力: " or "オンから: ", the passes, " パス"; its columns "#",
// "フィルタ", "回数", "合計 s", "平均", "99%", "最大", "割合"; "計測できなかった呼び出し: ".
const std::string kRunSaved = "\x95\xDB\x91\xB6\x82\xB5\x82\xBD\x8F\x6F\x97\xCD: ";
const std::string kRunOn = "\x83\x49\x83\x93\x82\xA9\x82\xE7: ";
const std::string kRunColumns =
    "  # \x83\x74\x83\x42\x83\x8B\x83\x5E                "
    "        \x89\xF1\x90\x94     \x8D\x87\x8C\x76 s      \x95\xBD\x8B\xCF       99%"
    "      \x8D\xC5\x91\xE5   \x8A\x84\x8D\x87";
const std::string kRunLost =
    "\x8C\x76\x91\xAA\x82\xC5\x82\xAB\x82\xC8\x82\xA9\x82\xC1\x82\xBD\x8C\xC4\x82\xD1\x8F\x6F\x82\xB5: ";
// The second part's last column when a save before is there to compare with: "  前回比".
const std::string kRunCompared = "  \x91\x4F\x89\xF1\x94\xE4";
// The lines under the parts: "最も遅いパス ", and "目標超え: ".
const std::string kSlowest = "\x8D\xC5\x82\xE0\x92\x78\x82\xA2\x83\x70\x83\x58 ";
const std::string kOverBudget = "\x96\xDA\x95\x57\x92\xB4\x82\xA6: ";
// chainwatch's second track, "目標 fps".
const std::string kFpsTrack = "\x96\xDA\x95\x57 fps";

}  // namespace plugin_texts
