#!/usr/bin/env bash
# For source builds: installs the udev rule that the Debian package ships, so
# that the user at the desktop can open the Velmor USB converter and FTDI
# adapters and ModemManager leaves them alone, then reloads udev. Uses sudo
# when not run as root. Plug the converter in again afterwards if it was in.
set -euo pipefail
cd "$(dirname "$0")/.."
rule=packaging/70-velmor.rules
target=/etc/udev/rules.d/70-velmor.rules

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo install -D -m 0644 "$rule" "$target"
echo "Installed $target"

if command -v udevadm >/dev/null && $sudo udevadm control --reload-rules 2>/dev/null; then
  if $sudo udevadm trigger --action=add --subsystem-match=usb --subsystem-match=hidraw --subsystem-match=tty; then
    echo "udev reloaded its rules; devices already plugged in were offered them again."
  else
    echo "udev reloaded its rules; plug the converter in again to apply them."
  fi
else
  echo "udev is not running here: the rule takes effect once it runs and the converter is plugged in."
fi
