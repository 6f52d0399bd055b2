# Smoke test of the demo: `demo --passes 40` runs the sample chain under wine, passes 11 to 19 and
# 21 to 39 as the host saving its output twice, and exits 0. It shows hookwatch's ○/× status while it is off,
# prints every preview pass's three window texts (the saved passes leave them as they were), a
# summary line per reading, what each reading holds (nominal time, the sample filters as
# measured, the window work) and chainwatch's table of the saved passes, ending with the saved
# output's whole run: every filter called once a saved pass, the stutter filter's 8 ms call far
# above its median, and each mean against the first save's (the stutter filter's long call more
# often in the second). It writes one TSV row per pass, the preview passes' readings at least what
# the spin filters wait; bad flags get a message and a non-zero exit.
# Run with -DEMULATOR=<tools/wine-run> -DPROGRAM=<demo.exe> -DWORK=<scratch>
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
# 40 passes: 1 to 10 previews, 11 to 19 saved a first time, 20 a preview, 21 to 39 saved (the
# stutter filter's long calls among them), 40 the preview that ends the save.
set(passes 40)
set(first_from 11)
set(first_to 19)
set(save_from 21)
set(save_to 39)
math(EXPR saved "${save_to} - ${save_from} + 1")
math(EXPR previews "${passes} - ${saved} - (${first_to} - ${first_from} + 1)")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --passes ${passes} --every 1 --tsv readings.tsv
  WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "demo --passes ${passes} exited with ${rc}:\n${out}")
endif()

set(d "[0-9]")
set(lap "${d}\\.${d}${d}${d}${d}${d}E[-+]${d}${d}${d}")         # chainlap's %.5E
set(hook "${d}\\.${d}${d}${d}${d}${d}${d}E[-+]${d}${d}${d}")     # hookwatch's %.6E
# Every pass listed, the saved ones marked; the save's start and end, with the texts kept.
foreach(pass RANGE 1 ${passes})
  set(mark "")
  if((pass GREATER_EQUAL save_from AND pass LESS_EQUAL save_to) OR
     (pass GREATER_EQUAL first_from AND pass LESS_EQUAL first_to))
    set(mark ", saved")
  endif()
  string(REGEX MATCH "\npass ${pass}/${passes} \\([0-9]+%\\)${mark}\n" listed "${out}")
  if(NOT listed)
    problem("no listing 'pass ${pass}/${passes} (N%)${mark}'")
  endif()
endforeach()
foreach(line "passes ${first_from} to ${first_to}: the host saves its output a first time\n"
             "the first save has ended; the stutter filter's long call comes every 10th call"
             "passes ${save_from} to ${save_to}: the host saves its output"
             "the save has ended: the titles and hookwatch's text box kept the texts of pass 20\n")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    problem("no line '${line}'")
  endif()
