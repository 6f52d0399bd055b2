# Smoke test of the demo: `demo --passes 3` runs the sample chain under wine, exits 0, shows
# hookwatch's ○/× status while it is off, prints every pass's three window texts, a summary line
# per reading, what each reading holds (nominal time, the sample filters as measured, the window
# work) and chainwatch's table, and writes one TSV row per pass whose readings are at least what
# the spin filters wait; bad flags get a message and a non-zero exit. Run with -DEMULATOR=<tools/wine-run> -DPROGRAM=<demo.exe> -DWORK=<scratch>
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/problem.cmake)
function(count_matches regex text out)
  string(REGEX MATCHALL "${regex}" matches "${text}")
  list(LENGTH matches n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()
# Milliseconds with three decimals as a whole number of thousandths, for math(EXPR). Leading
# zeros go by one match: a REGEX REPLACE anchored with ^ strips again after each replacement
# (0.100 would come out as 10).
function(thousandths ms out)
  string(REPLACE "." "" v "${ms}")
  string(REGEX MATCH "^(-?)0*([0-9]+)$" v "${v}")
  set(${out} "${CMAKE_MATCH_1}${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --passes 3 --tsv readings.tsv
  WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo --passes 3 exited with ${rc}:\n${out}")
endif()

set(d "[0-9]")
set(lap "${d}\\.${d}${d}${d}${d}${d}E[-+]${d}${d}${d}")         # chainlap's %.5E
set(hook "${d}\\.${d}${d}${d}${d}${d}${d}E[-+]${d}${d}${d}")     # hookwatch's %.6E
foreach(pass 1 2 3)
  string(FIND "${out}" "pass ${pass}/3" at)
  if(at EQUAL -1)
    problem("no listing of pass ${pass}/3")
  endif()
endforeach()
# Window texts as the user sees them, in UTF-8: two lap titles and hookwatch's text box a pass.
foreach(shown "ペルナモ2 sec:${lap}\n" "ペルナモ3 sec:${lap}\n" "spin 5ms：${hook}\\(sec\\)\n")
  count_matches("${shown}" "${out}" n)
  if(NOT n EQUAL 3)
    problem("'${shown}' shown ${n} times, expected once a pass (3)")
  endif()
endforeach()
# hookwatch switched off: its status for each filter its track points at, then switched on.
foreach(line "ID 0  ペルナモ：○\n" "ID 1  spin 2ms：○\n" "ID 5  ペルナモFP：×\n" "ID 3  spin 5ms：○\n"
             "hookwatch switched on, timing filter 3\n")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    problem("no status line '${line}'")
  endif()
endforeach()
# What each reading holds, the median pass taken apart: pass, reading, nominal, sample filters,
# window work, the host's loop (milliseconds). The demo rounds each measured part once and takes
# the host's loop as what is left, so the parts as printed add up to the reading exactly.
set(ms "-?[0-9]+\\.[0-9][0-9][0-9]")
set(window_work "")
foreach(line "chainlap2.auf title +[1-3] +(${ms}) +2\\.000 +(${ms}) +(${ms}) +(${ms})  \\(the 2 ms filter\\)\n"
             "chainlap3.auf title +[1-3] +(${ms}) +7\\.000 +(${ms}) +(${ms}) +(${ms})  \\(the 2 ms and 5 ms filters\\)\n"
             "hookwatch.auf text box +median +${ms} +5\\.000 +- +none ")
  count_matches("${line}" "${out}" n)
  if(NOT n EQUAL 1)
    problem("breakdown line '${line}' found ${n} times, expected once")
    continue()
  endif()
  string(REGEX MATCH "${line}" parts "${out}")
  if(NOT CMAKE_MATCH_COUNT EQUAL 4)
    continue()
  endif()
  foreach(k 1 2 3 4)
    set(v${k} "${CMAKE_MATCH_${k}}")
  endforeach()
  if(line MATCHES "^chainlap3")
    set(window_work "${v3}")
  endif()
  foreach(k 1 2 3 4)
    thousandths("${v${k}}" v${k})
  endforeach()
  math(EXPR off "${v1} - (${v2} + ${v3} + ${v4})")
  if(NOT off EQUAL 0)
    problem("breakdown '${parts}': the parts add up to ${off} thousandths away from the reading")
  endif()
endforeach()
# The window work of ペルナモ3's span is ペルナモ2's call and hookwatch's text box, as its row says.
string(REGEX MATCH "update\\) (${ms}) \\+ hookwatch's text box \\(its callback less its reading\\) (${ms}) = (${ms});"
       sum "${out}")
if(NOT sum)
  problem("no sum of the window work in ペルナモ3's span")
else()
  foreach(k 1 2 3)
    thousandths("${CMAKE_MATCH_${k}}" w${k})
  endforeach()
  math(EXPR off "${w3} - (${w1} + ${w2})")
  if(NOT off EQUAL 0 OR NOT "${CMAKE_MATCH_3}" STREQUAL "${window_work}")
    problem("'${sum}': expected two parts that add up to the row's window work ${window_work}")
  endif()
endif()
# The spike line: the largest reading of ペルナモ3 against the median one, and each part's growth
# between those two passes, which add up to the difference as printed.
set(signed "[-+][0-9]+\\.[0-9][0-9][0-9]")
string(REGEX MATCH "spikes: the largest reading of chainlap3.auf title, (${ms}) in pass [1-3], lies (${ms}) above the median\n  one, (${ms}) in pass [1-3]; part by part, adding up to that:\n  the sample filters (${signed}), ペルナモ2's call (${signed}), hookwatch's text box (${signed}), the host's loop (${signed});\n  most in "
       spike "${out}")
if(NOT spike)
  problem("no spike line with the largest reading, the median one and four parts")
else()
  foreach(k 1 2 3 4 5 6 7)
    string(REPLACE "+" "" m "${CMAKE_MATCH_${k}}")
    thousandths("${m}" s${k})
  endforeach()
  math(EXPR off "${s1} - ${s3} - ${s2}")
  math(EXPR parts_off "${s2} - (${s4} + ${s5} + ${s6} + ${s7})")
  if(NOT off EQUAL 0 OR NOT parts_off EQUAL 0)
    problem("'${spike}': the excess is not the largest less the median reading, or the parts do not add up to it")
  endif()
endif()
# Summary: passes, min, median, max, last.
foreach(line "chainlap2.auf title +3 +${lap} +${lap} +${lap} +${lap}\n"
             "chainlap3.auf title +3 +${lap} +${lap} +${lap} +${lap}\n"
             "hookwatch.auf text box +3 +${hook} +${hook} +${hook} +${hook}\n")
  count_matches("${line}" "${out}" n)
  if(NOT n EQUAL 1)
    problem("summary line '${line}' found ${n} times, expected once")
  endif()
endforeach()

# chainwatch, last in the chain, switched on: its table of the passes before the last, a row for
# each filter with a processing step (hookwatch has none) and their sum; the sample filters'
# medians are at least what they wait.
foreach(line "  \\[6\\] chainwatch.auf +times every filter +フィルタ別処理時間\n"
             "chainwatch switched on, timing every filter, its passes track at 10\n")
  count_matches("${line}" "${out}" n)
  if(NOT n EQUAL 1)
    problem("'${line}' found ${n} times, expected once")
  endif()
endforeach()
set(row " +[-.0-9]+ +[-.0-9]+ +[-.0-9]+ +[-.0-9]+%\n")
string(REGEX MATCH "\n  単位 ms、直近 10 パス\n    # フィルタ +直近 +中央値 +最大 +割合\n    0 ペルナモ${row}    1 spin 2ms${row}    2 ペルナモ2${row}    3 spin 5ms${row}    4 ペルナモ3${row}      合計${row}"
       table "${out}")
string(REGEX MATCH "\n    1 spin 2ms +[-.0-9]+ +([-.0-9]+) .*\n    3 spin 5ms +[-.0-9]+ +([-.0-9]+) "
       ignored "${table}")
if(NOT table)
  problem("no table of chainwatch's with a row for each of the five filters and the sum")
elseif(NOT CMAKE_MATCH_1 GREATER_EQUAL 2.000 OR NOT CMAKE_MATCH_2 GREATER_EQUAL 5.000)
  problem("chainwatch's medians of the sample filters: ${CMAKE_MATCH_1} and ${CMAKE_MATCH_2} ms, "
          "expected at least 2.000 and 5.000:\n${table}")
endif()

# Each pass's readings, bounded by the run itself: from below by what the spin filters wait (2 ms
# and 5 ms of counter ticks), hookwatch's from above by the host's timing of the call around it.
file(STRINGS ${WORK}/readings.tsv rows ENCODING UTF-8)
list(LENGTH rows n)
if(NOT n EQUAL 4)
  problem("readings.tsv has ${n} lines, expected a header and 3 passes")
endif()
list(REMOVE_AT rows 0)
foreach(row ${rows})
  string(REPLACE "\t" ";" cells "${row}")
  list(LENGTH cells n)
  if(NOT n EQUAL 6)
    problem("TSV row '${row}': ${n} cells, expected pass, three readings, the sample filters and the 5 ms call")
    continue()
  endif()
  list(GET cells 1 lap2)
  list(GET cells 2 lap3)
  list(GET cells 3 hooked)
  list(GET cells 5 call5)
  if(NOT lap2 GREATER_EQUAL 0.002 OR NOT hooked GREATER_EQUAL 0.005 OR NOT lap3 GREATER_EQUAL 0.007)
    problem("TSV row '${row}': expected lap 2 >= 0.002, lap 3 >= 0.007, hookwatch >= 0.005")
  endif()
  # hookwatch's counter reads lie inside the host's around the call; both written alike.
  if(hooked GREATER call5)
    problem("TSV row '${row}': hookwatch's reading ${hooked} exceeds the host's timing of its call ${call5}")
  endif()
endforeach()

# Bad flags: a message that names the problem, usage, and a non-zero exit.
foreach(case "--passes;0;--passes takes a whole number" "--passes;;missing value after '--passes'"
             "--bogus;;unknown argument '--bogus'")
  list(GET case 0 flag)
  list(GET case 1 value)
  list(GET case 2 message)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${flag} ${value}
    WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE bad ERROR_VARIABLE bad RESULT_VARIABLE rc)
  string(FIND "${bad}" "${message}" at)
  string(FIND "${bad}" "usage: demo" usage_at)
  if(rc EQUAL 0 OR at EQUAL -1 OR usage_at EQUAL -1)
    problem("demo ${flag} ${value}: exit ${rc}, expected non-zero, '${message}', usage:\n${bad}")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "the demo failed its smoke test; its output:\n${out}")
endif()
