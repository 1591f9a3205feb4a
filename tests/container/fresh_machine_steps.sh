#!/usr/bin/env bash
# Inside the fresh container (tests/container/fresh_machine.sh): the README's two commands, each
# timed, with the packages it installed.
set -euo pipefail
[[ -n ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]] || unset CMAKE_BUILD_PARALLEL_LEVEL

installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }

# What a command added: the count, their installed size and the packages asked for by name (the
# "setup: installing" line).
report_packages() {
  local before=$1 name=$2 added size
  added=$(comm -13 "$before" <(installed))
  size=$(if [[ -n $added ]]; then dpkg-query -W -f='${Installed-Size}\n' $added; fi |
         awk '{ s += $1 } END { printf "%.0f", s / 1024 }')
  echo "fresh machine: $name installed $(wc -w <<< "$added") packages ($size MB installed)"
}

echo "fresh machine: $(. /etc/os-release; echo "$PRETTY_NAME"), $(installed | wc -l) packages, as $(id -un)"

# 1. scripts/demo.sh until its first dispatch line on standard output; then Ctrl-C, as a user does.
installed > /tmp/before-demo
started=$SECONDS
coproc DEMO { exec scripts/demo.sh 2> /tmp/demo.err; }
if ! IFS= read -r -t 1200 first <&"${DEMO[0]}" || [[ $first != '{"node_ids": '* ]]; then
  tail -n 40 /tmp/demo.err >&2
  echo "fresh machine: FAILED: scripts/demo.sh printed no dispatch line (got \"${first:-}\")" >&2
  exit 1
fi
demo_seconds=$((SECONDS - started))
kill -INT "$DEMO_PID"
wait "$DEMO_PID" || { echo "fresh machine: FAILED: the demo did not stop cleanly on SIGINT" >&2; tail -n 5 /tmp/demo.err >&2; exit 1; }
grep '^setup: installing' /tmp/demo.err >&2 || true
echo "fresh machine: scripts/demo.sh printed its first dispatch after $demo_seconds s: $first"
report_packages /tmp/before-demo scripts/demo.sh
# The demo's tier is the program's alone: none of the tests' heavy tools comes with it.
heavy=$(installed | grep -xE 'chromium|postgresql|clang|libgtest-dev|python3-pytest|libbenchmark-dev' || true)
if [[ -n $heavy ]]; then
  echo "fresh machine: FAILED: scripts/demo.sh installed what only the tests need:" $heavy >&2
  exit 1
fi

# 2. scripts/test.sh: the whole build and every test.
installed > /tmp/before-test
started=$SECONDS
if ! scripts/test.sh > /tmp/test.log 2>&1; then
  grep '^setup: installing' /tmp/test.log >&2 || true
  tail -n 80 /tmp/test.log >&2
  echo "fresh machine: FAILED: scripts/test.sh failed after $((SECONDS - started)) s (its output's end above)" >&2
  exit 1
fi
grep '^setup: installing' /tmp/test.log >&2 || true
grep -E '^[0-9]+% tests passed|^Total Test time' /tmp/test.log
echo "fresh machine: scripts/test.sh passed in $((SECONDS - started)) s"
report_packages /tmp/before-test scripts/test.sh
