# Command lines a user types, and what each must print and return: bad values refused with
# their range, unknown options named, a load failure naming the file and why, a path to a .auf
# taken as it is (in any form, and with characters the system's code page cannot spell), a long
# run that keeps its memory, a display that is not there, a program's own message passed on by
# its tool. Each row:
#   "exit code|text the output must hold|command line"
# with the command's words split at spaces; TOOLS, RUN (the wine runner), BIN, WORK and WINWORK
# (WORK as Windows names it, drive letter and backslashes) are filled in. Run under code page
# 1252 (LC_ALL=C.UTF-8) with -DTOOLS=<tools folder> -DEMULATOR=<tools/wine-run> -DBIN=<bin
# folder> -DWORK=<scratch folder>; the programs run from the build folder (BIN/..).
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/problem.cmake)

# Files named .auf that are no module: text, nothing, a Linux program.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/notes.auf "not a plug-in\n")
file(WRITE ${WORK}/empty.auf "")
file(COPY_FILE ${CMAKE_COMMAND} ${WORK}/linux.auf)
# The built plug-ins in a folder with Japanese characters, which code page 1252 cannot spell.
file(MAKE_DIRECTORY ${WORK}/計測)
file(COPY ${BIN}/../auf/chainlap.auf ${BIN}/../auf/hookwatch.auf DESTINATION ${WORK}/計測)
# The start point under another file name; files of a build's names that are no plug-ins.
file(COPY_FILE ${BIN}/../auf/chainlap.auf ${WORK}/start.auf)
file(MAKE_DIRECTORY ${WORK}/no-plug-ins)
file(WRITE ${WORK}/no-plug-ins/hookwatch.auf "not a plug-in\n")
file(WRITE ${WORK}/no-plug-ins/chainlap.auf "not a plug-in\n")
string(REPLACE "/" "\\" WINWORK "Z:${WORK}")

