#!/usr/bin/env bash
# Runs the whole test suite once more beside two busy loops, as on a loaded
# two-core machine, without building again: a test that leans on the
# machine's speed fails here. The loops are started and ended by their
# process ids, on every way out. The build folder is VELMOR_BUILD_DIR (build
# by default); extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELMOR_BUILD_DIR:-build}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "test-under-load: no tests in $build; build first (scripts/test.sh)" >&2
  exit 2
fi

loads=()
suite=
stop_loads() {
  local pid
  for pid in "${loads[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  loads=()
}
# A signal ends the suite too; the loops go on the way out.
stop_suite() {
  [ -n "$suite" ] && kill "$suite" 2>/dev/null
  exit "$1"
}
trap stop_loads EXIT
trap 'stop_suite 130' INT
trap 'stop_suite 143' TERM

for _ in 1 2; do
  ( while :; do :; done ) &
  loads+=("$!")
done
echo "test-under-load: busy loops ${loads[*]} beside the suite"

cd "$build"
started=$SECONDS
status=0
# In the background and waited for, so that a signal is taken at once.
ctest --output-on-failure -j "$(nproc)" "$@" &
suite=$!
wait "$suite" || status=$?
suite=
echo "test-under-load: the suite took $((SECONDS - started)) s under load (status $status)"
exit "$status"
