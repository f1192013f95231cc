#!/usr/bin/env bash
# Cross-builds the parts of the project that need no Qt for 64-bit Windows
# with mingw-w64, and runs their tests under wine when wine can be had.
#
#   scripts/cross-windows.sh [BUILD_DIR]     (default: build-windows)
#
# Then makes the installer of the tools with NSIS (BUILD_DIR/velmor-firmware-
# upgrade-VERSION-win64.exe) and, under wine, tries velmor-dev.exe without a
# converter, installs the installer silently, runs the installed programs and
# uninstalls them. Any failing step fails the script.
#
# Everything comes from Debian packages: the compiler, wine, GoogleTest's
# sources (/usr/src/googletest, built here for Windows), {fmt} used header-only
# and CLI11's headers; hidapi's Windows backend from third_party/hidapi.
# Exits 0 with a "skipped" line only when mingw-w64 cannot be installed at all.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-windows}")
start=$(date +%s)

install() { bash scripts/ensure-packages.sh "$@"; }

if ! install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest libfmt-dev libcli11-dev cmake ninja-build nsis >/dev/null; then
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

# velmor-dev has hidapi's Windows backend, not the stand-in that finds nothing.
# The backend loads hid.dll and cfgmgr32.dll when hid_init runs.
dev_exe="$build/tools/dev/velmor-dev.exe"
symbols=$(x86_64-w64-mingw32-nm "$dev_exe")
if ! grep -qw hid_init <<<"$symbols" || ! grep -qw hid_enumerate <<<"$symbols"; then
  echo "cross-windows: velmor-dev.exe was linked without hidapi" >&2
  exit 1
fi
x86_64-w64-mingw32-objdump -p "$dev_exe" | grep -E "DLL Name|LoadLibraryW" | sed 's/^/cross-windows: import: /'

# The installer of the tools: CPack's NSIS generator, a 64-bit installer.
rm -f "$build"/velmor-firmware-upgrade-*-win64.exe
(cd "$build" && cpack -G NSIS >/dev/null)
installers=("$build"/velmor-firmware-upgrade-*-win64.exe)
if [ ${#installers[@]} -ne 1 ] || [ ! -f "${installers[0]}" ]; then
  echo "cross-windows: expected one installer in $build, found: ${installers[*]}" >&2
  exit 1
fi
installer=${installers[0]}
echo "cross-windows: installer $installer ($(stat -c %s "$installer") bytes)"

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

fail() { echo "cross-windows: $*" >&2; status=1; }
win() { timeout 120 "$wine" "$@" </dev/null; }

# Without a converter (wine has no USB devices): devices lists none.
out=$(win "$dev_exe" devices) || fail "velmor-dev.exe devices exited with $?"
[[ "$(grep -A1 "^Converters" <<<"$out")" == *none* ]] || fail "velmor-dev.exe devices listed a converter: $out"

# program waits for the unit, and a Ctrl-C (wine turns SIGINT into the
# console's Ctrl-C event) ends it as stopped, with status 130.
try=$(mktemp -d /tmp/velmor-wine.XXXXXX)
# The file is named from the root ("/tmp/..."): a Windows program must read
# that as a file, not as a "/name" option.
cp firmware/prog.hex "$try/prog.hex"
(cd "$try" && exec timeout 120 "$wine" "$dev_exe" program "$try/prog.hex" </dev/null >"$try/out" 2>&1) &
runner=$!
for _ in $(seq 1 120); do
  grep -q "waiting for the unit" "$try/out" 2>/dev/null && break
  sleep 0.5
done
program_pid=$(pgrep -f -n "^$dev_exe program" || true)
if [ -z "$program_pid" ] || ! grep -q "waiting for the unit" "$try/out"; then
  fail "velmor-dev.exe program did not wait for the unit: $(cat "$try/out")"
  kill "$runner" 2>/dev/null || true
fi
[ -n "$program_pid" ] && kill -INT "$program_pid" 2>/dev/null || true
program_status=0
wait "$runner" || program_status=$?
if [ "$program_status" -ne 130 ] || ! grep -q "stopped" "$try/out"; then
  fail "velmor-dev.exe program ended with $program_status on Ctrl-C: $(cat "$try/out")"
fi
rm -rf "$try"

# Install silently into a folder of the wine prefix, run the installed
# programs, uninstall silently (_? keeps the uninstaller in place, so that
# it finishes before it returns).
target='C:\velmor-installer-check'
target_unix="$WINEPREFIX/drive_c/velmor-installer-check"
rm -rf "$target_unix"
win "$installer" /S "/D=$target" || fail "the installer exited with $?"
# Windows programs end their lines with CR LF.
version=$(win "$target_unix/bin/velmor-dev.exe" --version | tr -d '\r') || fail "the installed velmor-dev.exe --version exited with $?"
expected="velmor-dev $(sed -n 's/^project(.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$version" = "$expected" ] || fail "the installed velmor-dev.exe --version printed '$version', not '$expected'"
printed=$(win "$target_unix/bin/velmor-hex.exe" print firmware/prog.hex) || fail "the installed velmor-hex.exe print exited with $?"
reference=$(win "$build/tools/hex/velmor-hex.exe" print firmware/prog.hex) || fail "velmor-hex.exe print exited with $?"
[ -n "$printed" ] && [ "$printed" = "$reference" ] || fail "the installed velmor-hex.exe printed another listing"
rooted=$(win "$build/tools/hex/velmor-hex.exe" print "$PWD/firmware/prog.hex") || fail "velmor-hex.exe print $PWD/firmware/prog.hex exited with $?"
[ "$rooted" = "$reference" ] || fail "velmor-hex.exe read a file named from the root as something else: $rooted"
win "$target_unix/Uninstall.exe" /S "_?=$target" || fail "the uninstaller exited with $?"
for program in velmor-dev.exe velmor-hex.exe; do
  [ ! -e "$target_unix/bin/$program" ] || fail "the uninstaller left bin/$program"
done
rm -rf "$target_unix"
[ "$status" -eq 0 ] && echo "cross-windows: installed, ran and uninstalled $(basename "$installer") under wine"

"$wineserver" -k >/dev/null 2>&1 || true
echo "cross-windows: built and tested in $(( $(date +%s) - start )) s"
exit $status