set(refhost "RUN BIN/refhost.exe")
set(rows
  # The reference host's command line.
  "2|--passes takes a whole number from 1 to 1000000000, not '0'|${refhost} --passes 0 spin.auf"
  "2|--passes takes a whole number from 1 to 1000000000, not '99999999999999999999'|${refhost} --passes 99999999999999999999 spin.auf"
  "2|refhost: unknown option '--bogus'|${refhost} --bogus"
  "2|refhost: missing value after --passes|${refhost} spin.auf --passes"
  "2|refhost: no plug-ins named|${refhost} --passes 2"
  "0|  [2] ペルナモ2 sec:|${refhost} --passes 1 auf/chainlap.auf samples/spin-2ms.auf chainlap.auf=chainlap2.auf"
  "1|WORK/notes.auf: not a 32-bit Windows module: no Windows executable header|${refhost} WORK/notes.auf"
  "1|WORK/empty.auf: not a 32-bit Windows module: the file is empty|${refhost} WORK/empty.auf"
  "1|WORK/linux.auf: not a 32-bit Windows module: no Windows executable header|${refhost} chainlap.auf WORK/linux.auf"
  "1|bin/refhost.exe: no GetFilterTable export|${refhost} bin/refhost.exe"
  "1|failstart.auf: its startup failed (func_startup returned 0)|${refhost} spin.auf failstart.auf"
  "1|nothere.auf: not found in the build's auf or samples folder|${refhost} nothere.auf"
  "1|auf/nothere.auf: not found|${refhost} auf/nothere.auf"
  # --on switches a filter of the chain on, by the name it is installed under in any letter
  # case: hookwatch then times filter 0 (chainwatch's table is checked below).
  "0|(sec)\n|${refhost} --passes 1 --on HookWatch.auf spin.auf hookwatch.auf"
  "2|refhost: --on chainwatch.auf: no file of the chain is installed under that name|${refhost} --on chainwatch.auf spin.auf chainwatch.auf=cw.auf"
  "2|refhost: missing value after --on|${refhost} spin.auf --on"
  "2|refhost: missing value after --on|${refhost} --on --passes 2 spin.auf"
  # --save-from K: passes K to N saved; the values it takes.
  "2|--save-from takes a whole number from 1 to 1000000000, not '0'|${refhost} --save-from 0 spin.auf"
  "2|refhost: missing value after --save-from|${refhost} spin.auf --save-from"
  "2|refhost: --save-from 5: there are only 3 passes (--passes N)|${refhost} --save-from 5 spin.auf"
  # FILE=NAME installs FILE under NAME, the start point's name too; FILE with backslashes, and
  # with a drive letter.
  "0|  [2] ペルナモ2 sec:|${refhost} --passes 1 WORK/start.auf=chainlap.auf spin.auf chainlap.auf=chainlap2.auf"
  "0|  [2] ペルナモ2 sec:|${refhost} --passes 1 auf\\chainlap.auf spin.auf auf\\chainlap.auf=chainlap2.auf"
  "0|  [2] ペルナモ2 sec:|${refhost} --passes 1 WINWORK\\start.auf=chainlap.auf spin.auf chainlap.auf=chainlap2.auf"
  # Japanese characters in a path, and in a name this code page cannot give a file.
  "0|  [2] ペルナモ2 sec:|${refhost} --passes 1 WORK/計測/chainlap.auf spin.auf WORK/計測/chainlap.auf=chainlap2.auf"
  "1|refhost: WORK/計測/nothere.auf: not found|${refhost} WORK/計測/nothere.auf"
  "2|refhost: '計測.auf' cannot be a plug-in's file name here: this system's code page (1252) cannot spell it|${refhost} spin.auf=計測.auf"
  # Memory stays flat: before, the log of the spin filter's counter reads ran out of it by
  # pass 1,500.
  "0|pass 3000\n  [0] ペルナモ\n  [1] spin\n  [2] ペルナモ2 sec:|${refhost} --passes 3000 chainlap.auf spin.auf chainlap.auf=chainlap2.auf"
  # The stress run, as a program and as the tool (which checks before it builds); its progress
  # lines say what has been checked so far and when.
  "0|checks passed, 0 failed, |RUN BIN/stress.exe --seed 2 --passes 50 --loads 1"
  "2|stress: --passes takes a whole number from 1 to 2147483647, not '0'|RUN BIN/stress.exe --passes 0"
  "2|stress: unknown argument '--bogus'|RUN BIN/stress.exe --bogus"
  "2|tools/stress: --passes takes a whole number from 1 to 2147483647, not '0'|TOOLS/stress --passes 0"
  "2|tools/stress: --seed takes a whole number from 0 to 4294967295, not '-1'|TOOLS/stress --seed -1"
  "2|tools/stress: unknown argument 'seed'|TOOLS/stress seed 1"
  # A run's output followed as it comes (tools/stress, tools/demo), into a log not there before.
  "0|checks passed, 0 failed, |RUN --follow WORK/stress.log BIN/stress.exe --seed 2 --passes 50 --loads 1"
  # and the program's own exit code with it, not the follower's.
  "2|stress: unknown argument '--bogus'|RUN --follow WORK/bogus.log BIN/stress.exe --bogus"
  # The benchmark against the plug-ins of a folder with Japanese characters; against files that
  # are no plug-ins, the program's own message comes through the tool.
  "0|build 1: WINWORK\\計測\n|TOOLS/bench --quick --against WORK/計測"
  "1|bench: cannot load the .auf files of WINWORK\\no-plug-ins\n|TOOLS/bench --quick --against WORK/no-plug-ins"
  "2|bench: missing folder after --against|RUN BIN/bench.exe --against --quick"
  # The demo's readings written into a folder with Japanese characters.
  "0|pass 3/3 (100%)|RUN BIN/demo.exe --passes 3 --tsv WORK/計測/readings.tsv"
  # The fuzzers: 0 seconds would be a run without end.
  "2|tools/fuzz: SECONDS is a whole number from 1 to 604800 (a week), not '0'|TOOLS/fuzz 0"
  # The live demo on a display that is not there.
  "1|tools/demo: cannot open display :93|env DISPLAY=:93 TOOLS/demo --live"
  "2|tools/demo: --passes takes a whole number from 3 to 1000000, not '0'|TOOLS/demo --passes 0"
  # Three passes at least: a preview, a saved one and the preview that ends the save.
  "2|tools/demo: --passes takes a whole number from 3 to 1000000, not '2'|TOOLS/demo --passes 2"
)

