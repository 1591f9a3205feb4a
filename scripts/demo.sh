#!/usr/bin/env bash
# Sets up a fresh machine, builds the host program in the default preset and runs it on the
# embedded demo fleet: dispatch lines appear on standard output every 5 seconds; Ctrl-C stops it.
#   scripts/demo.sh                 run on the demo fleet
#   scripts/demo.sh --config FILE   extra options are passed to `tarnwick-control-plane run`
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >&2
cmake --build --preset default --target tarnwick-control-plane >&2  # stdout is for dispatch lines
exec build/default/apps/tarnwick-control-plane/tarnwick-control-plane run "$@"
