#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian (no errors allowed),
# lists it, unpacks it into a temporary root and runs each program's
# --version from there, without a display. The installed velmor_upgrade
# must carry no demo switches, and each installed manual page must describe
# every subcommand and option that its program's --help shows
# (scripts/man-check.sh).
#
# VELMOR_BUILD_DIR picks another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# lintian is only needed here, so it is not in the main dependency list.
command -v lintian >/dev/null || bash scripts/ensure-packages.sh lintian

build=${VELMOR_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_WERROR=ON
rm -f "$build"/velmor-firmware-upgrade_*.deb
cmake --build "$build" --target package
debs=("$build"/velmor-firmware-upgrade_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package-check: expected one package in $build, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)

echo "== $deb"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

echo "== lintian"
# lintian refuses nothing as root but says so; its findings are what count.
lintian --fail-on error "$deb" 2> >(grep -v "running with root privileges" >&2)

root=$(mktemp -d /tmp/velmor-package.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

echo "== --version from the unpacked package"
status=0
for program in velmor_upgrade velmor-dev velmor-hex velmor-unit-sim; do
  path=$root/usr/bin/$program
  if [ ! -x "$path" ]; then
    echo "missing: /usr/bin/$program" >&2
    status=1
    continue
  fi
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$path" --version) || {
    echo "$program --version failed" >&2
    status=1
    continue
  }
  echo "$out"
  if [ "$out" != "$program $version" ]; then
    echo "$program --version printed '$out', the package is $version" >&2
    status=1
  fi
done

if strings "$root/usr/bin/velmor_upgrade" | grep -E "VELMOR_DEMO|VELMOR_REPORT_SHOWN"; then
  echo "the installed velmor_upgrade carries demo switches" >&2
  status=1
fi
echo "== manual pages against --help"
programs=()
for program in velmor_upgrade velmor-dev velmor-hex velmor-unit-sim; do
  [ -x "$root/usr/bin/$program" ] && programs+=("$root/usr/bin/$program")
done
bash scripts/man-check.sh "$root/usr/share/man/man1" "${programs[@]}" || status=1

[ "$status" -eq 0 ] && echo "package-check: $deb is good"
exit "$status"
