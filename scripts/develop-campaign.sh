#!/usr/bin/env bash
# Development mode under faults: velmor-dev develop --keep-going runs on a
# simulated unit RUNS times, each run under one fault drawn by SEED. In each
# run the developer saves two builds one after the other (each renamed over
# the file, each changing a byte or two of the one before), and between the
# two the application may change a flash byte behind the host's back. The
# second pass is the one that knows the unit's flash from the first: its
# CRC compare must find whatever the unit does not hold. Every run is sorted
# by its last result line and the unit's flash when the simulator ends:
#   success        the last pass says verified (or nothing written) and the
#                  flash holds the last build
#   FALSE SUCCESS  it says so, but the flash differs from the last build
#   failure        the last pass failed with its reason
#   HALF IMAGE     the flash holds neither build, nor the image before them,
#                  nor an erased entry jump at 0x600
#   HANG           a pass gave no result line within its time limit
# Exits 1 on any false success, half image or hang.
#
#   scripts/develop-campaign.sh [RUNS] [SEED]
# The programs come from $VELMOR_BUILD_DIR (default build); a run's files
# stay in $VELMOR_CAMPAIGN_DIR (default: a temporary folder removed at the end).
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
seed=${2:-1}
build=${VELMOR_BUILD_DIR:-build}
sim=$PWD/$build/sim/velmor-unit-sim
dev=$PWD/$build/tools/dev/velmor-dev
[[ $build == /* ]] && sim=$build/sim/velmor-unit-sim dev=$build/tools/dev/velmor-dev
for p in "$sim" "$dev"; do
  [ -x "$p" ] || { echo "develop-campaign: $p is missing; build it first" >&2; exit 2; }
done
pass_limit=${VELMOR_CAMPAIGN_RUN_LIMIT:-60}

sim_pid= dev_pid=
keep=${VELMOR_CAMPAIGN_DIR:-}
work=${keep:-$(mktemp -d)}
mkdir -p "$work"
cleanup() {
  [ -n "$dev_pid" ] && kill -TERM "$dev_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
  [ -z "$keep" ] && rm -rf "$work"
}
trap cleanup EXIT

. scripts/campaign-images.sh

# Eight chunks: the first build changes a byte in the third, the second one
# a byte in the sixth, so that most of the image is shared between them.
size=8192
make_hex "$work/before.hex" $size 23
make_hex "$work/v1.hex" $size 23 "$((0x600 + 2 * 1024 + 100))"
make_hex "$work/v2.hex" $size 23 "$((0x600 + 2 * 1024 + 100)) $((0x600 + 5 * 1024 + 7))"

RANDOM=$seed
pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }
draw_fault() {
  case $((RANDOM % 9)) in
    0) echo "" ;;
    1) echo "--crc-reply $(pick high-first silent refused)" ;;
    2) echo "--reset-at read:$((RANDOM % 4 + 1))" ;;
    3) echo "--reset-at crc:$((RANDOM % 3 + 1))" ;;
    4) echo "--drop-rate $(pick 0.0005 0.001) --seed $RANDOM" ;;
    5) echo "--corrupt-rate 0.0003 --seed $RANDOM" ;;
    6) echo "--unplug-at $(pick crc read write) --replug-after 1" ;;
    7) echo "--stuck-bytes 1 --seed $RANDOM" ;;
    8) echo "--crc-reply high-first --reset-at read:$((RANDOM % 3 + 1))" ;;
  esac
}

# The result lines of development mode so far.
results() { grep -ac '^velmor-dev: \(programmed\|.* not programmed\|.*: nothing written\)' "$1/dev.out"; }
# Waits until there are N result lines; false after the pass limit.
wait_results() {  # dir n
  local until=$((SECONDS + pass_limit))
  while [ "$(results "$1")" -lt "$2" ]; do
    [ $SECONDS -ge $until ] && return 1
    kill -0 "$dev_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
# Waits until the unit's application prints (the console is showing it).
wait_application() {  # dir
  local until=$((SECONDS + pass_limit))
  until grep -aq 'Int:' "$1/dev.out"; do
    [ $SECONDS -ge $until ] && return 1
    kill -0 "$dev_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
save() {  # build file
  cp "$1" "$2.new" && mv "$2.new" "$2"
}

successes=0 failures=0 hangs=0 false_successes=0 half_images=0
for ((run = 1; run <= runs; run++)); do
  fault=$(draw_fault)
  poke=
  if ((RANDOM % 2)); then
    poke="poke-flash $((0x600 + RANDOM % size)) $((RANDOM % 256))"
  fi
  dir=$work/run-$run
  mkdir -p "$dir"
  sock=$dir/unit.sock
  mkfifo "$dir/sim.in"
  # shellcheck disable=SC2086  # the fault is a list of options
  "$sim" --socket "$sock" --flash-in "$work/before.hex" --flash-out "$dir/flash.hex" --debug-period 0.2 $fault \
    <"$dir/sim.in" >"$dir/sim.log" 2>&1 &
  sim_pid=$!
  exec 3>"$dir/sim.in"
  for ((i = 0; i < 100; i++)); do
    [ -S "$sock" ] && break
    sleep 0.05
  done
  cp "$work/before.hex" "$dir/app.hex"
  (cd "$dir" && VELMOR_SIMULATOR=$sock exec "$dev" develop --keep-going app.hex) >"$dir/dev.out" 2>&1 </dev/null &
  dev_pid=$!
  verdict=
  if ! wait_application "$dir"; then
    verdict=HANG
  else
    save "$work/v1.hex" "$dir/app.hex"
    if ! wait_results "$dir" 1; then
      verdict=HANG
    else
      [ -n "$poke" ] && echo "$poke" >&3
      # The application's lines come back before the next build is saved.
      sleep 0.5
      save "$work/v2.hex" "$dir/app.hex"
      wait_results "$dir" 2 || verdict=HANG
    fi
  fi
  kill -TERM "$dev_pid" 2>/dev/null
  wait "$dev_pid" 2>/dev/null
  dev_pid=
  exec 3>&-
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
  last=$(grep -a '^velmor-dev: \(programmed\|.* not programmed\|.*: nothing written\)' "$dir/dev.out" | tail -n 1)
  rows=$(app_rows "$dir/flash.hex" 2>/dev/null)
  if [ -z "$verdict" ]; then
    if [[ $last == *" not programmed"* ]]; then
      verdict=failure; failures=$((failures + 1))
    elif cmp -s <(app_rows "$work/v2.hex") <(echo "$rows"); then
      verdict=success; successes=$((successes + 1))
    else
      verdict="FALSE SUCCESS"; false_successes=$((false_successes + 1))
    fi
  else
    hangs=$((hangs + 1))
  fi
  if [ "$verdict" != success ] && [ -f "$dir/flash.hex" ]; then
    # An image the application changed a byte of is still whole as far as
    # the bootloader is concerned: the row of the poked byte is left out.
    skip=NONE
    [ -n "$poke" ] && printf -v skip ':10%04X' $(($(cut -d' ' -f2 <<<"$poke") & ~15))
    whole=
    for f in v2 v1 before; do
      cmp -s <(app_rows "$work/$f.hex" | grep -v "^$skip") <(grep -v "^$skip" <<<"$rows") && whole=$f
    done
    if [ -z "$whole" ] && ! entry_erased "$dir/flash.hex"; then
      verdict="HALF IMAGE"; half_images=$((half_images + 1))
    fi
  fi
  printf 'run %3d  %-14s %-50s %-26s %s\n' "$run" "$verdict" "${fault:-(no fault)}" "${poke:-(no poke)}" \
    "${last#velmor-dev: }"
done

echo "develop campaign: $runs runs, seed $seed: $successes verified successes, $failures clean failures," \
  "$hangs hangs, $false_successes false successes, $half_images half images"
[ $((hangs + false_successes + half_images)) -eq 0 ]
