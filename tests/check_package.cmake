# Checks the release zip: exactly the three plug-ins, the two install notes and the licence in one
# folder, and the check program with its two sample filters in its check/ folder; the plug-ins carry their version strings; the notes are UTF-8 with a byte-order mark and
# CRLF line ends, name every plug-in file and the lap-point copies, and say the files are 32-bit; the
# licence is the MIT licence of the timing plug-ins team.
# Run with -DZIP=... -DNAME=<folder in the zip> -DVERSION=... -DWORK=<scratch folder>
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/problem.cmake)

if(NOT EXISTS ${ZIP})
  message(FATAL_ERROR "${ZIP} is missing: build the package_zip target")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${ZIP}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${ZIP}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "/$")  # folder entries
list(SORT entries)
set(expected ${NAME}/LICENSE.txt ${NAME}/README-en.txt ${NAME}/README-ja.txt ${NAME}/chainlap.auf
    ${NAME}/chainwatch.auf ${NAME}/check/sample-spin-2ms.dll ${NAME}/check/sample-spin-5ms.dll ${NAME}/check/timing-check.exe
    ${NAME}/hookwatch.auf)
if(NOT entries STREQUAL expected)
  problem("zip holds [${entries}], expected [${expected}]")
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP}
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()

# Version strings are UTF-16LE in the resource: "FileVersion", then its value. Only texts of
# plain characters are kept: code read as UTF-16 can hold brackets and semicolons, which a list
# would take as its own syntax.
foreach(plugin chainlap hookwatch chainwatch)
  set(auf ${WORK}/${NAME}/${plugin}.auf)
  file(STRINGS ${auf} strings ENCODING UTF-16LE REGEX "^[A-Za-z0-9 .,:_-]+$")
  foreach(want "FileVersion;${VERSION}.0.0" "ProductVersion;${VERSION}.0.0"
               "OriginalFilename;${plugin}.auf" "InternalName;${plugin}")
    list(GET want 0 key)
    list(GET want 1 value)
    list(FIND strings ${key} at)
    math(EXPR next "${at} + 1")
    list(LENGTH strings n)
    if(at LESS 0 OR next GREATER_EQUAL n)
      problem("${plugin}.auf: no ${key} in its version resource")
      continue()
    endif()
    list(GET strings ${next} got)
    if(NOT got STREQUAL value)
      problem("${plugin}.auf: ${key} is '${got}', expected '${value}'")
    endif()
  endforeach()
  foreach(key FileDescription ProductName)
    if(NOT key IN_LIST strings)
      problem("${plugin}.auf: no ${key} in its version resource")
    endif()
  endforeach()
endforeach()

set(words_README-en.txt hookwatch.auf chainlap.auf chainlap2.auf chainwatch.auf "32-bit" "version ${VERSION}"
    "sample-spin-2ms.dll" "sample-spin-5ms.dll" "not plug-ins")
set(words_README-ja.txt hookwatch.auf chainlap.auf chainlap2.auf chainwatch.auf "32 ビット" "バージョン ${VERSION}"
    "sample-spin-2ms.dll" "sample-spin-5ms.dll" "プラグインではありません")
# The notes start with the check program, right below their title.
set(first_README-en.txt "Try it first: run check\\timing-check.exe")
set(first_README-ja.txt "まず試す: check\\timing-check.exe を実行してください")
set(words_LICENSE.txt "MIT License" "Copyright (c) the timing plug-ins team")
foreach(note README-en.txt README-ja.txt LICENSE.txt)
  set(path ${WORK}/${NAME}/${note})
  file(READ ${path} head LIMIT 3 HEX)
  if(note MATCHES "^README" AND NOT head STREQUAL "efbbbf")
    problem("${note}: starts with bytes ${head}, expected the UTF-8 byte-order mark efbbbf")
  endif()
  # Bytes as "xx " tokens, so that a match can only start at a byte.
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  string(REGEX MATCHALL "0a " lf "${bytes}")
  string(REGEX MATCHALL "0d 0a " crlf "${bytes}")
  list(LENGTH lf lf_count)
  list(LENGTH crlf crlf_count)
  if(lf_count EQUAL 0 OR NOT lf_count EQUAL crlf_count)
    problem("${note}: ${crlf_count} of ${lf_count} line ends are CRLF, expected all")
  endif()
  file(READ ${path} text)
  if(DEFINED first_${note})
    string(REGEX MATCH "^[^\n]*\n[^\n]*\n\r?\n([^\r\n]*)" m "${text}")
    if(NOT CMAKE_MATCH_1 STREQUAL "${first_${note}}")
      problem("${note}: its first paragraph starts with '${CMAKE_MATCH_1}', expected '${first_${note}}'")
    endif()
  endif()
  foreach(word ${words_${note}})
    string(FIND "${text}" "${word}" at)
    if(at EQUAL -1)
      problem("${note}: does not mention '${word}'")
    endif()
  endforeach()
endforeach()

if(failed)
  message(FATAL_ERROR "the release zip failed the check")
endif()
message(STATUS "${ZIP}: ${entries}")
