#!/usr/bin/env bash
# Builds the suite with a sanitizer and runs it: scripts/sanitize.sh thread|address [ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh thread|address [ctest args]}
shift
case "$kind" in
  thread) build=build-tsan ;;
  address) build=build-asan ;;
  *) echo "scripts/sanitize.sh: thread or address, not '$kind'" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DVELMOR_SANITIZE="$kind"
cmake --build "$build"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp ${LSAN_OPTIONS:-}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
