#!/usr/bin/env bash
# velmor-dev against velmor-unit-sim, as a developer runs it: the exit status
# and the last line on standard error of a usage error, a refused unit, a
# converter held by another program, and SIGTERM in the middle of a pass,
# after which the converter must be free for the next run at once; the same
# for SIGTERM and SIGHUP to develop in the middle of a pass and to console
# after its key "!" has claimed the converter.
#   dev_cli_test.sh VELMOR_DEV VELMOR_UNIT_SIM SMALL_HEX
set -uo pipefail
dev=$1 sim=$2 hex=$3
work=$(mktemp -d)
sim_pid=
# The simulator's standard input: a FIFO held open here, so that commands can be sent to it.
mkfifo "$work/sim.in"
exec {sim_in}<>"$work/sim.in"
cleanup() {
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() {  # what expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected [$2], got [$3]"
    failed=1
  fi
}
start_sim() {
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -f "$work/unit.sock"
  "$sim" --socket "$work/unit.sock" "$@" <&"$sim_in" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  for ((i = 0; i < 100; i++)); do
    [ -S "$work/unit.sock" ] && return
    sleep 0.05
  done
  echo "FAIL: the simulator did not start"
  exit 1
}
# The stages and the result go to standard output, the trace to a log file.
dev() { VELMOR_SIMULATOR=$work/unit.sock timeout 60 "$dev" "$@" >"$work/out" 2>"$work/err" </dev/null; }

dev program
check "usage error: status" 2 $?
grep -q "FILE is required" "$work/err" || { echo "FAIL: no CLI11 message: $(cat "$work/err")"; failed=1; }

# Wrong input ends at once with its reason, before any unit is looked for:
# VELMOR_SIMULATOR names no simulator, so a command that waited for one would
# run into the time limit (status 124). Each row: status, the line standard
# error must hold, the arguments.
printf ':00000001FF\n' >"$work/empty.hex"
printf ':020600001234B2\nX020700001234B1\n' >"$work/nomark.hex"
head -n 3 "$hex" >"$work/half.hex"  # a build caught half-way through writing it
mkdir "$work/folder.hex"
truncate -s 65M "$work/large.hex"
wrong_input() {  # status line arguments...
  local status=$1 line=$2
  shift 2
  VELMOR_SIMULATOR=$work/none.sock timeout 10 "$dev" "$@" >"$work/out" 2>"$work/err" </dev/null
  local got=$?
  check "$* : status" "$status" "$got"
  grep -qxF -- "$line" "$work/err" || { echo "FAIL: $*: no line [$line] in: $(cat "$work/err")"; failed=1; }
}
commands="program, eeprom, devices, develop, console"
wrong_input 2 "velmor-dev: unknown command: frobnicate (the commands are $commands)" frobnicate
wrong_input 2 "velmor-dev: unknown option: --frob" --frob
wrong_input 2 "velmor-dev: unknown option: --frob" --frob program "$hex"
wrong_input 2 "velmor-dev: unknown option: --frob for program" program --frob "$hex"
wrong_input 2 "velmor-dev: unknown option: --frob for eeprom" eeprom --frob
wrong_input 2 "velmor-dev: unexpected argument: second.hex for program" program "$hex" second.hex
wrong_input 1 "velmor-dev: No such file or directory" program "$work/missing.hex"
wrong_input 1 "velmor-dev: it is a folder, not a file" program "$work/folder.hex"
wrong_input 1 "velmor-dev: it holds no data for the application area (0x0600-0xffff): nothing to program" \
  program "$work/empty.hex"
wrong_input 1 "velmor-dev: it holds no data for the application area (0x0600-0xffff): nothing to program" \
  program --all "$work/empty.hex"
wrong_input 1 "velmor-dev: The line does not start with the record mark ':' (X020700001234B1) in line 2" \
  program "$work/nomark.hex"
wrong_input 1 "velmor-dev: No end-of-file record (:00000001FF) at the end: the file ends after line 3, cut short or still being written" \
  program "$work/half.hex"
for f in missing folder empty nomark half; do
  wrong_input 1 "velmor-dev: Error: Could not read $work/$f.hex!" program "$work/$f.hex"
done
grep -q "^velmor-dev: it holds 68157440 bytes, more than" <(VELMOR_SIMULATOR=$work/none.sock "$dev" program "$work/large.hex" 2>&1) ||
  { echo "FAIL: a 65 MB file is not refused for its size"; failed=1; }
# devices takes -v like the other commands, and names a simulator socket that is not there.
VELMOR_SIMULATOR=$work/none.sock timeout 10 "$dev" devices -v >"$work/out" 2>"$work/err"
check "devices -v: status" 0 $?
grep -q "VELMOR_SIMULATOR: there is nothing at $work/none.sock" "$work/out" ||
  { echo "FAIL: devices does not name the missing socket: $(cat "$work/out")"; failed=1; }
# Usage lines name the program, not the path it was started by.
check "usage line" "Usage: velmor-dev program [OPTIONS] FILE" "$("$dev" program --help | grep '^Usage:')"
# A simulated unit whose socket cannot be made says so, and nothing else.
"$sim" --socket "$work/no/such/dir/unit.sock" >"$work/sim.out" 2>&1 </dev/null
check "simulator bind error: status" 2 $?
check "simulator bind error: all it says" "velmor-unit-sim: bind $work/no/such/dir/unit.sock: No such file or directory" \
  "$(cat "$work/sim.out")"

start_sim --hardware-id 44
dev program "$hex"
check "wrong hardware: status" 1 $?
check "wrong hardware: the result line" "velmor-dev: failed: wrong hardware: the image is for model 7051, the unit is model 7044" \
  "$(tail -n 1 "$work/out" | sed 's/ ([0-9.]* s)$//')"
# Scripts and the record get the reason's name beside its text.
dev program --json --record "$work/record.csv" "$hex"
check "wrong hardware: JSON reason" '"reason_code":"wrong-hardware"' \
  "$(tail -n 1 "$work/out" | grep -o '"reason_code":"[a-z-]*"')"
# The reason's text holds a comma: counted from the end, before the compare column.
check "wrong hardware: record reason" "wrong-hardware" "$(tail -n 1 "$work/record.csv" | awk -F, '{print $(NF-1)}')"

start_sim --held-by 1,2,3,4 --held-for 1.5
dev program "$hex"
check "held converter: status" 0 $?
check "held converter: said once" 1 "$(cat "$work/out" "$work/err" | grep -c 'held by another program')"

show() {
  for f in out err sim.log; do echo "--- $f"; cat "$work/$f"; done
}
# Waits until the simulator's log has a line with TEXT; fails loudly when the
# process PID, if given, ends first or the line never comes.
wait_log() {  # what TEXT [PID]
  for ((i = 0; i < 600; i++)); do
    grep -q -- "$2" "$work/sim.log" && return
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      echo "FAIL: $1: the process ended before the simulator logged '$2'"
      show
      exit 1
    fi
    sleep 0.05
  done
  echo "FAIL: $1: the simulator never logged '$2'"
  show
  exit 1
}

# The unit holds the first write unanswered, so the signal lands in the middle of the pass.
start_sim --pause-at write
rm -f "$work/out" "$work/err"
VELMOR_SIMULATOR=$work/unit.sock "$dev" program "$hex" >"$work/out" 2>"$work/err" </dev/null &
dev_pid=$!
wait_log "SIGTERM" "fault: paused at write" "$dev_pid"
kill -0 "$dev_pid" 2>/dev/null || { echo "FAIL: SIGTERM: velmor-dev ended before the signal"; show; exit 1; }
kill -TERM "$dev_pid"
wait "$dev_pid"
check "SIGTERM: status" 143 $?
check "SIGTERM: last line" "velmor-dev: stopped by SIGTERM" "$(tail -n 1 "$work/err")"
wait_log "SIGTERM: converter given back" "converter released by"
check "SIGTERM: converter given back once" 1 "$(grep -ac 'converter released by' "$work/sim.log")"
echo continue >&"$sim_in"
wait_log "SIGTERM: the unit goes on" "fault: going on from write"
# The next run claims at once: no foreign cookie to wait for.
dev program "$hex"
check "after SIGTERM: status" 0 $?
check "after SIGTERM: no wait" 0 "$(cat "$work/out" "$work/err" | grep -c 'held by another program')"

# Waits until FILE holds TEXT (the program got that far), at most 20 s.
wait_for_text() {  # file text
  for ((i = 0; i < 400; i++)); do
    grep -aq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: never saw [$2] in $1"
  failed=1
  return 1
}
# The console commands read their keys from a pipe held open here.
start_with_keys() {  # velmor-dev arguments...
  rm -f "$work/keys"
  mkfifo "$work/keys"
  exec 3<>"$work/keys"
  VELMOR_SIMULATOR=$work/unit.sock "$dev" "$@" <"$work/keys" >"$work/out" 2>"$work/err" &
  dev_pid=$!
}
claimed() { grep -ac 'converter claimed by' "$work/sim.log"; }
released() { grep -ac 'converter released by' "$work/sim.log"; }
# Every claim given back, and the next run claims at once.
after_stop() {  # what
  check "$1: each claim given back" "$(claimed)" "$(released)"
  dev program "$hex"
  check "$1, the next run: status" 0 $?
  check "$1, the next run: no wait" 0 "$(cat "$work/out" "$work/err" | grep -c 'held by another program')"
}
start_sim --running --write-time 0.05

# develop as a developer watches it: the stages and one result line among the
# unit's lines, the protocol trace in its file only, the pass marked in the
# main log; every shown line stamped; no colour, since the output is no terminal.
cd "$work"
start_with_keys develop --timestamps "$hex"
if wait_for_text "$work/out" "ADC:"; then
  printf '\033' >&3
  wait_for_text "$work/out" ", verified"
fi
printf q >&3
wait "$dev_pid"
check "develop: status after q" 1 $?
exec 3>&-
stamp='[0-9]\{6\}-[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]\{3\} '
check "develop: the result line" 1 \
  "$(grep -c "^${stamp}velmor-dev: programmed $hex in [0-9.]* s, verified (unchanged chunks read back)\$" "$work/out")"
check "develop: stage lines" 1 "$(grep -c "^${stamp}writing" "$work/out")"
check "develop: unstamped lines" 0 "$(grep -vc "^${stamp}" "$work/out")"
check "develop: protocol trace on screen" 0 "$(grep -c cmd_write_flash "$work/out")"
check "develop: colour" 0 "$(grep -c $'\033' "$work/out")"
check "develop: protocol trace in its file" 1 "$(cat velmor-logs/*-develop-"$dev_pid".txt | grep -m1 -c cmd_write_flash)"
check "develop: the pass in the main log" 1 "$(grep -c "=== reprogrammed $hex: verified, [0-9.]* s\$" velmor-logs/*-7051-log.txt)"
cd - >/dev/null

for sig in TERM HUP; do
  status=$((128 + $(kill -l "$sig")))
  # develop: Esc asks for a pass; the signal comes while it writes.
  # A whole pass, so that it writes whatever the unit already holds.
  start_with_keys develop --verbose --full "$hex"
  wait_for_text "$work/out" "released the cookie"
  printf '\033' >&3
  wait_for_text "$work/out" "cmd_write_flash"
  kill -"$sig" "$dev_pid"
  wait "$dev_pid"
  check "develop SIG$sig: status" "$status" $?
  check "develop SIG$sig: last line" "velmor-dev: stopped by SIG$sig" "$(tail -n 1 "$work/err")"
  exec 3>&-
  after_stop "develop SIG$sig"
  # console: "!" claims the converter; the signal comes while it is held.
  start_with_keys console --verbose
  wait_for_text "$work/out" "released the cookie"
  before=$(claimed)
  printf '!' >&3
  for ((i = 0; i < 400 && $(claimed) == before; i++)); do sleep 0.05; done
  check "console SIG$sig: claimed by !" $((before + 1)) "$(claimed)"
  kill -"$sig" "$dev_pid"
  wait "$dev_pid"
  check "console SIG$sig: status" "$status" $?
  exec 3>&-
  after_stop "console SIG$sig"
done

exit $failed
