# Every tool in tools/ and every program answers --help with its usage on standard output, nothing
# on standard error, and exit code 0, before it installs, builds or runs anything.
# Run with -DTOOLS=<tools folder> -DEMULATOR=<tools/wine-run> -DPROGRAMS=<a.exe;b.exe>
cmake_minimum_required(VERSION 3.20)
set(failed 0)
file(GLOB tools ${TOOLS}/*)
set(commands "")
foreach(tool ${tools})
  list(APPEND commands "${tool}")
endforeach()
foreach(program ${PROGRAMS})
  list(APPEND commands "${EMULATOR}|${program}")
endforeach()
foreach(command ${commands})
  string(REPLACE "|" ";" argv "${command}")
  execute_process(COMMAND ${argv} --help OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
    TIMEOUT 60)
  # wine-run gives the program's two streams as one: its standard error is then not told apart.
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: " OR NOT err STREQUAL "")
    message(SEND_ERROR "${command} --help: exit ${rc}, expected 0 and 'usage: ...' on standard"
                       " output only\nstdout: ${out}\nstderr: ${err}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "a --help failed")
endif()
