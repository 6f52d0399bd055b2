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

}  // namespace plugin_texts
