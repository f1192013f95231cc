#!/usr/bin/env bash
# Cross-builds the project for 64-bit Windows with mingw-w64 against the
# prebuilt Qt for Windows (the window velmor_upgrade.exe, velmor-dev.exe with
# Qt SerialPort, velmor-hex.exe, the tests) once, makes the NSIS installer, and
# tries it all under wine against the simulated unit.
#
#   scripts/cross-windows.sh [BUILD_DIR]     (default: build-windows)
#
# Qt for Windows: VELMOR_QT_MINGW names the folder with its tarball (or an
# unpacked Qt); by default ../shared/third_party/qt6-mingw beside this
# checkout. The tarball is unpacked into BUILD_DIR, never rebuilt. Without it
# the window and the serial ports are not cross-built, and the script says so
# and does the rest.
#
# Under wine (the simulated unit runs on this machine and serves its
# converter on a loopback TCP port; the window runs on a virtual display):
#   - the Windows tests (ctest);
#   - velmor-dev.exe without a converter: devices, and Ctrl-C while waiting;
#   - velmor_upgrade.exe programs a simulated 7051: screenshots of waiting,
#     upgrading and success in BUILD_DIR/screenshots, the unit's flash
#     compared with the image built into the program, the exit status; a unit
#     unplugged in the middle of the write shows the disconnection box;
#   - velmor-dev.exe program over the loopback port, and over COM5, a link in
#     wine's device folder to the simulated unit's pseudo-terminal (wine sets
#     38,400 baud there when 250,000 is asked for: the simulated unit takes
#     that speed for 250,000, a test-only option); devices lists COM5;
#   - the installer: silent install, the installed window against the
#     simulated unit (screenshot), silent uninstall, nothing left behind.
# Every step is bounded in time; any failing step fails the script.
#
# Everything else comes from Debian packages: the compiler, wine, Xvfb,
# xdotool, netpbm (screenshots), GoogleTest's sources, {fmt} used
# header-only and CLI11's headers; hidapi's Windows backend from
# third_party/hidapi. Exits 0 with a "skipped" line only when mingw-w64
# cannot be installed at all.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(realpath -m "${1:-build-windows}")
start=$(date +%s)

say() { echo "cross-windows: $*"; }
install() { timeout 900 bash scripts/ensure-packages.sh "$@"; }

if ! install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest libfmt-dev libcli11-dev cmake ninja-build \
  nsis >/dev/null; then
  say "skipped: mingw-w64 could not be installed from Debian's packages"
  exit 0
fi
if ! install wine64 xvfb xauth xdotool netpbm >/dev/null; then
  say "wine64, Xvfb, xdotool or netpbm could not be installed: building without running anything"
fi
wine=""
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
  if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
done
mkdir -p "$build"

# Qt for Windows, unpacked once into the build folder.
qt_from=${VELMOR_QT_MINGW:-$(realpath -m "$repo/../shared/third_party/qt6-mingw")}
qt=""
if [ -f "$qt_from/lib/cmake/Qt6/Qt6Config.cmake" ]; then
  qt=$qt_from
else
  tarball=$(ls "$qt_from"/qt6*-mingw-w64-x86_64.tar.xz 2>/dev/null | head -n 1 || true)
  if [ -n "$tarball" ]; then
    qt="$build/$(basename "$tarball" .tar.xz)"
    stamp="$(stat -c '%s %Y' "$tarball") $tarball"
    if [ "$(cat "$qt/.unpacked-from" 2>/dev/null)" != "$stamp" ]; then
      rm -rf "$qt"
      timeout 600 tar -xJf "$tarball" -C "$build"
      [ -f "$qt/lib/cmake/Qt6/Qt6Config.cmake" ] || { say "$tarball did not unpack into $qt" >&2; exit 1; }
      echo "$stamp" >"$qt/.unpacked-from"
    fi
  fi
