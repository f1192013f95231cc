#!/usr/bin/env bash
# Regenerates the sample firmware: prog.hex from velmor-make-sample, and the
# image module text prog exported from it by velmor-hex (the revision id is
# this repository's HEAD). Usage: firmware/regenerate.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-firmware}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" -j2 velmor-make-sample velmor-hex
"$build/firmware/velmor-make-sample" "$root/firmware/prog.hex"
cd "$root"
"$build/tools/hex/velmor-hex" export firmware/prog.hex firmware/prog
