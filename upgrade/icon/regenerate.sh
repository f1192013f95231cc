#!/usr/bin/env bash
# Draws upgrade/velmor.ico again from icon/make_icon.cpp.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${VELMOR_BUILD_DIR:-$root/build}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target velmor_make_icon
"$build/upgrade/velmor_make_icon" "$root/upgrade/velmor.ico"
echo "Wrote $root/upgrade/velmor.ico"
