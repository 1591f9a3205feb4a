#!/usr/bin/env bash
# Builds the host program in Release through the `bench` preset (build/bench-release, the build
# scripts/bench.sh times too) and times a database registry's sync beside the database's own shell
# (scripts/bench_registry.py; figures in BENCHMARKS.md).
#
#   scripts/bench_registry.sh                   10^6 nodes and agents, median of 5 (a few minutes)
#   scripts/bench_registry.sh --quick           10^4, once (CI: keeps the script from rotting)
#   scripts/bench_registry.sh --size=100000 --repetitions=3
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/bench-release
cmake --preset bench >/dev/null  # configures $build
cmake --build "$build" --target tarnwick-control-plane
exec python3 scripts/bench_registry.py "$build/apps/tarnwick-control-plane/tarnwick-control-plane" "$@"
