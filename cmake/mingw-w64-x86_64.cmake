# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix
# threads variant, which has std::thread). Used by scripts/cross-windows.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${VELMOR_MINGW_PREFIX}-g++-posix)
set(CMAKE_C_COMPILER ${VELMOR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER ${VELMOR_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_MINGW_PREFIX})
# Qt for Windows, unpacked somewhere (scripts/cross-windows.sh passes it):
# its CMake packages are found there and nowhere on the build machine.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMOR_QT_MINGW_PREFIX)
if(VELMOR_QT_MINGW_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VELMOR_QT_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config knows nothing of the root path: point it at the Windows
# libraries alone, so that the build machine's are never taken.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${VELMOR_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Build-time tools of the project (the image generator) and the tests run
# under wine where it is installed.
find_program(VELMOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELMOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMOR_WINE})
endif()
