#!/usr/bin/env bash
# Builds the host program in Release (build/bench-registry) and times a database registry's sync
# beside the database's own shell (scripts/bench_registry.py; figures in BENCHMARKS.md).
#
#   scripts/bench_registry.sh                   10^6 nodes and agents, median of 5 (a few minutes)
#   scripts/bench_registry.sh --quick           10^4, once (CI: keeps the script from rotting)
#   scripts/bench_registry.sh --size=100000 --repetitions=3
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=build/bench-registry
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_PYTHON=OFF -DTARNWICK_BUILD_APPS=ON \
  -DTARNWICK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target tarnwick-control-plane
exec python3 scripts/bench_registry.py "$build/apps/tarnwick-control-plane/tarnwick-control-plane" "$@"
