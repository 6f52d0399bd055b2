# Cross build for 32-bit Windows with the mingw-w64 i686 compilers (posix thread model, which
# GoogleTest needs); programs run under wine through tools/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

find_program(MINGW_CXX NAMES i686-w64-mingw32-g++-posix)
find_program(MINGW_CC NAMES i686-w64-mingw32-gcc-posix)
find_program(MINGW_RC NAMES i686-w64-mingw32-windres)
if(NOT MINGW_CXX OR NOT MINGW_CC)
  message(FATAL_ERROR "i686-w64-mingw32-g++-posix not found: apt-get install g++-mingw-w64-i686-posix")
endif()
set(CMAKE_C_COMPILER ${MINGW_CC})
set(CMAKE_CXX_COMPILER ${MINGW_CXX})
set(CMAKE_RC_COMPILER ${MINGW_RC})

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