fi
qt_options=(-DVELMOR_QT=OFF -DVELMOR_QT_MINGW_PREFIX= -DVELMOR_QT_NOTICE_DIR=)
if [ -n "$qt" ]; then
  # Debian's moc, rcc and uic (the same Qt version) serve the Windows Qt.
  install qt6-base-dev qt6-base-dev-tools >/dev/null
  notice=""
  [ -d "$qt_from/LICENSES" ] && [ -f "$qt_from/build-qt6-mingw.sh" ] && notice=$qt_from
  qt_options=(-DVELMOR_QT=ON -DVELMOR_QT_MINGW_PREFIX="$qt" -DCMAKE_PREFIX_PATH="$qt" -DQT_HOST_PATH=/usr
              -DVELMOR_QT_NOTICE_DIR="$notice")
  say "Qt for Windows: $qt"
else
  say "Qt for Windows not found in $qt_from (set VELMOR_QT_MINGW): the window (velmor_upgrade.exe) and the serial" \
      "ports of velmor-dev.exe are NOT cross-built; building and trying the rest"
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

# This machine's simulated unit, which the Windows programs reach over
# loopback TCP; and without wine the image generator, which runs during the
# Windows build.
# The Linux build that scripts/test.sh made (VELMOR_BUILD_DIR, by default
# build) has them already: it is brought up to date, not built again.
host="$build/host-tools"
host_targets=(velmor-unit-sim)
[ -z "$wine" ] && host_targets+=(velmor-embed-image)
linux_build=$(realpath -m "${VELMOR_BUILD_DIR:-build}")
if [ -f "$linux_build/build.ninja" ] && [ -f "$linux_build/CMakeCache.txt" ] &&
   ! grep -q "^CMAKE_TOOLCHAIN_FILE" "$linux_build/CMakeCache.txt"; then
  host=$linux_build
else
  timeout 600 cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_QT=OFF -DVELMOR_HIDAPI=AUTO \
    -DVELMOR_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
fi
timeout 1800 cmake --build "$host" --target "${host_targets[@]}" >/dev/null
sim="$host/sim/velmor-unit-sim"
generator=()
[ -z "$wine" ] && generator=(-DVELMOR_EMBED_IMAGE_COMMAND="$host/firmware/velmor-embed-image")

# Only these header folders of the host go into the Windows build: putting
# /usr/include itself on the include path would shadow mingw's C library.
deps="$build/host-headers"
mkdir -p "$deps"
ln -sfn /usr/include/fmt "$deps/fmt"
ln -sfn /usr/include/CLI "$deps/CLI"

# wine keeps its Windows folder apart from the user's, and is quiet.
export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

timeout 600 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=ON \
  "${qt_options[@]}" \
  -DVELMOR_FMT_HEADER_ONLY_DIR="$deps" -DCLI11_INCLUDE_DIR="$deps" \
  -DVELMOR_GTEST_SOURCE_DIR=/usr/src/googletest \
  "${generator[@]}" "${launcher[@]}"
timeout 3600 cmake --build "$build"

dump() { x86_64-w64-mingw32-objdump -p "$1"; }
imports() { dump "$1" | sed -n 's/^\s*DLL Name: //p'; }

# (grep -q reads the output whole from a variable: under pipefail a grep -q
# that stops reading would fail the program that writes to it.)
# velmor-dev has hidapi's Windows backend, not the stand-in that finds nothing.
# The backend loads hid.dll and cfgmgr32.dll when hid_init runs.
dev_exe="$build/tools/dev/velmor-dev.exe"
symbols=$(x86_64-w64-mingw32-nm "$dev_exe")
if ! grep -qw hid_init <<<"$symbols" || ! grep -qw hid_enumerate <<<"$symbols"; then
  say "velmor-dev.exe was linked without hidapi" >&2
  exit 1
