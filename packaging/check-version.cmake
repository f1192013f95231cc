# Runs every program with --version, without a display, and compares what it
# prints with "<program> <version>".
#   cmake -DPROGRAMS="name=path;..." -DVERSION=x.y.z -P check-version.cmake
set(ENV{DISPLAY} "")
set(ENV{WAYLAND_DISPLAY} "")
set(ENV{QT_QPA_PLATFORM} "")
foreach(entry ${PROGRAMS})
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
  set(name ${CMAKE_MATCH_1})
  execute_process(COMMAND ${CMAKE_MATCH_2} --version
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 20)
  string(STRIP "${out}" out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}")
    message(SEND_ERROR "${name} --version: status ${status}, printed '${out}' ${err}; wanted '${name} ${VERSION}'")
  else()
    message(STATUS "${out}")
  endif()
endforeach()
if(NOT PROGRAMS)
  message(FATAL_ERROR "no programs given")
endif()
