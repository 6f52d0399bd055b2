# Packs the release zip: NAME/ with the FILES as they are and the NOTES with @VERSION@ filled in,
# as UTF-8 with a byte-order mark and CRLF line ends (why: release/CMakeLists.txt).
# Run with -DNAME=... -DVERSION=... -DZIP=... -DSTAGE=... -DFILES=a|b -DNOTES=c|d
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" NOTES "${NOTES}")
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/${NAME})
file(COPY ${FILES} DESTINATION ${STAGE}/${NAME})
string(ASCII 239 187 191 bom)
foreach(note ${NOTES})
  file(READ ${note} text)
  string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  get_filename_component(name ${note} NAME)
  file(WRITE ${STAGE}/${NAME}/${name} "${bom}${text}")
endforeach()
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${NAME}
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not write ${ZIP}")
endif()