fi
dump "$dev_exe" | grep -E "DLL Name|LoadLibraryW" | sed 's/^/cross-windows: import: /'
upgrade_exe="$build/upgrade/velmor_upgrade.exe"
if [ -n "$qt" ]; then
  # The serial port is Qt's; the window is a GUI program (no console) with
  # its icon and DPI-aware manifest among its resources; both take the C++
  # runtime from the DLL that Qt uses.
  grep -qx Qt6SerialPort.dll <<<"$(imports "$dev_exe")" || { say "velmor-dev.exe does not use Qt SerialPort" >&2; exit 1; }
  grep -q "^Subsystem.*(Windows GUI)" <<<"$(dump "$upgrade_exe")" || { say "velmor_upgrade.exe is not a GUI program" >&2; exit 1; }
  for exe in "$dev_exe" "$upgrade_exe"; do
    grep -qx libstdc++-6.dll <<<"$(imports "$exe")" || { say "$(basename "$exe") has its own C++ runtime" >&2; exit 1; }
  done
  grep -q "\.rsrc" <<<"$(x86_64-w64-mingw32-objdump -h "$upgrade_exe")" && grep -q PerMonitorV2 "$upgrade_exe" ||
    { say "velmor_upgrade.exe lacks its resources (icon, manifest)" >&2; exit 1; }
  say "velmor_upgrade.exe imports: $(imports "$upgrade_exe" | tr '\n' ' ')"
fi

# The installer: CPack's NSIS generator, a 64-bit installer.
rm -f "$build"/velmor-firmware-upgrade-*-win64.exe
(cd "$build" && timeout 900 cpack -G NSIS >"$build/cpack.log") || { cat "$build/cpack.log" >&2; exit 1; }
grep "Windows' own DLLs" "$build/cpack.log" | sed 's/^.*-- /cross-windows: /' || true
installers=("$build"/velmor-firmware-upgrade-*-win64.exe)
if [ ${#installers[@]} -ne 1 ] || [ ! -f "${installers[0]}" ]; then
  say "expected one installer in $build, found: ${installers[*]}" >&2
  exit 1
fi
installer=${installers[0]}
say "installer $installer ($(stat -c %s "$installer") bytes)"

if [ -z "$wine" ]; then
  say "built in $(( $(date +%s) - start )) s; nothing run (no wine)"
  exit 0
fi
# A program of the build tree runs with the Qt and MinGW DLLs on wine's
# path (wine-run, made by CMake); an installed one finds them beside it.
run=("$wine")
[ -x "$build/wine-run" ] && run=("$build/wine-run")

status=0
fail() { echo "cross-windows: $*" >&2; status=1; }
work="$build/wine-runs"
shots="$build/screenshots"
rm -rf "$work" "$shots"
mkdir -p "$work" "$shots"
xvfb_pid="" sim_pid="" try="" wineserver=""
cleanup() {
  [ -n "$wineserver" ] && "$wineserver" -k >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$try" ] && rm -rf "$try"
}
trap cleanup EXIT

# One virtual display for every window of the run, there before wine's
# desktop process starts: that process stays for the whole run, and one
# started without a display shows no window anywhere. The screen is also a
# file, read for the screenshots.
gui=""
if command -v Xvfb >/dev/null; then
  mkdir -p "$work/fb"
  Xvfb -displayfd 8 -screen 0 800x600x24 -fbdir "$work/fb" -nolisten tcp 8>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY
fi
if [ -n "$qt" ]; then
  if [ -n "$xvfb_pid" ] && command -v xdotool >/dev/null && command -v xwdtopnm >/dev/null; then
    gui=yes
  else
    fail "Xvfb, xdotool or netpbm is missing: the window cannot be tried"
  fi
fi

# One wine server for the whole run, with its services started here and not
# by the first test program (whose output pipes they would otherwise hold).
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
# A server left from an earlier run would keep its desktop on that run's
# display, and show no window on this one.
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p >/dev/null 2>&1 || true
timeout 300 "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
(cd "$build" && timeout 1800 ctest --output-on-failure -j "$(nproc)") || status=$?

win() { timeout 120 "${run[@]}" "$@" </dev/null; }

# Without a converter (wine has no USB devices): devices lists none.
out=$(win "$dev_exe" devices) || fail "velmor-dev.exe devices exited with $?"
[[ "$(grep -A1 "^Converters" <<<"$out")" == *none* ]] || fail "velmor-dev.exe devices listed a converter: $out"

# program waits for the unit, and a Ctrl-C (wine turns SIGINT into the
# console's Ctrl-C event) ends it as stopped, with status 130.
try=$(mktemp -d /tmp/velmor-wine.XXXXXX)
# The file is named from the root ("/tmp/..."): a Windows program must read
# that as a file, not as a "/name" option.
cp firmware/prog.hex "$try/prog.hex"
(cd "$try" && exec timeout 120 "${run[@]}" "$dev_exe" program "$try/prog.hex" </dev/null >"$try/out" 2>&1) &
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

# --- Against the simulated unit -------------------------------------------

# The simulated unit with its converter on a free loopback port: sim_start
# NAME ARGS... sets sim_pid and port; its standard input is the file
# descriptor 7 (unplug, plug), its output NAME.log.
sim_start() {
  local name=$1; shift
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  timeout 600 "$sim" "$@" <"$work/$name.in" >"$work/$name.log" 2>&1 &
  sim_pid=$!
  exec 7>"$work/$name.in"
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/.* on tcp:127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.log" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { fail "the simulated unit did not start: $(cat "$work/$name.log")"; return 1; }
}
# Ends it with SIGTERM (it writes its flash then) and waits.
sim_stop() {
  exec 7>&-
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}
# Waits up to SECONDS for a line matching PATTERN in FILE.
wait_line() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 5))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

