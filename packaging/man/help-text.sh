#!/bin/sh
# The text help2man makes the man page from: the program's --help, then each command's --help under
# a heading of its own ("run options:" becomes a section of the page). help2man runs this with
# --help or --version; TARNWICK_PROGRAM names the built program.
set -eu
program=${TARNWICK_PROGRAM:?names the built program}
case "${1:-}" in
  --version) exec "$program" --version ;;
esac
"$program" --help
for command in run select config "registry init" "registry import" "registry heartbeat" \
  "registry check"; do
  echo
  # A command's help repeats the program's notes at its end and its help options: left out here.
  # shellcheck disable=SC2086  # a command of two words is two arguments
  "$program" $command --help | sed -e "1s/^/$command: /" -e "s/^Options:\$/$command options:/" \
    -e '/^Usage:/d' -e '/^  -h,--help /d' -e '/^  --help-all /d' -e '/^Signals:$/,$d'
done
