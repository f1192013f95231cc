# Which platform this build is for, and the choice of per-platform source files.
#
# Files that differ by platform are named after it: name_posix.cpp (Linux and
# macOS), name_linux.cpp, name_macos.cpp, name_windows.cpp. A folder that
# globs its sources passes them through velmor_platform_sources, which drops
# the files of every other platform.

if(WIN32)
  set(VELMOR_OS windows)
  set(VELMOR_OS_FAMILY windows)
elseif(APPLE)
  set(VELMOR_OS macos)
  set(VELMOR_OS_FAMILY posix)
else()
  set(VELMOR_OS linux)
  set(VELMOR_OS_FAMILY posix)
endif()

# velmor_platform_sources(VAR file...): VAR = the files that belong to this platform.
function(velmor_platform_sources var)
  set(kept)
  foreach(file ${ARGN})
    get_filename_component(stem ${file} NAME_WE)
    if(stem MATCHES "_(posix|linux|macos|windows)$")
      set(suffix ${CMAKE_MATCH_1})
      if(NOT (suffix STREQUAL VELMOR_OS OR suffix STREQUAL VELMOR_OS_FAMILY))
        continue()
      endif()
    endif()
    list(APPEND kept ${file})
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
