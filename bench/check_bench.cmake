# Smoke test of the benchmark: `bench --quick` exits 0 and prints the heading of each of its seven
# figures, and a bad flag gets a message and a non-zero exit. The figures themselves are not judged.
# Run with -DEMULATOR=<tools/wine-run> -DPROGRAM=<bench.exe>
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --quick
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bench --quick exited with ${rc}:\n${out}")
endif()
set(failed 0)
foreach(heading "1. span bias" "2. fidelity" "3. callback cost" "4. seconds conversion"
                "5. heap allocations" "6. seconds work" "7. chainwatch")
  string(FIND "${out}" "\n${heading}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "bench --quick printed no '${heading}' figure")
    set(failed 1)
  endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --bogus
  OUTPUT_VARIABLE bad ERROR_VARIABLE bad RESULT_VARIABLE rc)
string(FIND "${bad}" "unknown argument '--bogus'" at)
if(rc EQUAL 0 OR at EQUAL -1)
  message(SEND_ERROR "bench --bogus: exit ${rc}, expected non-zero and a message:\n${bad}")
  set(failed 1)
endif()
if(failed)
  message(FATAL_ERROR "the benchmark failed its smoke test; its output:\n${out}")
endif()
