#!/usr/bin/env bash
# Sets up a fresh machine with only what the host program needs (scripts/setup.sh program), builds
# it through the `program` preset (build/program) and runs it on the embedded demo fleet: dispatch
# lines appear on standard output every 5 seconds; Ctrl-C stops it.
#   scripts/demo.sh                 run on the demo fleet
#   scripts/demo.sh --config FILE   extra options are passed to `tarnwick-control-plane run`
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh program >&2  # apt and dpkg write to standard output too
cmake --preset program >&2
cmake --build --preset program >&2  # stdout is for dispatch lines
exec build/program/apps/tarnwick-control-plane/tarnwick-control-plane run "$@"
