#!/usr/bin/env bash
# Installs everything this project builds, tests and runs with, from Debian 12 packages.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libhidapi-dev
  qt6-base-dev qt6-serialport-dev
  libfmt-dev libcli11-dev libgtest-dev libgmock-dev
  srecord help2man
  xvfb xauth fonts-liberation2
  clang libclang-rt-14-dev
)

exec bash "$(dirname "$0")/ensure-packages.sh" "${packages[@]}"
