#!/usr/bin/env bash
# Programs the simulated unit RUNS times with velmor-dev, each run under one
# fault drawn by SEED, half of them with the fast pass on a unit that holds
# an older build, and sorts every run into one of:
#   success        exit 0 and the unit's flash holds the file
#   FALSE SUCCESS  exit 0 but the flash differs from the file
#   failure        exit 1 with a reason in its result line on standard output
#   HALF IMAGE     whatever the exit, the flash holds neither the file, nor
#                  the image it held before, nor an erased entry jump at
#                  0x600: the bootloader would start a half-written application
#   HANG           the run outlived its time limit
#   CRASH          any other end (a signal, a usage error)
# Exits 1 on any false success, half image, hang or crash.
#
#   scripts/fault-campaign.sh [RUNS] [SEED]
# The programs come from $VELMOR_BUILD_DIR (default build); a run's files
# stay in $VELMOR_CAMPAIGN_DIR (default: a temporary folder removed at the end).
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
seed=${2:-1}
build=${VELMOR_BUILD_DIR:-build}
sim=$build/sim/velmor-unit-sim
dev=$build/tools/dev/velmor-dev
for p in "$sim" "$dev"; do
  [ -x "$p" ] || { echo "fault-campaign: $p is missing; build it first" >&2; exit 2; }
done
run_limit=${VELMOR_CAMPAIGN_RUN_LIMIT:-60}

sim_pid=
keep=${VELMOR_CAMPAIGN_DIR:-}
work=${keep:-$(mktemp -d)}
mkdir -p "$work"
# No simulator outlives the campaign, however it ends.
cleanup() {
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
  [ -z "$keep" ] && rm -rf "$work"
}
trap cleanup EXIT

. scripts/campaign-images.sh

make_hex "$work/app.hex" 3072 11
make_hex "$work/old.hex" 1024 97
# The build before app.hex: the same first 2 KB, one chunk shorter.
make_hex "$work/prev.hex" 2048 11
app_rows "$work/app.hex" >"$work/app.rows"

# One fault, drawn with bash's generator seeded by SEED.
RANDOM=$seed
pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }
draw_fault() {
  local phases=(entry info erase write read run)
  case $((RANDOM % 16)) in
    0) echo "" ;;
    1) echo "--corrupt-rate 0.0002 --seed $RANDOM" ;;
    2) echo "--drop-rate 0.0002 --corrupt-rate 0.0002 --seed $RANDOM" ;;
    3) echo "--drop-rate $(pick 0.0005 0.001 0.003) --seed $RANDOM" ;;
    4) echo "--unplug-at $(pick "${phases[@]}")" ;;
    5) echo "--unplug-at write:$((RANDOM % 4 + 1))" ;;
    6) echo "--unplug-after-bytes $((RANDOM % 9000))" ;;
    7) echo "$(pick --refuse-write --refuse-erase) $((RANDOM % 12 + 1))" ;;
    8) echo "--stuck-bytes $((RANDOM % 3 + 1)) --seed $RANDOM" ;;
    9) echo "--skip-erase --flash-in $work/old.hex" ;;
    10) echo "--short-read $((RANDOM % 32 + 1))" ;;
    11) echo "--reset-at $(pick erase write write:2 write:3 read read:2 read:3)" ;;
    12) echo "--wrong-opcode-reply" ;;
    13) echo "--write-time $(pick 0.02 0.08) --erase-time $(pick 0.005 0.03)" ;;
    14) echo "--held-by 1,2,3,4 --held-for $((RANDOM % 3 + 1))" ;;
    15) echo "--bootloader-version $(pick 2.2 3.1 3.0 1.0 2.3) $(pick "" --running)" ;;
  esac
}

# The pass mode: half the runs fast, on a unit that already holds the build
# before the file (unless the fault lays its own flash).
draw_mode() {
  if ((RANDOM % 2)); then echo --fast; fi
}

successes=0 failures=0 hangs=0 crashes=0 false_successes=0 half_images=0
for ((run = 1; run <= runs; run++)); do
  fault=$(draw_fault)
  mode=$(draw_mode)
  flash_in=()
  [ -n "$mode" ] && [[ $fault != *--flash-in* ]] && flash_in=(--flash-in "$work/prev.hex")
  # What the unit holds before the run, as rows.
  before=/dev/null
  [ ${#flash_in[@]} -gt 0 ] && before=$work/prev.hex
  [[ $fault == *--flash-in* ]] && before=$work/old.hex
  dir=$work/run-$run
  mkdir -p "$dir"
  sock=$dir/unit.sock
  # shellcheck disable=SC2086  # the fault is a list of options
  "$sim" --socket "$sock" --flash-out "$dir/flash.hex" "${flash_in[@]}" $fault </dev/null >"$dir/sim.log" 2>&1 &
  sim_pid=$!
  fault="$mode${mode:+${fault:+ }}$fault"  # the run's line shows the mode with the fault
  for ((i = 0; i < 100; i++)); do
    [ -S "$sock" ] && break
    sleep 0.05
  done
  started=$(date +%s.%N)
  # shellcheck disable=SC2086  # the mode is one option or none
  VELMOR_SIMULATOR=$sock timeout -k 5 "$run_limit" "$dev" program $mode "$work/app.hex" >"$dir/dev.out" 2>"$dir/dev.err" </dev/null
  status=$?
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  kill -TERM "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
  case $status in
    0)
      if [ -f "$dir/flash.hex" ] && cmp -s "$work/app.rows" <(app_rows "$dir/flash.hex"); then
        verdict=success; successes=$((successes + 1))
      else
        verdict="FALSE SUCCESS"; false_successes=$((false_successes + 1))
      fi ;;
    1) verdict=failure; failures=$((failures + 1)) ;;
    124 | 137) verdict=HANG; hangs=$((hangs + 1)) ;;
    *) verdict="CRASH ($status)"; crashes=$((crashes + 1)) ;;
  esac
  # Whatever the end, the unit holds the file, its old image, or an erased entry.
  if [ -f "$dir/flash.hex" ] && ! cmp -s "$work/app.rows" <(app_rows "$dir/flash.hex") &&
    ! cmp -s <(app_rows "$before") <(app_rows "$dir/flash.hex") && ! entry_erased "$dir/flash.hex"; then
    verdict="HALF IMAGE"; half_images=$((half_images + 1))
  fi
  # The result line ("velmor-dev: done in ..." or "velmor-dev: failed: REASON (... s)") is the
  # last of its kind on standard output; standard error only says where the trace is.
  reason=$(grep -a '^velmor-dev: ' "$dir/dev.out" | tail -n 1 | sed 's/^velmor-dev: //')
  printf 'run %3d  %-14s %5ss  %-60s %s\n' "$run" "$verdict" "$took" "${fault:-(no fault)}" "$reason"
done

echo "fault campaign: $runs runs, seed $seed: $successes verified successes, $failures clean failures," \
  "$hangs hangs, $crashes crashes, $false_successes false successes, $half_images half images"
[ $((hangs + crashes + false_successes + half_images)) -eq 0 ]
