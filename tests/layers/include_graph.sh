#!/usr/bin/env bash
# Reads the include graph of the source tree at ROOT and fails when an
# include runs back up the layers:
#   util/, protocol/, platform/  include nothing from image/, firmware/,
#                                communication/, bootloader/ or the programs
#                                (tools/, upgrade/, sim/);
#   image/, communication/       nothing from bootloader/ or the programs;
#   sim/                         nothing from bootloader/, firmware/ or the
#                                other programs;
#   the link layer               (bootloader/link.h, hooks.h, msg.h, msg.cpp,
#                                wait_notice.cpp, and what they include from
#                                bootloader/) nothing of the drivers, the
#                                command set, the console, the relay or the
#                                upgrade record.
# Every offending include is printed as file:line: text.
# usage: include_graph.sh ROOT
set -u
root=${1:?usage: include_graph.sh ROOT}
cd "$root" || exit 2
# A wrong ROOT would pass with nothing read.
[[ -f bootloader/link.h ]] || { echo "$root holds no bootloader/link.h: not a source tree" >&2; exit 2; }

bad=0

include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*"'

# includes FILE: the quoted includes of FILE, one "line<TAB>path" a line.
includes() {
  grep -n -E "$include_pattern" "$1" | sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1\t\2/'
}

report() {  # file line path why
  printf '%s:%s: #include "%s": %s\n' "$1" "$2" "$3" "$4"
  bad=1
}

# check_folders "FOLDERS" "FORBIDDEN" WHY: one grep over the folders, so
# that the check stays quick on a busy machine.
check_folders() {
  local forbidden=$2 why=$3 folders=() folder file line path top
  for folder in $1; do
    [[ -d $folder ]] && folders+=("$folder")
  done
  ((${#folders[@]})) || return 0
  while IFS=$'\t' read -r file line path; do
    [[ $path == */* ]] || continue
    top=${path%%/*}
    if [[ " $forbidden " == *" $top "* ]]; then
      report "$file" "$line" "$path" "$why"
    fi
  done < <(grep -r -n -E --include='*.h' --include='*.cpp' "$include_pattern" "${folders[@]}" |
             sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1\t\2\t\3/' | sort -t$'\t' -k1,1 -k2,2n)
}

check_folders "util protocol platform" "image firmware communication bootloader tools upgrade sim" \
  "the lower layers include nothing from above them"
check_folders "image communication" "bootloader tools upgrade sim" \
  "the images and the ports include nothing from the bootloader client or the programs"
check_folders "sim" "bootloader firmware tools upgrade" \
  "the simulated unit needs the protocol, the images and the HID access seam, nothing of the program"

# The link layer, followed through what it includes from bootloader/.
forbidden_link="bootloader/drivers.h bootloader/commands.h bootloader/console.h bootloader/relay.h bootloader/record.h"
declare -A seen=()
queue=()
for file in bootloader/link.h bootloader/hooks.h bootloader/msg.h bootloader/msg.cpp bootloader/wait_notice.cpp; do
  [[ -f $file ]] && queue+=("$file")
done
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  [[ -n ${seen[$file]:-} ]] && continue
  seen[$file]=1
  while IFS=$'\t' read -r line path; do
    if [[ " $forbidden_link " == *" $path "* ]]; then
      report "$file" "$line" "$path" "the link layer includes nothing of the drivers, console, relay or record"
    elif [[ $path == bootloader/* && -f $path ]]; then
      queue+=("$path")
    fi
  done < <(includes "$file")
done

if ((bad)); then
  echo "The include graph runs back up the layers (see above)." >&2
  exit 1
fi
echo "The include graph keeps to the layers."
