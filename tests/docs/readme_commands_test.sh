#!/usr/bin/env bash
# The README's commands still work: each command of its code blocks runs, as
# written, against the simulated unit and must end with status 0; a command
# ending in "&" (a simulated unit) runs in the background until its block
# ends, and the next command starts once the socket or pseudo-terminal it
# serves exists. The commands run in a scratch folder where build/ is this
# build and every other top-level folder of the source is at hand, with /tmp/
# moved into the scratch folder.
#
# Each program named at the start of an inline `...` span must still have
# the subcommand and the options the span shows (checked in its --help), and
# a bare `--option` span must be an option of one of the programs.
#   readme_commands_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
readme=$src/README.md

# Commands that cannot run inside the test suite, and why. A skipped command
# that names a script must still find it.
skip_reason() {
  case $1 in
    scripts/demo.sh*) echo "installs packages and runs the whole demo" ;;
    scripts/test.sh*) echo "builds everything and runs this suite" ;;
    scripts/install-deps.sh*) echo "installs system packages" ;;
    scripts/install-udev.sh*) echo "changes the system's udev rules" ;;
    *"--target package"*) echo "builds the Debian package (scripts/package-check.sh checks it)" ;;
    "cmake "*) echo "a build: the suite runs inside one" ;;
    *ctest*) echo "runs this suite" ;;
    *) return 1 ;;
  esac
}

work=$(mktemp -d)
pids=()
stop_background() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}
trap 'stop_background; rm -rf "$work"' EXIT

for entry in "$src"/*; do
  [ "$(basename "$entry")" = build ] || ln -s "$entry" "$work/"
done
ln -sfn "$build" "$work/build"
mkdir "$work/tmp"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The code blocks, one command a line, a blank line between blocks: indented
# blocks (four spaces after a blank line) and fenced ones.
code_blocks() {
  awk '
    /^```/ { fenced = !fenced; if (!fenced) print ""; next }
    fenced { print; next }
    /^    [^ ]/ && (previous_blank || in_block) { sub(/^    /, ""); print; in_block = 1; next }
    { if (in_block) print ""; in_block = 0; previous_blank = ($0 ~ /^[ \t]*$/) }
    END { if (in_block) print "" }' "$readme"
}

# Waits until every scratch path a background command names exists, while
# the command lives; 20 s at most.
wait_for_paths() {  # pid command
  local word
  for word in $2; do
    [[ $word == "$work"/tmp/* ]] || continue
    for ((i = 0; i < 400; i++)); do
      [ -e "$word" ] && break
      kill -0 "$1" 2>/dev/null || { fail "ended before it made $word: $2"; return 1; }
      sleep 0.05
    done
    [ -e "$word" ] || { fail "$word did not appear within 20 s: $2"; return 1; }
  done
}

ran=0 skipped=0 block=0
run_command() {
  local command=$1
  if reason=$(skip_reason "$command"); then
    echo "skipped: $command ($reason)"
    skipped=$((skipped + 1))
    local first=${command%% *}
    [[ $first == */* && ! -x $src/$first ]] && fail "the README names $first, which is not there"
    return
  fi
  command=${command//\/tmp\//$work/tmp/}
  ran=$((ran + 1))
  local log=$work/command-$ran.log
  if [[ $command == *"&" ]]; then
    command=${command%&}
    # exec env: the background process is the program itself, to be ended by its id.
    (cd "$work" && exec bash -c "exec env $command" </dev/null >"$log" 2>&1) &
    local pid=$!
    pids+=("$pid")
    echo "started: $command"
    wait_for_paths "$pid" "$command" || sed 's/^/  | /' "$log"
    return
  fi
  (cd "$work" && timeout 120 bash -c "$command" </dev/null >"$log" 2>&1)
  local status=$?
  if [ $status -eq 0 ]; then
    echo "ran: $command"
  else
    fail "status $status: $command"
    tail -n 20 "$log" | sed 's/^/  | /'
  fi
}

while IFS= read -r line; do
  if [ -z "$line" ]; then
    stop_background
    continue
  fi
  [[ $line == \#* ]] && continue
  run_command "$line"
done < <(code_blocks)
stop_background
[ $ran -gt 0 ] || fail "found no command to run in $readme"

# Inline spans.
declare -A path_of=(
  [velmor-dev]=$build/tools/dev/velmor-dev
  [velmor-hex]=$build/tools/hex/velmor-hex
  [velmor-unit-sim]=$build/sim/velmor-unit-sim
  [velmor_upgrade]=$build/upgrade/velmor_upgrade
)
all_help=""
for program in "${!path_of[@]}"; do
  [ -x "${path_of[$program]}" ] || continue
  help=$("${path_of[$program]}" --help) || fail "$program --help failed"
  all_help+="$help"$'\n'
  for sub in $(sed -n '/^Subcommands:/,/^$/ s/^  \([A-Za-z0-9][A-Za-z0-9_-]*\)  .*/\1/p' <<<"$help"); do
    all_help+="$("${path_of[$program]}" "$sub" --help)"$'\n'
  done
done
has_option() { grep -qE -- "(^|[ ,])$2([ ,=]|$)" <<<"$1"; }

spans=0
while IFS= read -r span; do
  read -r -a words <<<"$span"
  [ ${#words[@]} -gt 0 ] || continue
  program=${words[0]}
  if [[ $program == --* ]]; then
    option=${program%%=*}
    spans=$((spans + 1))
    has_option "$all_help" "$option" || fail "\`$span\`: no program has $option"
    continue
  fi
  [ -n "${path_of[$program]:-}" ] || continue
  path=${path_of[$program]}
  [ -x "$path" ] || { echo "skipped: \`$span\` ($program is not built)"; continue; }
  spans=$((spans + 1))
  top=$("$path" --help)
  help=$top
  sub=""
  if [ ${#words[@]} -gt 1 ] && grep -qE "^  ${words[1]}  " <<<"$(sed -n '/^Subcommands:/,/^$/p' <<<"$top")"; then
    sub=${words[1]}
    help=$("$path" "$sub" --help) || { fail "\`$span\`: $program $sub --help failed"; continue; }
  elif [ ${#words[@]} -gt 1 ] && [[ ${words[1]} != -* ]] && grep -q "^Subcommands:" <<<"$top"; then
    fail "\`$span\`: $program has no subcommand ${words[1]}"
    continue
  fi
  for word in "${words[@]:1}"; do
    [[ $word == -* ]] || continue
    has_option "$help" "${word%%=*}" || fail "\`$span\`: $program${sub:+ $sub} has no option ${word%%=*}"
  done
done < <(grep -o '`[^`]*`' "$readme" | tr -d '`' | sort -u)

echo "ran $ran commands of the README's code blocks, skipped $skipped; checked $spans inline commands and options"
exit $failed
