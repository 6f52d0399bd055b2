# Checks timing-check.exe and the sample filters shipped beside it, for every PC the plug-ins run
# on: each a PE32 i386 file of its kind (a GUI program, a DLL) that imports only Windows system
# DLLs, every imported function on the list of Windows XP exports, OS and subsystem versions at
# most 5.01 (package_reproducible checks their link time stamps); our own code in the program
# (its objects and the libraries of ours it links) Pentium MMX code only. The static runtime is
# the toolchain's i686 build: its instructions beyond the Pentium MMX are counted, as a note, not
# a failure.
# Run with -DOBJDUMP=... -DXP_EXPORTS=... -DPROGRAM=<exe> "-DSAMPLES=<dll;dll>"
#          "-DOWN_CODE=<objects;libs>"
cmake_minimum_required(VERSION 3.20)
set(XP_RULES_ONLY 1)
include(${CMAKE_CURRENT_LIST_DIR}/check_auf.cmake)
list(APPEND system_dlls comctl32.dll shell32.dll)
set(failed 0)

foreach(file ${PROGRAM} ${SAMPLES})
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dump MATCHES "file format pei-i386" OR NOT dump MATCHES "Magic[\t ]+010b")
    message(SEND_ERROR "${name}: not a PE32 i386 file")
    set(failed 1)
    continue()
  endif()
  if(file STREQUAL PROGRAM)
    if(NOT dump MATCHES "Subsystem[\t ]+00000002" OR dump MATCHES "\n[\t ]+DLL\n")
      message(SEND_ERROR "${name}: not a Windows GUI program")
      set(failed 1)
    endif()
  elseif(NOT dump MATCHES "\n[\t ]+DLL\n")
    message(SEND_ERROR "${name}: not a DLL")
    set(failed 1)
  endif()
  check_system_dlls(${name} "${dump}")
  check_xp_file(${name} "${dump}")
  message(STATUS "${name}: ${import_count} imports, all from Windows XP; versions 5.01")
endforeach()

list(FILTER OWN_CODE EXCLUDE REGEX "\\.res$")  # the resources hold no code
foreach(code ${OWN_CODE})
  get_filename_component(name ${code} NAME)
  check_pentium_mmx(${name} ${code})
endforeach()
if(NOT failed)
  list(LENGTH OWN_CODE n)
  message(STATUS "our code in the program (${n} objects and libraries): Pentium MMX code only")
endif()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${PROGRAM} OUTPUT_VARIABLE code)
string(REGEX MATCHALL "[^\n]*(${beyond_pentium_mmx_regex})[^\n]*" found "${code}")
list(LENGTH found n)
string(REGEX MATCHALL "\tcmov[a-z]+ " cmovs "${code}")
list(LENGTH cmovs cmov_count)
message(STATUS "note: the static runtime in ${PROGRAM} holds ${n} instructions beyond the Pentium MMX, ${cmov_count} of them CMOV")
# The README warns that the check program may stop on a processor without CMOV; without any,
# that warning is wrong.
if(cmov_count EQUAL 0)
  message(SEND_ERROR "${PROGRAM} holds no CMOV now: the README's warning about processors without CMOV no longer holds")
  set(failed 1)
endif()

if(failed)
  message(FATAL_ERROR "the check program failed the check")
endif()
