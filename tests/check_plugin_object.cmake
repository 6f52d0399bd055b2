# Checks an object file of portable code built into a plug-in: it needs no symbol from outside
# (no C library function, no library routine for a 64-bit division or for floating point), and
# holds no x87, SSE or CMOV instruction, so that a slip fails the build rather than the link of
# a plug-in or a processor without them.
# Run with -DNM=... -DOBJDUMP=... -DOBJECT=... -DSTAMP=...
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${NM} -u ${OBJECT} OUTPUT_VARIABLE undefined RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} -u failed on ${OBJECT}")
endif()
string(STRIP "${undefined}" undefined)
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
