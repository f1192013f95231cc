#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet;
# does nothing (and needs no network or root) when all of them are.
#
#   scripts/ensure-packages.sh PACKAGE...
#
# Uses sudo when not run as root, never asks a question, and waits up to five
# minutes for another apt or dpkg run to let go of its lock. The package
# lists are refreshed only when something is missing; a failed refresh is
# reported but only the install decides the exit status.
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=300)
echo "ensure-packages: installing ${missing[*]}" >&2
$sudo "${apt[@]}" update -qq || echo "ensure-packages: the package lists could not be refreshed; trying the install" >&2
$sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
