#!/usr/bin/env bash
# Reads the include graph of the source tree at ROOT and fails when an
# include runs back up the layers:
#   util/, protocol/, platform/  include nothing from image/, firmware/,
#                                communication/, bootloader/ or the programs
#                                (tools/, upgrade/, sim/);
#   image/, communication/       nothing from bootloader/ or the programs;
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

bad=0

# includes FILE: the quoted includes of FILE, one "line<TAB>path" a line.
includes() {
  grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$1" |
    sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1\t\2/'
}

report() {  # file line path why
  printf '%s:%s: #include "%s": %s\n' "$1" "$2" "$3" "$4"
  bad=1
}

# check_folders "FOLDERS" "FORBIDDEN" WHY
check_folders() {
  local folders=$1 forbidden=$2 why=$3 folder file line path top
  for folder in $folders; do
    [[ -d $folder ]] || continue
    while IFS= read -r -d '' file; do
      while IFS=$'\t' read -r line path; do
        top=${path%%/*}
        [[ $path == */* ]] || continue
        if [[ " $forbidden " == *" $top "* ]]; then
          report "$file" "$line" "$path" "$why"
        fi
      done < <(includes "$file")
    done < <(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
  done
}

check_folders "util protocol platform" "image firmware communication bootloader tools upgrade sim" \
  "the lower layers include nothing from above them"
check_folders "image communication" "bootloader tools upgrade sim" \
  "the images and the ports include nothing from the bootloader client or the programs"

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
