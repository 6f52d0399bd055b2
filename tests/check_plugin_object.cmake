# Checks an object file of code built into a plug-in: it needs no symbol from outside
# (no C library function, no library routine for a 64-bit division or for floating point), and
# holds no x87, SSE or CMOV instruction, so that a slip fails the build rather than the link of
# a plug-in or a processor without them.
# Run with -DNM=... -DOBJDUMP=... -DOBJECT=... -DSTAMP=... [-DXP_EXPORTS=...]
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${NM} -u ${OBJECT} OUTPUT_VARIABLE undefined RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} -u failed on ${OBJECT}")
endif()
string(STRIP "${undefined}" undefined)
# With -DXP_EXPORTS=..., a window module's imports are allowed where Windows XP exports them:
# "__imp__Name@n" for a Name on the list.
if(DEFINED XP_EXPORTS AND NOT undefined STREQUAL "")
  file(STRINGS ${XP_EXPORTS} xp_lines REGEX "^[a-z0-9]+\\.dll[ \t]+[A-Za-z_0-9]+")
  set(xp_names "")
  foreach(line ${xp_lines})
    string(REGEX REPLACE "^[a-z0-9]+\\.dll[ \t]+([A-Za-z_0-9]+).*" "\\1" name "${line}")
    list(APPEND xp_names ${name})
  endforeach()
  string(REPLACE "\n" ";" symbols "${undefined}")
  set(outside "")
  foreach(symbol ${symbols})
    string(REGEX REPLACE "^[ \t]*U[ \t]+" "" symbol "${symbol}")
    if(symbol MATCHES "^__imp__([A-Za-z_0-9]+)@[0-9]+$" AND CMAKE_MATCH_1 IN_LIST xp_names)
      continue()
    endif()
    list(APPEND outside "${symbol}")
  endforeach()
  list(JOIN outside "\n" undefined)
endif()
if(NOT undefined STREQUAL "")
  message(FATAL_ERROR "${OBJECT} needs symbols from outside the plug-in:\n${undefined}")
endif()
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${OBJECT}
                OUTPUT_VARIABLE code RESULT_VARIABLE objdump_result)
if(NOT objdump_result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d failed on ${OBJECT}")
endif()
# Every x87 mnemonic starts with "f"; no integer one does.
string(REGEX MATCHALL "[^\n]*(%[xy]mm[0-9]|%st|\t(f[a-z0-9]+|cmov[a-z]+)[ \n])[^\n]*" found "${code}")
if(found)
  list(JOIN found "\n" lines)
  message(FATAL_ERROR "${OBJECT} holds instructions the plug-ins may not use:\n${lines}")
endif()
file(WRITE ${STAMP} "")
