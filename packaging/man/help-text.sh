#!/bin/sh
# What help2man reads a program's manual page from, so that the page is made
# from the program itself and no list of commands or options is kept by hand.
#   VELMOR_MAN_PROGRAM=/path/to/program help-text.sh --help | --version
#
# --version is the program's own. --help is the program's own --help, and for
# a program with subcommands (the "Subcommands:" list of its --help) each
# subcommand's --help too, in a section of its own: help2man runs only the
# top-level --help, which names the subcommands but not their options.
#
# Each subcommand's help is reshaped into what help2man makes a subsection
# of: its usage line ending in a colon as the heading, the rest indented.
# Its "Options:" and "Positionals:" headings are dropped, as help2man would
# take the first for the OPTIONS section of the whole program. Its usage line
# joins the page's synopsis as an "or:" line.
set -eu
program=${VELMOR_MAN_PROGRAM:?name the program in VELMOR_MAN_PROGRAM}
# Run by its bare name, so that the usage lines name the program, not the
# build folder it sits in.
PATH=$(dirname "$program"):$PATH
name=$(basename "$program")

if [ "${1:-}" != --help ]; then
  exec "$name" "$@"
fi

# Two touches to the help text, both for help2man's sake: "-h,--help" as
# "-h, --help", so that both names are marked as options; and two spaces
# after an option that fills its column up to the description, as help2man
# takes the description to start after two.
tidy() {
  sed -e 's/^\( *-[A-Za-z0-9]\),\(--[^ ]*\)  /\1, \2 /; t' -e 's/^\( *-[A-Za-z0-9]\),--/\1, --/' \
      -e 's/^\(  -.\{25\}[^ ]\) \([^ ]\)/\1  \2/'
}

top=$("$name" --help)
subcommands=$(printf '%s\n' "$top" | sed -n '/^Subcommands:/,/^$/ s/^  \([A-Za-z0-9][A-Za-z0-9_-]*\)  .*/\1/p')

usages=""
for sub in $subcommands; do
  usage=$("$name" "$sub" --help | sed -n 's/^Usage: //p')
  [ -n "$usage" ] || { echo "$name $sub --help shows no usage line" >&2; exit 1; }
  usages="$usages  or: $usage
"
done
# The "or:" lines must follow the usage line for help2man to see them.
printf '%s\n' "$top" | tidy | awk -v usages="$usages" '{ print } /^Usage: / { printf "%s", usages }'

[ -n "$subcommands" ] || exit 0
printf '\n*Commands*\n'
for sub in $subcommands; do
  printf '\n'
  "$name" "$sub" --help | tidy | awk '
    NR == 1 { description = $0; next }
    /^Usage: / { sub(/^Usage: /, ""); printf "%s:\n  %s\n", $0, description; next }
    /^(Options|Positionals):$/ { next }
    { print }'
done |
  # A paragraph of text that several commands share (the console keys of
  # develop and console) is written out once and referred to after that.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /^[^ ]/ && seen[$0]++ { split($0, line, "\n"); print "See \"" line[1] "\" above."; next }
    { print }'
