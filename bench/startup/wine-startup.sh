#!/usr/bin/env bash
# The window's start-up under wine against a minimal Qt Widgets window built
# the same way (the same Qt for Windows, the same MinGW, both GUI programs),
# in one run: from starting the process to the first paint of its window,
# which each marks in its trace; the median of RUNS alternating runs of each.
#
#   bench/startup/wine-startup.sh [BUILD_DIR] [RUNS]   (default: build-windows 7)
#
# Needs the Windows build of scripts/cross-windows.sh (with Qt), wine and
# Xvfb. The upgrade window runs as the demo build (velmor_upgrade_demo.exe,
# the installed program's window and main() plus the first-paint mark), with
# no unit: it waits for one, as a user sees it first.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:-build-windows}")
runs=${2:-7}
wine=/usr/lib/wine/wine64
run=("$build/wine-run")
upgrade="$build/upgrade/velmor_upgrade_demo.exe"
minimal="$build/bench/startup/bench_startup_minimal_qt.exe"
for f in "${run[0]}" "$upgrade" "$minimal" "$wine"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "wine-startup: $f is missing (run scripts/cross-windows.sh first)" >&2; exit 1; }
done
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d /tmp/velmor-wine-startup.XXXXXX)
xvfb_pid=""
wineserver="$(dirname "$wine")/wineserver"
# wine's desktop process lives as long as its server, on the display it
# started with: the server goes with the display.
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 8 -screen 0 800x600x24 -nolisten tcp 8>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
# The wine server and its services run before the first measured start, on
# this display (a server left from another run is ended first).
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -p >/dev/null 2>&1 || true
timeout 300 "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
log_dir=$(echo "$WINEPREFIX"/drive_c/users/*/AppData/Local)/Velmor

# once MARK_FILE MARK PROGRAM...: milliseconds from the start to MARK in MARK_FILE.
once() {
  local file=$1 mark=$2; shift 2
  rm -f "$file"
  local t0 t1
  t0=$(date +%s%N)
  timeout 120 "$@" </dev/null >/dev/null 2>"$work/stderr" &
  local pid=$!
  until grep -q "$mark" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "wine-startup: $* ended without '$mark'" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(date +%s%N)
  # timeout passes the signal on to the program under wine.
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $(( (t1 - t0) / 1000000 ))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

up=() mi=()
for _ in $(seq 1 "$runs"); do
  up+=("$(VELMOR_REPORT_SHOWN=1 VELMOR_SIMULATOR=tcp:127.0.0.1:9 once "$log_dir/debug_err.txt" "window shown" \
    "${run[@]}" "$upgrade")")
  mi+=("$(once "$work/stderr" "window shown" "${run[@]}" "$minimal" --quit-when-shown)")
done
u=$(printf '%s\n' "${up[@]}" | median)
m=$(printf '%s\n' "${mi[@]}" | median)
echo "wine-startup: velmor_upgrade (demo build) to first paint: median ${u} ms of ${up[*]}"
echo "wine-startup: minimal Qt window to first paint:          median ${m} ms of ${mi[*]}"
awk -v u="$u" -v m="$m" 'BEGIN { printf "wine-startup: ratio %.2f (upgrade window / minimal window), %d runs each\n", u / m, '"$runs"' }'
