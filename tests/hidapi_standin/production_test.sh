#!/usr/bin/env bash
# The unmodified velmor-dev, reaching the converter through its system hidapi
# with the strict stand-in preloaded in its place, against velmor-unit-sim.
#   production_test.sh MODE ROW VELMOR_DEV VELMOR_UNIT_SIM STANDIN_SO HEX
# MODE: linux, windows or macos (the stand-in's platform rules).
# ROW:
#   pass    a clean pass: status 0 and the flash equal to the file; then
#           devices --verbose shows the converter's report descriptor
#   unplug  the converter unplugged in the middle of the writes: status 1, and
#           the trace gives hidapi's reason for the failed read
#   stall   the reader held up 400 ms during the read-back: status 0, flash equal
#   held    another program's claim stays in the converter: the program says
#           it is held, then, as the claim keeps failing, to unplug the
#           converter and plug it in again; done, the pass succeeds: status 0,
#           flash equal
#   denied  this user may not open the converter: the program says so and
#           waits; SIGTERM then ends it with status 143
#   window  VELMOR_DEV is the upgrade window (offscreen), which programs its
#           built-in image into a model 7051: the pass ends verified (its
#           closing trace line) and the converter given back; the window
#           then waits for its message box to be closed, so SIGTERM ends it
# Every row: no hidapi contract violation.
set -uo pipefail
mode=$1 row=$2 dev=$3 sim=$4 standin=$5 hex=$6
work=$(mktemp -d)
chmod 0755 "$work"
sim_pid= dev_pid=
cleanup() {
  exec 3>&-
  [ -n "$dev_pid" ] && kill -TERM "$dev_pid" 2>/dev/null && wait "$dev_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL [$mode $row]: $*"
  failed=1
}
show_logs() {
  for f in dev.out dev.err devices.out sim.log report devices.report; do
    [ -f "$work/$f" ] && { echo "---- $f"; tail -n 40 "$work/$f"; }
  done
}

# Waits, within a bound (60 s), until the command succeeds.
wait_until() {
  for ((i = 0; i < 1200; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

sim_args=()
case $row in
  unplug) sim_args=(--unplug-at write:2) ;;
  held) sim_args=(--held-by 1,2,3,4) ;;
  window) sim_args=(--hardware-id 51) ;;
esac
# The simulator's commands (unplug, plug) come through a pipe kept open here.
mkfifo "$work/sim.in"
exec 3<>"$work/sim.in"
"$sim" --socket "$work/unit.sock" --flash-out "$work/flash.hex" "${sim_args[@]}" <"$work/sim.in" >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_until test -S "$work/unit.sock" || { fail "the simulator did not start"; exit 1; }

# A sanitized build needs its runtime ahead of the stand-in.
preload=$standin
runtime=$(ldd "$dev" | awk '/lib(a|t)san\.so/ { print $3; exit }')
[ -n "$runtime" ] && preload="$runtime:$standin"

export VELMOR_STANDIN_SOCKET=$work/unit.sock VELMOR_STANDIN_MODE=$mode VELMOR_STANDIN_REPORT=$work/report
[ "$row" = stall ] && export VELMOR_STANDIN_STALL_MS=400
run=(env -u VELMOR_SIMULATOR LD_PRELOAD="$preload" "$dev" program "$hex")
[ "$row" = window ] && run=(env -u VELMOR_SIMULATOR QT_QPA_PLATFORM=offscreen LD_PRELOAD="$preload" "$dev")
if [ "$row" = denied ]; then
  # The converter is this user's own socket (0600): as root, the program runs
  # as nobody; otherwise the socket loses its permission bits.
  if [ "$(id -u)" = 0 ]; then
    chmod 0777 "$work"
    run=(setpriv --reuid=65534 --regid=65534 --clear-groups "${run[@]}")
  else
    chmod 0000 "$work/unit.sock"
  fi
fi

(cd "$work" && exec "${run[@]}" >"$work/dev.out" 2>"$work/dev.err" </dev/null) &
dev_pid=$!
if [ "$row" = denied ]; then
  wait_until grep -q "may not open it (permission denied)" "$work/dev.out" "$work/dev.err" ||
    fail "no permission notice"
  kill -TERM "$dev_pid"
fi
if [ "$row" = held ]; then
  wait_until grep -q "plug it in again" "$work/dev.out" "$work/dev.err" || fail "no advice for a claim that stays held"
  printf 'unplug\nplug\n' >&3
fi
if [ "$row" = window ]; then
  window_done() { grep -q "Total programming time" "$work/dev.out" && grep -q "released the cookie" "$work/dev.out"; }
  for ((i = 0; i < 1200; i++)); do
    window_done && break
    sleep 0.05
  done
  window_done || fail "the window's pass did not end verified"
  kill -TERM "$dev_pid"
fi
# A pass on the simulator takes a few seconds; a hung one is stopped.
for ((i = 0; i < 1800; i++)); do
  kill -0 "$dev_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$dev_pid" 2>/dev/null && { kill -KILL "$dev_pid"; fail "velmor-dev did not end within 90 s"; }
wait "$dev_pid"
status=$?
dev_pid=

# After a clean pass, the listing shows the library and the converter's descriptor.
if [ "$row" = pass ]; then
  (cd "$work" && VELMOR_STANDIN_REPORT=$work/devices.report exec env -u VELMOR_SIMULATOR LD_PRELOAD="$preload" \
    "$dev" devices --verbose >"$work/devices.out" 2>&1 </dev/null)
  for line in "USB access: hidapi" "report descriptor: 27 bytes"; do
    grep -q "$line" "$work/devices.out" || fail "devices --verbose lacks '$line': $(cat "$work/devices.out")"
  done
  grep -q "warning" "$work/devices.out" && fail "devices warns: $(cat "$work/devices.out")"
fi

kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=

# The application rows (0x600 up) of a HEX file.
app_rows() {
  awk '/^:10/ { $0 = toupper($0); if (substr($0, 8, 2) == "00" && substr($0, 4, 4) >= "0600") print }' "$1" | sort
}
expect_status() { [ "$status" = "$1" ] || fail "status $status, expected $1"; }
expect_flash() {
  cmp -s <(app_rows "$hex") <(app_rows "$work/flash.hex") || fail "the flash differs from the file"
}
case $row in
  pass) expect_status 0; expect_flash ;;
  unplug)
    expect_status 1
    grep -rq "reading the converter failed: hid_read_timeout: device disconnected" "$work/velmor-logs" ||
      fail "the trace does not say why reading failed"
    ;;
  stall)
    expect_status 0
    expect_flash
    grep -q "hidapi stand-in: the reader stalled" "$work/dev.err" || fail "the reader never stalled"
    ;;
  held)
    expect_status 0
    expect_flash
    grep -q "held by another program" "$work/dev.out" "$work/dev.err" || fail "the wait was not explained"
    ;;
  denied | window) expect_status 143 ;;
esac
reports=("$work/report")
[ "$row" = pass ] && reports+=("$work/devices.report")
for report in "${reports[@]}"; do
  if [ ! -f "$report" ]; then
    fail "the stand-in was not loaded"
  elif [ "$(head -n 1 "$report")" != "violations 0" ]; then
    fail "hidapi contract violations: $(cat "$report")"
  fi
done
[ $failed = 0 ] || show_logs
exit $failed