foreach(row ${rows})
  string(REGEX MATCH "^([0-9]+)\\|([^|]*)\\|(.*)$" ignored "${row}")
  set(expected_rc ${CMAKE_MATCH_1})
  set(expected ${CMAKE_MATCH_2})
  set(line ${CMAKE_MATCH_3})
  string(REPLACE "WINWORK" "${WINWORK}" expected "${expected}")
  string(REPLACE "WORK" "${WORK}" expected "${expected}")
  string(REPLACE "WINWORK" "${WINWORK}" argv "${line}")
  string(REPLACE "RUN" "${EMULATOR}" argv "${argv}")
  string(REPLACE "TOOLS" "${TOOLS}" argv "${argv}")
  string(REPLACE "BIN" "${BIN}" argv "${argv}")
  string(REPLACE "WORK" "${WORK}" argv "${argv}")
  string(REPLACE " " ";" argv "${argv}")
  execute_process(COMMAND ${argv} WORKING_DIRECTORY ${BIN}/.. OUTPUT_VARIABLE out
    ERROR_VARIABLE out RESULT_VARIABLE rc TIMEOUT 120)
  string(FIND "${out}" "${expected}" at)
  if(NOT rc STREQUAL expected_rc OR at EQUAL -1)
    problem("${line}\n  expected exit ${expected_rc} and '${expected}', got exit ${rc}:\n${out}")
  endif()
endforeach()
# chainwatch switched on with --on: every pass but the last shows the first line of its table,
# the last one the whole table of the passes before it, a row for each filter it times (the
# start point and the sample filters, each with its last, median and maximum time and its
# share) and their sum, then every call since switch-on (19 passes, a call of each filter in
# each); the sample filters wait at least their time by the counter.
set(line "${refhost} --passes 20 --on chainwatch.auf chainlap.auf spin-2ms.auf spin-5ms.auf chainwatch.auf")
string(REPLACE "RUN" "${EMULATOR}" argv "${line}")
string(REPLACE "BIN" "${BIN}" argv "${argv}")
string(REPLACE " " ";" argv "${argv}")
execute_process(COMMAND ${argv} WORKING_DIRECTORY ${BIN}/.. OUTPUT_VARIABLE out ERROR_VARIABLE out
  RESULT_VARIABLE rc TIMEOUT 120)
# Figures as the table writes them: ms with three decimals, or "-"; a share in per cent.
set(f " +(-|-?[0-9]+\\.[0-9][0-9][0-9])")
set(row " +[-.0-9]+ +[-.0-9]+ +[-.0-9]+ +[-.0-9]+%\n")
# The whole run's rows: calls, total seconds, mean, 99th percentile, maximum and share.
set(run " +19 +[.0-9]+ +[-.0-9]+ +[-.0-9]+ +[-.0-9]+ +[-.0-9]+%\n")
string(REGEX MATCH "\n  \\[3\\] フィルタ別処理時間 \\|\n      単位 ms、直近 19 パス \\(パス 1～19\\)\n        # フィルタ +直近 +中央値 +最大 +割合\n        0 ペルナモ${row}        1 spin 2ms${row}        2 spin 5ms${row}          合計${row}      最も遅いパス [0-9]+: [^\n]*\n *\n      オンから: 19 パス\n        # フィルタ +回数 +合計 s +平均 +99% +最大 +割合\n        0 ペルナモ${run}        1 spin 2ms${run}        2 spin 5ms${run}          合計${run}$"
       table "${out}")
string(REGEX MATCH "\n        1 spin 2ms${f}${f}" ignored "${table}")
set(spin_2ms "${CMAKE_MATCH_2}")
string(REGEX MATCH "\n        2 spin 5ms${f}${f}" ignored "${table}")
set(spin_5ms "${CMAKE_MATCH_2}")
string(REGEX MATCHALL "\n  \\[3\\] フィルタ別処理時間 \\| 単位 ms、直近 [0-9]+ パス( \\(パス [0-9]+～[0-9]+\\))? \\(\\+[0-9]+ lines\\)\n"
       shortened "${out}")
list(LENGTH shortened shortened)
if(NOT rc EQUAL 0 OR NOT table OR NOT shortened EQUAL 19)
  problem("${line}\n  expected exit 0, 19 passes with the table's first line and the whole table "
          "in the last, got exit ${rc} and ${shortened}:\n${out}")
elseif(NOT spin_2ms GREATER_EQUAL 2.000 OR NOT spin_5ms GREATER_EQUAL 5.000)
  problem("${line}\n  expected medians of at least 2.000 and 5.000 ms, got ${spin_2ms} and "
          "${spin_5ms}:\n${table}")
