#!/usr/bin/env bash
# Cross-builds the parts of the project that need no Qt for 64-bit Windows
# with mingw-w64, and runs their tests under wine when wine can be had.
#
#   scripts/cross-windows.sh [BUILD_DIR]     (default: build-windows)
#
# Everything comes from Debian packages: the compiler, wine, GoogleTest's
# sources (/usr/src/googletest, built here for Windows), {fmt} used header-only
# and CLI11's headers; hidapi's Windows backend from third_party/hidapi.
# Exits 0 with a "skipped" line only when mingw-w64 cannot be installed at all.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-windows}")
start=$(date +%s)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || true
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if ! install g++-mingw-w64-x86-64-posix googletest libfmt-dev libcli11-dev cmake ninja-build >/dev/null; then
  echo "cross-windows: skipped: mingw-w64 could not be installed from Debian's packages"
  exit 0
fi
if ! install wine64 >/dev/null; then
  echo "cross-windows: wine64 could not be installed: building without running the tests"
fi
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done

# Only these header folders of the host go into the Windows build: putting
# /usr/include itself on the include path would shadow mingw's C library.
deps="$build/host-headers"
mkdir -p "$deps"
ln -sfn /usr/include/fmt "$deps/fmt"
ln -sfn /usr/include/CLI "$deps/CLI"

# The image generator runs during the build; without wine it is built for
# this machine first.
generator=()
if [ -z "$wine" ]; then
  host="$build/host-tools"
  cmake -S . -B "$host" -G Ninja -DVELMOR_QT=OFF -DVELMOR_HIDAPI=AUTO -DVELMOR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$host" --target velmor-embed-image
  generator=(-DVELMOR_EMBED_IMAGE_COMMAND="$host/firmware/velmor-embed-image")
fi

# wine keeps its Windows folder apart from the user's, and is quiet.
export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=ON \
  -DVELMOR_QT=OFF \
  -DVELMOR_FMT_HEADER_ONLY_DIR="$deps" -DCLI11_INCLUDE_DIR="$deps" \
  -DVELMOR_GTEST_SOURCE_DIR=/usr/src/googletest \
  "${generator[@]}" "${launcher[@]}"
cmake --build "$build"

if [ -z "$wine" ]; then
  echo "cross-windows: built in $(( $(date +%s) - start )) s; tests not run (no wine)"
  exit 0
fi
# One wine server for the whole run, with its services started here and not
# by the first test program (whose output pipes they would otherwise hold).
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
"$wineserver" -p >/dev/null 2>&1 || true
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=$?
"$wineserver" -k >/dev/null 2>&1 || true
echo "cross-windows: built and tested in $(( $(date +%s) - start )) s"
exit $status