endforeach()
# Window texts as the user sees them, in UTF-8: two lap titles and hookwatch's text box a
# preview pass.
foreach(shown "ペルナモ2 sec:${lap}\n" "ペルナモ3 sec:${lap}\n" "spin 5ms：${hook}\\(sec\\)\n")
  count_matches("${shown}" "${out}" n)
  if(NOT n EQUAL previews)
    problem("'${shown}' shown ${n} times, expected once a preview pass (${previews})")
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
foreach(line "chainlap2.auf title +[0-9]+ +(${ms}) +2\\.000 +(${ms}) +(${ms}) +(${ms})  \\(the 2 ms filter\\)\n"
             "chainlap3.auf title +[0-9]+ +(${ms}) +7\\.000 +(${ms}) +(${ms}) +(${ms})  \\(the 2 ms and 5 ms filters\\)\n"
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
string(REGEX MATCH "spikes: the largest reading of chainlap3.auf title, (${ms}) in pass [0-9]+, lies (${ms}) above the median\n  one, (${ms}) in pass [0-9]+; part by part, adding up to that:\n  the sample filters (${signed}), ペルナモ2's call (${signed}), hookwatch's text box (${signed}), the host's loop (${signed});\n  most in "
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
# Summary of the preview passes: passes, min, median, max, last.
foreach(line "summary of the ${previews} preview passes \\(1 to 10, 20 and 40"
             "chainlap2.auf title +${previews} +${lap} +${lap} +${lap} +${lap}\n"
             "chainlap3.auf title +${previews} +${lap} +${lap} +${lap} +${lap}\n"
             "hookwatch.auf text box +${previews} +${hook} +${hook} +${hook} +${hook}\n")
  count_matches("${line}" "${out}" n)
  if(NOT n EQUAL 1)
    problem("summary line '${line}' found ${n} times, expected once")
  endif()
endforeach()

# chainwatch, last in the chain, switched on. Once the save has ended, its table shows the saved
# passes: a row for each filter with a processing step (hookwatch has none) and their sum, the
# sample filters' medians at least what they wait, the stutter filter's maximum its 8 ms call.
foreach(line "  \\[6\\] stutter.auf +spins 1 ms \\(8 ms every 30th\\) +stutter 1ms/8ms\n"
             "  \\[7\\] chainwatch.auf +times every filter +フィルタ別処理時間\n"
             "chainwatch switched on, timing every filter, its passes track at ${passes}, its frame budget at 100 fps\n")
  count_matches("${line}" "${out}" n)
  if(NOT n EQUAL 1)
    problem("'${line}' found ${n} times, expected once")
  endif()
endforeach()
set(names "0 ペルナモ" "1 spin 2ms" "2 ペルナモ2" "3 spin 5ms" "4 ペルナモ3" "6 stutter 1ms/8ms" "  合計")
set(figure "[-.0-9]+")
set(table_regex "\n  単位 ms、保存した出力 ${saved} パス \\(パス [0-9]+～[0-9]+\\)\n    # フィルタ +直近 +中央値 +最大 +割合\n")
foreach(name ${names})
  string(APPEND table_regex "    ${name} +${figure} +${figure} +${figure} +${figure}%\n")
endforeach()
string(REGEX MATCH "${table_regex}" table "${out}")
if(NOT table)
  problem("no table of chainwatch's saved ${saved} passes with a row for each of the six filters and the sum")
else()
  # Each row's median and maximum, against the least median (what the filter waits) and the least
  # maximum; the stutter filter's maximum also lies 4 ms or more above its median.
  foreach(case "1 spin 2ms;2.000;2.000" "3 spin 5ms;5.000;5.000" "6 stutter 1ms/8ms;1.000;8.000")
    list(GET case 0 name)
    list(GET case 1 least_median)
    list(GET case 2 least_maximum)
    string(REGEX MATCH "\n    ${name} +${figure} +(${figure}) +(${figure}) " ignored "${table}")
    set(median "${CMAKE_MATCH_1}")
    set(maximum "${CMAKE_MATCH_2}")
    if(NOT median GREATER_EQUAL least_median OR NOT maximum GREATER_EQUAL least_maximum)
      problem("chainwatch's ${name}: median ${median}, maximum ${maximum} ms, expected at least "
              "${least_median} and ${least_maximum}:\n${table}")
    endif()
  endforeach()
  thousandths("${median}" median)
  thousandths("${maximum}" maximum)
  math(EXPR above "${maximum} - ${median}")
  if(above LESS 4000)
    problem("chainwatch's stutter filter: maximum ${above} thousandths of a ms above its median, "
            "expected at least 4 ms:\n${table}")
  endif()
endif()

# The summary ends with chainwatch's saved output: its heading with the saved passes, then every
# filter's calls (one a saved pass), total, mean, 99th percentile, maximum and share, its mean
# against the first save's, and the sum.
set(compared "[-+][0-9]+\\.[0-9]%")
set(run_regex "\nbelow it, the saved output's whole run: every call of the ${saved} saved passes, ${save_from} to ${save_to};[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n  保存した出力: ${saved} パス\n    # フィルタ +回数 +合計 s +平均 +99% +最大 +割合 +前回比\n")
foreach(name ${names})
  string(APPEND run_regex "    ${name} +${saved} +${figure} +${figure} +${figure} +${figure} +${figure}% +${compared}\n")
endforeach()
string(REGEX MATCH "${run_regex}  目標超え: [0-9]+ パス \\(100 fps = 10\\.000 ms\\)[^\n]*[ \t\r\n]*$" run "${out}")
if(NOT run)
  problem("the output does not end with chainwatch's saved output of ${saved} passes, ${saved} calls "
          "a filter (expected after the table of the saved passes)")
else()
  string(REGEX MATCH "\n    6 stutter 1ms/8ms +${saved} +${figure} +(${figure}) +${figure} +(${figure}) +${figure}% +\\+"
         ignored "${run}")
  if(NOT CMAKE_MATCH_2 GREATER_EQUAL 8.000 OR NOT CMAKE_MATCH_2 GREATER CMAKE_MATCH_1)
    problem("chainwatch's saved output: the stutter filter's mean ${CMAKE_MATCH_1} and maximum "
            "${CMAKE_MATCH_2} ms, expected a maximum of at least 8.000 above the mean and a mean "
            "above the first save's:\n${run}")
  endif()
endif()

# Each pass's row: a preview pass's readings bounded by the run itself, from below by what the
# spin filters wait (2 ms and 5 ms of counter ticks), hookwatch's from above by the host's timing
# of the call around it; a saved pass's readings NA (the texts were not updated).
file(STRINGS ${WORK}/readings.tsv rows ENCODING UTF-8)
list(LENGTH rows n)
math(EXPR lines "${passes} + 1")
if(NOT n EQUAL lines)
  problem("readings.tsv has ${n} lines, expected a header and ${passes} passes")
endif()
list(REMOVE_AT rows 0)
foreach(row ${rows})
  string(REPLACE "\t" ";" cells "${row}")
  list(LENGTH cells n)
  if(NOT n EQUAL 7)
    problem("TSV row '${row}': ${n} cells, expected pass, three readings, the sample filters, the 5 ms call and saving")
    continue()
  endif()
  list(GET cells 0 pass)
  list(GET cells 1 lap2)
  list(GET cells 2 lap3)
  list(GET cells 3 hooked)
  list(GET cells 4 filters)
  list(GET cells 5 call5)
  list(GET cells 6 saving)
  if((pass GREATER_EQUAL save_from AND pass LESS_EQUAL save_to) OR
     (pass GREATER_EQUAL first_from AND pass LESS_EQUAL first_to))
    if(NOT "${lap2};${lap3};${hooked};${filters};${saving}" STREQUAL "NA;NA;NA;NA;1")
      problem("TSV row '${row}': a saved pass, expected NA for its readings and 1 for saving")
    endif()
    continue()
  endif()
  if(NOT saving STREQUAL "0")
    problem("TSV row '${row}': a preview pass, expected 0 for saving")
  endif()
  if(NOT lap2 GREATER_EQUAL 0.002 OR NOT hooked GREATER_EQUAL 0.005 OR NOT lap3 GREATER_EQUAL 0.007)
    problem("TSV row '${row}': expected lap 2 >= 0.002, lap 3 >= 0.007, hookwatch >= 0.005")
  endif()
  # hookwatch's counter reads lie inside the host's around the call; both written alike.
  if(hooked GREATER call5)
    problem("TSV row '${row}': hookwatch's reading ${hooked} exceeds the host's timing of its call ${call5}")
  endif()
endforeach()

# Bad flags: a message that names the problem, usage, and a non-zero exit.
foreach(case "--passes;0;--passes takes a whole number" "--passes;2;--passes takes a whole number from 3"
             "--passes;;missing value after '--passes'"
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
