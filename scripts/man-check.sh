#!/usr/bin/env bash
# Checks manual pages against their programs: every subcommand and every
# option that a program's --help shows, and every option of each
# subcommand's --help, must be described in the program's page (an entry of
# its own, not a mention); a subcommand's options in the part of the page
# about that subcommand (from its heading, "<program> <subcommand> ...", to
# the next subcommand's or the next section). Says each thing missing and
# fails when anything is.
#   man-check.sh MAN_FOLDER PROGRAM...
# MAN_FOLDER holds <name>.1 or <name>.1.gz for each PROGRAM (a path).
set -uo pipefail
folder=$1
shift

# The options an --help text shows: the names before the description on the
# lines that start with an option ("  -q,--quiet ...", "  --all ...").
options_of() {
  sed -n 's/^ \{1,10\}\(-[^ ]*\).*/\1/p' | tr ',' '\n' | grep -E '^--?[A-Za-z0-9]'
}
subcommands_of() {
  sed -n '/^Subcommands:/,/^$/ s/^  \([A-Za-z0-9][A-Za-z0-9_-]*\)  .*/\1/p'
}
# The page as plain text with its roff marks removed and "\-" as "-".
plain() {
  local page=$1
  { if [[ $page == *.gz ]]; then gzip -dc "$page"; else cat "$page"; fi; } |
    sed -e 's/\\f[BIRP]//g' -e 's/\\f(CW//g' -e 's/\\[,/&]//g' -e 's/\\-/-/g' -e 's/\\(co/(C)/g'
}
# The options a page (standard input) describes: the option names that open
# the tag of a paragraph (the line after .TP, .HP or .IP), as in
# "-q, --quiet Excludes: --json": a name only mentioned elsewhere, as --json
# is here, does not count.
entries() {
  awk '/^[.](TP|HP|IP)/ { tag = 1; next }
    tag { for (i = 1; i <= NF && $i ~ /^-/; i++) { sub(/,$/, "", $i); print $i }; tag = 0 }'
}
holds() { grep -qxF -- "$1"; }
# The part of a page about one subcommand: from the heading line that names
# "<program> <subcommand>" to the next heading of another subcommand or the
# next section.
part_of() {  # page_text program subcommand
  awk -v heading="^[.]SS \"?$2 $3( |:|\"|\$)" -v other="^[.]SS \"?$2 " '
    $0 ~ heading { inside = 1; print; next }
    inside && (/^[.]SH / || $0 ~ other) { exit }
    inside { print }' <<<"$1"
}

status=0
for program in "$@"; do
  name=$(basename "$program")
  page=""
  for candidate in "$folder/$name.1.gz" "$folder/$name.1"; do
    [ -f "$candidate" ] && page=$candidate && break
  done
  if [ -z "$page" ]; then
    echo "man-check: no manual page for $name in $folder" >&2
    status=1
    continue
  fi
  text=$(plain "$page")
  described=$(entries <<<"$text")
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help) || {
    echo "man-check: $name --help failed" >&2
    status=1
    continue
  }
  missing=()
  checked=0
  for option in $(options_of <<<"$help"); do
    checked=$((checked + 1))
    holds "$option" <<<"$described" || missing+=("$option")
  done
  for sub in $(subcommands_of <<<"$help"); do
    checked=$((checked + 1))
    part=$(part_of "$text" "$name" "$sub")
    if [ -z "$part" ]; then
      missing+=("$sub (no part of the page for it)")
      continue
    fi
    sub_described=$(entries <<<"$part")
    sub_help=$("$program" "$sub" --help) || {
      echo "man-check: $name $sub --help failed" >&2
      status=1
      continue
    }
    for option in $(options_of <<<"$sub_help"); do
      checked=$((checked + 1))
      holds "$option" <<<"$sub_described" || missing+=("$sub $option")
    done
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "man-check: the manual page of $name ($page) lacks what its --help shows:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    status=1
  else
    echo "man-check: $name: the page carries all $checked commands and options of --help"
  fi
done
exit "$status"
