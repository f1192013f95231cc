#!/usr/bin/env bash
# The include-graph guard against a small tree that holds one crossing of
# each kind beside includes that are allowed: it must fail and name exactly
# the crossings, by file and line.
# usage: include_graph_test.sh GUARD TREE
set -u
guard=${1:?usage: include_graph_test.sh GUARD TREE}
tree=${2:?usage: include_graph_test.sh GUARD TREE}

out=$(bash "$guard" "$tree" 2>&1)
status=$?
fail() { printf 'FAIL: %s\n--- the guard said:\n%s\n' "$1" "$out"; exit 1; }

((status == 1)) || fail "exit status $status, expected 1"

# file:line: include, for each crossing the tree holds.
expected=(
  'util/lookup.h:3: #include "bootloader/msg.h"'
  'platform/files.h:3: #include "image/files.h"'
  'image/tools.h:3: #include "tools/dev/pass.h"'
  'communication/port.h:3: #include "bootloader/link.h"'
  'sim/unit.h:3: #include "bootloader/drivers.h"'
  # reached from the link through bootloader/hooks.h and bootloader/cmd.h
  'bootloader/cmd.h:2: #include "bootloader/console.h"'
)
for want in "${expected[@]}"; do
  grep -qF "$want" <<<"$out" || fail "not reported: $want"
done
reported=$(grep -c '#include "' <<<"$out")
((reported == ${#expected[@]})) || fail "$reported crossings reported, expected ${#expected[@]}"
echo "The guard names every crossing and nothing else."