if [ -n "$gui" ]; then
  shot() { xwdtopnm "$work/fb/Xvfb_screen0" 2>/dev/null | pnmtopng >"$shots/$1.png"; }
  # Waits for a top-level window with this title (a regular expression) and
  # gives it a moment to draw.
  window_up() { timeout "$2" xdotool search --sync --onlyvisible --name "$1" >/dev/null 2>&1 && sleep 1.5; }
  # Confirms the box with this title by its default button.
  confirm() {
    local id
    id=$(xdotool search --onlyvisible --name "$1" | head -n 1) || return 1
    xdotool windowfocus "$id" && sleep 0.3 && xdotool key Return
  }
  # The window's trace goes to the user's local application data.
  log_dir=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local)/Velmor

  # velmor_upgrade.exe START_DIR EXE [SIM ARGS...]: the window against a
  # simulated 7051 that is plugged in once the window waits for it; with
  # --unplug-at write:N the unit goes away in the middle of the write.
  # Leaves window_status, and the unit's flash in NAME.hex.
  try_window() {
    local name=$1 exe=$2; shift 2
    local runner=("${run[@]}")
    [[ "$exe" == "$WINEPREFIX"/* ]] && runner=("$wine")
    sim_start "$name" --tcp 127.0.0.1:0 --hardware-id 51 --write-time 0.01 --flash-out "$work/$name.hex" "$@" ||
      return 1
    echo unplug >&7
    rm -f "$log_dir/debug.txt"
    mkdir -p "$work/$name.cwd"
    (cd "$work/$name.cwd" && VELMOR_SIMULATOR="tcp:127.0.0.1:$port" exec timeout 300 "${runner[@]}" "$exe" \
      </dev/null >"$work/$name.out" 2>&1) &
    local pid=$!
    window_up "firmware upgrade" 120 || fail "$name: the window did not open"
    shot "$name-1-waiting"
    echo plug >&7
    if wait_line "$work/$name.log" "request 0x04 write" 120; then
      # A unit unplugged in the write is gone before a moment has passed:
      # its run has no picture of the upgrade under way.
      if [[ " $* " != *" --unplug-at "* ]]; then
        sleep 1
        shot "$name-2-upgrading"
      fi
    else
      fail "$name: the unit was never written: $(tail -n 5 "$work/$name.log")"
    fi
    local box="^(Success|ERROR)$"
    window_up "$box" 180 || fail "$name: no final box"
    shot "$name-3-final"
    confirm "$box" || fail "$name: the final box could not be confirmed"
    window_status=0
    wait "$pid" || window_status=$?
    sim_stop
    if [ -f "$log_dir/debug.txt" ]; then cp "$log_dir/debug.txt" "$work/$name.trace.txt"; fi
  }

  # Every byte of the image the window carries (firmware/prog, built into
  # it) in the application's flash (image::APP_START to APP_END, where the
  # bootloader writes; the image's configuration words above it are never
  # written) against the unit's flash as the simulated unit wrote it out.
  same_image() {
    local lo hi
    lo=$(sed -n 's/.*APP_START = \(0x[0-9A-Fa-f]*\);.*/\1/p' image/image.h)
    hi=$(sed -n 's/.*APP_END = \(0x[0-9A-Fa-f]*\);.*/\1/p' image/image.h)
    awk -v lo=$((lo)) -v hi=$((hi)) '
      function hex(s,   v, i) {
        v = 0; s = toupper(s)
        for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
        return v
      }
      FNR == NR {
        sub(/\r$/, "")
        if (substr($0, 1, 1) != ":") next
        n = hex(substr($0, 2, 2)); at = hex(substr($0, 4, 4)); type = substr($0, 8, 2)
        if (type == "04") base = hex(substr($0, 10, 4)) * 65536
        if (type == "00") for (i = 0; i < n; i++) flash[base + at + i] = hex(substr($0, 10 + 2 * i, 2))
        next
      }
      /^prog=/ {
        sub(/^prog=/, ""); gsub(/[][{}]/, "")
        count = split($0, item, /, */)
        for (k = 1; k <= count; k++) {
          t = item[k]
          if (index(t, ":")) { split(t, part, /: */); address = part[1] + 0; t = part[2] }
          if (address < lo || address > hi) { address++; continue }
          if (!((address) in flash) || flash[address] != t + 0) { bad++; if (bad <= 5) print "differs at " address }
          address++; compared++
        }
      }
      END { print compared " bytes compared, " bad + 0 " differ"; exit (compared > 0 && bad == 0) ? 0 : 1 }
    ' "$1" firmware/prog >"$work/flash-compare.txt"
  }

  try_window upgrade "$upgrade_exe"
  [ "$window_status" -eq 0 ] || fail "velmor_upgrade.exe ended with $window_status after success"
  grep -q "application started" "$work/upgrade.log" || fail "the unit's application did not start after the upgrade"
  if same_image "$work/upgrade.hex"; then
    say "velmor_upgrade.exe programmed a simulated 7051 over loopback TCP; status $window_status;" \
        "flash = built-in image ($(tail -n 1 "$work/flash-compare.txt"))"
  else
    fail "the unit's flash differs from the built-in image: $(cat "$work/flash-compare.txt")"
  fi
  [ -s "$work/upgrade.trace.txt" ] && say "velmor_upgrade.exe's trace: %LOCALAPPDATA%\\Velmor\\debug.txt" ||
    fail "velmor_upgrade.exe left no trace in $log_dir"

  try_window unplugged "$upgrade_exe" --unplug-at write:3
  grep -q "fault: unplugged" "$work/unplugged.log" || fail "the unit was not unplugged in the write: $(tail -n 3 "$work/unplugged.log")"
  grep -q "USB disconnect" "$work/unplugged.trace.txt" 2>/dev/null ||
    fail "velmor_upgrade.exe did not take the unplug for a disconnection: $(tail -n 3 "$work/unplugged.trace.txt" 2>/dev/null)"
  [ "$window_status" -eq 1 ] || fail "velmor_upgrade.exe ended with $window_status after a failed upgrade, not 1"
  say "velmor_upgrade.exe with the unit unplugged in the write: the disconnection box (screenshot), status $window_status"
fi

# velmor-dev.exe's own trace file of its last run in $try, kept as NAME.trace.txt.
keep_dev_trace() {
  local last
  last=$(ls -t "$try"/velmor-logs/*.txt 2>/dev/null | head -n 1 || true)
  [ -n "$last" ] && mv "$last" "$work/$1.trace.txt"
  return 0
}

# velmor-dev.exe over the loopback port.
if sim_start dev --tcp 127.0.0.1:0 --hardware-id 51; then
  (cd "$try" && VELMOR_SIMULATOR="tcp:127.0.0.1:$port" timeout 180 "${run[@]}" "$dev_exe" program "$try/prog.hex" \
    </dev/null >"$work/dev-tcp.out" 2>&1) || fail "velmor-dev.exe program over loopback TCP: $(tail -n 5 "$work/dev-tcp.out")"
  keep_dev_trace dev-tcp
  sim_stop
  if done_line=$(grep -a "^velmor-dev: done in" "$work/dev-tcp.out") && grep -q "verifying 100%" "$work/dev-tcp.out" &&
     grep -q "application started" "$work/dev.log"; then
    say "velmor-dev.exe program over loopback TCP: written, verified, application started ($(tr -d '\r' <<<"$done_line"))"
  else
    fail "velmor-dev.exe program over loopback TCP did not end in a verified unit: $(tail -n 3 "$work/dev-tcp.out")"
  fi
fi

# velmor-dev.exe over COM5: a link in wine's device folder to the simulated
# unit's pseudo-terminal, and the port in wine's registry of serial ports
# (where QSerialPortInfo lists them).
#
# Under wine this falls short now and then (2 tries of 11 on the development
# machine), and not on Linux with the same unit and timing: the rest of the
# bootloader's announcement reaches the program more than the entry's 50 ms
# after its first byte, so the entry fails. wine's comm trace shows its thread
# behind WaitCommEvent ending at once on a pseudo-terminal ("wait_for_event
# get_modem_status failed": TIOCMGET is not a pseudo-terminal's), the likely
# cause. Each try starts a fresh unit
# and keeps its traces (dev-serial-N.*); a failed try is reported with them,
# and the step fails only when three tries in a row do.
serial_try() {
  local n=$1
  timeout 600 "$sim" --pty "$work/unit.pty" --hardware-id 51 --test-pty-speed-alias 38400=250000 \
    </dev/null >"$work/serial-$n.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do [ -L "$work/unit.pty" ] && break; sleep 0.1; done
  ln -sfn "$(readlink -f "$work/unit.pty")" "$WINEPREFIX/dosdevices/com5"
  if [ "$n" -eq 1 ]; then
    out=$(win "$dev_exe" devices | tr -d '\r') || fail "velmor-dev.exe devices exited with $?"
    grep -q "COM5" <<<"$out" || fail "velmor-dev.exe devices did not list COM5: $out"
  fi
  # wine's serial layer traces on its "comm" channel.
  (cd "$try" && WINEDEBUG=+comm timeout 180 "${run[@]}" "$dev_exe" program --serial COM5 "$try/prog.hex" \
    </dev/null >"$work/dev-serial-$n.out" 2>"$work/dev-serial-$n.wine-trace") || true
  keep_dev_trace "dev-serial-$n"
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  rm -f "$WINEPREFIX/dosdevices/com5"
  done_line=$(grep -a "^velmor-dev: done in" "$work/dev-serial-$n.out") && grep -q "verifying 100%" "$work/dev-serial-$n.out" &&
    grep -q "application started" "$work/serial-$n.log"
}
if [ -n "$qt" ]; then
  timeout 60 "$wine" reg add 'HKLM\Hardware\Devicemap\Serialcomm' /v COM5 /t REG_SZ /d COM5 /f >/dev/null 2>&1 ||
    fail "COM5 could not be put into wine's registry"
  serial_ok=""
  for n in 1 2 3; do
    if serial_try "$n"; then
      serial_ok=$n
      break
    fi
    say "velmor-dev.exe program --serial COM5, try $n, failed: $(tail -n 1 "$work/dev-serial-$n.out" | tr -d '\r');" \
        "its entry read: $(grep -a -m1 "wait_for:" "$work/dev-serial-$n.trace.txt" | tr -d '\r' || true);" \
        "wine: $(grep -a -m1 "wait_for_event get_modem_status failed" "$work/dev-serial-$n.wine-trace" | tr -d '\r' || true)"
  done
  if [ -n "$serial_ok" ]; then
    say "velmor-dev.exe program --serial COM5 (try $serial_ok): written, verified, application started" \
        "($(tr -d '\r' <<<"$done_line"))"
  else
    fail "velmor-dev.exe program --serial COM5 failed three tries: traces in $work/dev-serial-*"
  fi
  # What wine did with the speeds, in its own words, and what reached the
  # pseudo-terminal.
  say "wine: $(grep -a -A1 "warn:comm:set_baud_rate" "$work/dev-serial-1.wine-trace" | tail -n 1 | tr -d '\r' || true)"
  say "speeds the simulated unit saw on the pseudo-terminal (38400 counted as 250000):" \
      "$(sed -n 's/.*host speed \([0-9]*\) baud.*/\1/p' "$work/serial-1.log" | tr '\n' ' ')"
fi

# Install silently into a folder of the wine prefix, run the installed
# programs, uninstall silently (_? keeps the uninstaller in place, so that
# it finishes before it returns).
target='C:\velmor-installer-check'
target_unix="$WINEPREFIX/drive_c/velmor-installer-check"
rm -rf "$target_unix"
timeout 300 "$wine" "$installer" /S "/D=$target" </dev/null || fail "the installer exited with $?"
inst() { timeout 120 "$wine" "$@" </dev/null; }
# Windows programs end their lines with CR LF.
version=$(inst "$target_unix/bin/velmor-dev.exe" --version | tr -d '\r') || fail "the installed velmor-dev.exe --version exited with $?"
expected="velmor-dev $(sed -n 's/^project(.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$version" = "$expected" ] || fail "the installed velmor-dev.exe --version printed '$version', not '$expected'"
printed=$(inst "$target_unix/bin/velmor-hex.exe" print firmware/prog.hex) || fail "the installed velmor-hex.exe print exited with $?"
reference=$(win "$build/tools/hex/velmor-hex.exe" print firmware/prog.hex) || fail "velmor-hex.exe print exited with $?"
[ -n "$printed" ] && [ "$printed" = "$reference" ] || fail "the installed velmor-hex.exe printed another listing"
rooted=$(win "$build/tools/hex/velmor-hex.exe" print "$PWD/firmware/prog.hex") || fail "velmor-hex.exe print $PWD/firmware/prog.hex exited with $?"
[ "$rooted" = "$reference" ] || fail "velmor-hex.exe read a file named from the root as something else: $rooted"
if [ -n "$gui" ]; then
  # The Start-menu shortcut, and the installed window against the unit.
  find "$WINEPREFIX/drive_c" -path "*Start Menu*" -iname "Velmor firmware upgrade*.lnk" | grep -q . ||
    fail "the installer made no Start-menu shortcut"
  try_window installed "$target_unix/bin/velmor_upgrade.exe"
  [ "$window_status" -eq 0 ] || fail "the installed velmor_upgrade.exe ended with $window_status"
  same_image "$work/installed.hex" || fail "the installed window left another image in the unit's flash"
  say "the installed velmor_upgrade.exe programmed the simulated unit"
fi
timeout 300 "$wine" "$target_unix/Uninstall.exe" /S "_?=$target" </dev/null || fail "the uninstaller exited with $?"
# Only the uninstaller itself stays, as _? asks; nothing else may.
left=$(cd "$target_unix" 2>/dev/null && find . -mindepth 1 ! -name Uninstall.exe | sort || true)
[ -z "$left" ] || fail "the uninstaller left: $(tr '\n' ' ' <<<"$left")"
rm -rf "$target_unix"
[ "$status" -eq 0 ] && say "installed, ran and uninstalled $(basename "$installer") under wine"

[ -n "$gui" ] && say "screenshots: $(cd "$shots" && ls *.png | tr '\n' ' ')in $shots"
cleanup
trap - EXIT
"$wineserver" -k >/dev/null 2>&1 || true
say "built and tested in $(( $(date +%s) - start )) s"
exit $status
