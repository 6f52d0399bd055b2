# Checks that the release zip is reproducible. 1: each plug-in carries no link time stamp, and
# linking it again a second later from the same objects gives the same bytes. 2: the zip packed
# again a second later, into another folder, has the same bytes as the built one.
# Run with -DZIP=<built zip> -DOBJDUMP=... -DPLUGINS=<a.auf;b.auf> -DNINJA=... -DBUILD_DIR=...
#          -DWORK=<scratch> -DPACK=<packer command, its first argument the zip to write>
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/problem.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)  # a second later than the build

foreach(plugin ${PLUGINS})
  get_filename_component(name ${plugin} NAME)
  execute_process(COMMAND ${OBJDUMP} -p ${plugin} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCH "Time/Date[\t ]+([^\n]*)" stamp "${dump}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1 MATCHES "^Thu Jan  1 00:00:00 1970")
    problem("${name}: link time stamp '${CMAKE_MATCH_1}', expected none (the epoch)")
  endif()

  # The build's own link command for the file, run again in a copy of the build tree that links
  # to the build's files, all but the output: the linker derives the DLL's image base from the
  # output name as written, so the name must stay the same.
  file(RELATIVE_PATH output ${BUILD_DIR} ${plugin})
  execute_process(COMMAND ${NINJA} -C ${BUILD_DIR} -t commands ${output}
    OUTPUT_VARIABLE commands RESULT_VARIABLE rc)
  string(REGEX REPLACE "\n$" "" commands "${commands}")
  string(REGEX REPLACE "^.*\n" "" link "${commands}")
  string(FIND "${link}" " -o ${output} " at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    problem("${name}: no link command for ${output} in the build")
    continue()
  endif()
  string(REGEX REPLACE "--out-implib,[^ ]+" "--out-implib,${WORK}/${name}.a" link "${link}")
  get_filename_component(output_dir ${output} DIRECTORY)
  # One tree per file, since their output folders differ; the output folder itself is a real
  # folder of links to what the build has there (objects too), all but the output.
  set(tree ${WORK}/tree-${name})
  file(MAKE_DIRECTORY ${tree}/${output_dir})
  file(GLOB entries RELATIVE ${BUILD_DIR} ${BUILD_DIR}/* ${BUILD_DIR}/${output_dir}/*)
  foreach(entry ${entries})
    if(NOT entry STREQUAL output_dir AND NOT entry STREQUAL output)
      file(CREATE_LINK ${BUILD_DIR}/${entry} ${tree}/${entry} SYMBOLIC)
    endif()
  endforeach()
  execute_process(COMMAND sh -c "${link}" WORKING_DIRECTORY ${tree}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    problem("${name}: linking again failed: ${err}")
    continue()
  endif()
  file(SHA256 ${plugin} built)
  file(SHA256 ${tree}/${output} again)
  if(NOT built STREQUAL again)
    problem("${name}: linked again a second later, the bytes differ")
  endif()
endforeach()

list(GET PACK 2 zip_again)  # after the interpreter and the script
execute_process(COMMAND ${PACK} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  problem("packing the zip again failed: ${err}")
else()
  file(SHA256 ${ZIP} built)
  file(SHA256 ${zip_again} again)
  if(NOT built STREQUAL again)
    problem("${zip_again} differs from ${ZIP}: packed from the same files a second later")
  endif()
endif()

if(failed)
  message(FATAL_ERROR "the release is not reproducible")
endif()