endif()

# A saved output with chainwatch on: passes 201 to 700 saved, then a preview pass; the table's
# second part is the saved output's, 500 calls of each sample filter. A sample filter waits its
# time by the counter and a busy machine only makes a call longer: each total and mean is at
# least that wait, and at most what the host timed around the same calls (which holds
# chainwatch's own timing of them), plus a unit of the table's last digit for its rounding.
set(line "${refhost} --passes 700 --save-from 201 --on chainwatch.auf chainlap.auf spin-2ms.auf spin-5ms.auf chainwatch.auf")
string(REPLACE "RUN" "${EMULATOR}" argv "${line}")
string(REPLACE "BIN" "${BIN}" argv "${argv}")
string(REPLACE " " ";" argv "${argv}")
execute_process(COMMAND ${argv} WORKING_DIRECTORY ${BIN}/.. OUTPUT_VARIABLE out ERROR_VARIABLE out
  RESULT_VARIABLE rc TIMEOUT 240)
set(n "([0-9]+)")
set(d "([-0-9]+\\.[0-9][0-9][0-9])")
string(REGEX MATCH "\n      保存した出力: 500 パス\n[^\n]*\n        0 ペルナモ[^\n]*\n        1 spin 2ms +${n} +${d} +${d}[^\n]*\n        2 spin 5ms +${n} +${d} +${d}"
       saved "${out}")
set(calls_2 "${CMAKE_MATCH_1}")
set(total_2 "${CMAKE_MATCH_2}")
set(mean_2 "${CMAKE_MATCH_3}")
set(calls_5 "${CMAKE_MATCH_4}")
set(total_5 "${CMAKE_MATCH_5}")
set(mean_5 "${CMAKE_MATCH_6}")
set(h " \\| ([0-9]+) calls, ([0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9]) s, mean ([0-9]+\\.[0-9][0-9][0-9][0-9][0-9][0-9]) ms\n")
string(REGEX MATCH "\nsaved passes 201 to 700, each filter's calls as the host timed them:\n  \\[0\\] ペルナモ[^\n]*\n  \\[1\\] spin 2ms${h}  \\[2\\] spin 5ms${h}"
       host "${out}")
set(host_calls_2 "${CMAKE_MATCH_1}")
set(host_total_2 "${CMAKE_MATCH_2}")
set(host_mean_2 "${CMAKE_MATCH_3}")
set(host_calls_5 "${CMAKE_MATCH_4}")
set(host_total_5 "${CMAKE_MATCH_5}")
set(host_mean_5 "${CMAKE_MATCH_6}")
if(NOT rc EQUAL 0 OR NOT saved OR NOT host)
  problem("${line}\n  expected exit 0, the saved output's part and the host's timing of its calls, "
          "got exit ${rc}:\n${out}")
elseif(NOT calls_2 EQUAL 500 OR NOT calls_5 EQUAL 500 OR NOT host_calls_2 EQUAL 500 OR
       NOT host_calls_5 EQUAL 500)
  problem("${line}\n  expected 500 calls of each sample filter, got ${calls_2} and ${calls_5} in "
          "the table, ${host_calls_2} and ${host_calls_5} by the host:\n${saved}${host}")
else()
  # Millionths, so that the bounds are whole numbers: the table's three decimals, the host's six.
  foreach(v total_2 mean_2 total_5 mean_5)
    string(REPLACE "." "" ${v} "${${v}}000")
    string(REPLACE "." "" host_${v} "${host_${v}}")
    math(EXPR high_${v} "${host_${v}} + 1000")
  endforeach()
  if(total_2 LESS 1000000 OR total_2 GREATER high_total_2 OR
     mean_2 LESS 2000000 OR mean_2 GREATER high_mean_2 OR
     total_5 LESS 2500000 OR total_5 GREATER high_total_5 OR
     mean_5 LESS 5000000 OR mean_5 GREATER high_mean_5)
    problem("${line}\n  expected totals of at least 1 and 2.5 s and means of at least 2 and 5 "
            "ms, none above the host's timing of the same calls, got:\n${saved}${host}")
  endif()
endif()

if(failed)
  message(FATAL_ERROR "a command line did not answer as it should")
endif()
