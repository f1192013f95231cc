#!/usr/bin/env bash
# Shows the upgrade program at work without hardware: installs what the build
# needs, builds, starts a simulated Velmor 7051 unit (powered down, plugged
# in) and the upgrade program talking to it.
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) you watch the upgrade program
# and press OK. Without one the demo build of the same window
# (velmor_upgrade_demo, never installed) runs on a virtual display, saves
# pictures of the waiting, upgrading and final states under build/demo/,
# confirms the final message itself and ends on its own.
#
# Ends with the upgrade program's exit status. VELMOR_BUILD_DIR picks another
# build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${VELMOR_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=ON
cmake --build "$build" --target velmor_upgrade velmor_upgrade_demo velmor-unit-sim

demo=$build/demo
mkdir -p "$demo"
rm -f "$demo"/*.png
work=$(mktemp -d /tmp/velmor-demo.XXXXXX)
sock=$work/unit.sock

"$build/sim/velmor-unit-sim" --socket "$sock" --hardware-id 51 >"$demo/unit-sim.log" 2>&1 &
sim_pid=$!
stop_sim() {
  if kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_sim EXIT

for _ in $(seq 100); do
  [ -S "$sock" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$sock" ]; then
  echo "The simulated unit did not start; see $demo/unit-sim.log" >&2
  exit 1
fi

# The program looks for batch_mode.txt in its working directory: the demo
# folder has none, so this is one normal upgrade.
cd "$demo"
status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "The upgrade window opens; the simulated unit is already plugged in."
  echo "Watch the upgrade and press OK on the final message."
  VELMOR_SIMULATOR="$sock" "$build/upgrade/velmor_upgrade" >"$demo/velmor_upgrade.log" 2>&1 || status=$?
else
  echo "No display: running on a virtual display and taking pictures."
  VELMOR_SIMULATOR="$sock" VELMOR_DEMO_SCREENSHOTS="$demo" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24" "$build/upgrade/velmor_upgrade_demo" \
    >"$demo/velmor_upgrade.log" 2>&1 || status=$?
  grep -h "^Demo: box" "$demo/velmor_upgrade.log" | sed 's/^Demo: box /Final message: /' || true
  echo "Screenshots:"
  for f in 1-waiting.png 2-upgrading.png 3-final.png; do
    if [ -f "$demo/$f" ]; then echo "  $demo/$f"; else echo "  $demo/$f (missing)"; fi
  done
fi

stop_sim
trap - EXIT
echo "Program trace: $demo/velmor_upgrade.log"
echo "Simulated unit: $demo/unit-sim.log"
echo "velmor_upgrade exit status: $status"
exit "$status"
