# Install-time script of the Windows package: puts beside the installed
# programs every DLL they need that Windows does not bring, found by
# following the imports of each installed .exe and .dll (the Qt plugins
# included) from one DLL to the next, as the Windows loader would.
#
# Set by packaging/CMakeLists.txt: VELMOR_RUNTIME_DIRS (where the DLLs are:
# Qt's bin folder, MinGW's runtime folders), VELMOR_OBJDUMP (reads the
# imports) and VELMOR_CXX (MinGW's compiler, which knows its system
# libraries).
#
# A DLL found in none of those folders must be one of Windows' own: MinGW
# has an import library for each of those (libkernel32.a, libws2_32.a, ...).
# Any other is an error, so that a missing DLL shows here and not on the
# user's computer.
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "windows+pe")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${VELMOR_OBJDUMP}")

set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")

# Windows compares DLL names without regard to case, and CMake asks for them
# in lower case; on a case-sensitive build machine the DLLs are looked up
# through links named in lower case to each of them.
set(lower "${CMAKE_CURRENT_BINARY_DIR}/windows-runtime-dlls")
if(NOT IS_ABSOLUTE "${lower}")
  set(lower "${bin}/../windows-runtime-dlls")
endif()
file(REMOVE_RECURSE "${lower}")
file(MAKE_DIRECTORY "${lower}")
foreach(dir ${VELMOR_RUNTIME_DIRS})
  file(GLOB dlls "${dir}/*.dll" "${dir}/*.DLL")
  foreach(dll ${dlls})
    get_filename_component(name "${dll}" NAME)
    string(TOLOWER "${name}" name)
    if(NOT EXISTS "${lower}/${name}")
      file(CREATE_LINK "${dll}" "${lower}/${name}" SYMBOLIC)
    endif()
  endforeach()
endforeach()
file(GLOB_RECURSE programs "${bin}/*.exe")
file(GLOB_RECURSE libraries "${bin}/*.dll")
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${programs}
  LIBRARIES ${libraries}
  DIRECTORIES "${lower}"
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  # API sets: names that Windows maps onto its own DLLs.
  PRE_EXCLUDE_REGEXES "^[Aa][Pp][Ii]-[Mm][Ss]-.*" "^[Ee][Xx][Tt]-[Mm][Ss]-.*")

set(system "")
foreach(dll ${unresolved})
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  execute_process(COMMAND "${VELMOR_CXX}" -print-file-name=lib${name}.a
                  OUTPUT_VARIABLE implib OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${implib}")
    message(FATAL_ERROR "${dll} is imported by an installed program but was found neither in "
                        "${VELMOR_RUNTIME_DIRS} nor among Windows' own DLLs")
  endif()
  list(APPEND system ${name})
endforeach()
list(SORT system)
list(JOIN system " " system)
message(STATUS "Windows' own DLLs, not installed: ${system}")

set(installed "")
foreach(dll ${resolved})
  # A DLL installed with the programs needs no copy.
  cmake_path(IS_PREFIX bin "${dll}" NORMALIZE inside)
  if(NOT inside)
    file(REAL_PATH "${dll}" real)
    file(INSTALL "${real}" DESTINATION "${bin}")
    get_filename_component(name "${real}" NAME)
    list(APPEND installed ${name})
  endif()
endforeach()
file(REMOVE_RECURSE "${lower}")
list(SORT installed)
list(JOIN installed " " installed)
message(STATUS "DLLs installed from the programs' imports: ${installed}")
