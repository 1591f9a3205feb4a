#!/usr/bin/env bash
# Builds the benchmark suite (Release, in build/bench-release), runs it beside the Python peer on
# the same generated fleets, and prints the two side by side with the ratios the targets are read
# from (see BENCHMARKS.md). Then it runs the host program's `select` end to end beside the plain
# Python script bench/select_peer.py on the largest fleet file, wall time and peak RSS, and once
# more under `ulimit -v 1500000` (bench/end_to_end.py).
#
#   scripts/bench.sh                    fleets of 10^3 to 10^6 nodes, 5 repetitions (a few minutes)
#   scripts/bench.sh --quick            one fleet of 10^3 nodes, one short repetition (CI)
#   scripts/bench.sh --sizes=1000,100000 --repetitions=3
#
# Google Benchmark's own table goes first, then its summary, then the side-by-side table, then
# the end-to-end table. The raw results stay in build/bench-release/results/ (cpp.json,
# peer.json, end_to_end.json).
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=1000,10000,100000,1000000
repetitions=5
min_time=0.5
for arg in "$@"; do
  case $arg in
    --quick) sizes=1000; repetitions=1; min_time=0.01 ;;
    --sizes=*) sizes=${arg#--sizes=} ;;
    --repetitions=*) repetitions=${arg#--repetitions=} ;;
    *) echo "bench.sh: unknown argument \"$arg\" (see the head of scripts/bench.sh)" >&2; exit 2 ;;
  esac
done
if ! [[ $sizes =~ ^[0-9]+(,[0-9]+)*$ ]] || ! [[ $repetitions =~ ^[1-9][0-9]*$ ]]; then
  echo "bench.sh: --sizes wants whole numbers separated by commas, --repetitions a count" >&2
  exit 2
fi
python=${PYTHON:-python3}

scripts/setup.sh
build=build/bench-release
cmake --preset bench >/dev/null  # configures $build
cmake --build "$build" --target tarnwick_bench tarnwick_bench_fleet tarnwick-control-plane \
  tarnwick_python_control_plane

results=$build/results
mkdir -p "$results"
fleets=()
for n in ${sizes//,/ }; do
  "$build/bench/tarnwick_bench_fleet" "$n" "$results/fleet-$n.json"
  fleets+=("$results/fleet-$n.json")
done

echo "== C++ suite (tarnwick_bench)"
"$build/bench/tarnwick_bench" --fleet_sizes="$sizes" --benchmark_repetitions="$repetitions" \
  --benchmark_min_time="$min_time" --benchmark_report_aggregates_only="$( ((repetitions > 1)) && echo true || echo false)" \
  --benchmark_out="$results/cpp.json" --benchmark_out_format=json

echo "== Python peer (bench/peer.py, $("$python" --version 2>&1))"
"$python" bench/peer.py "${fleets[@]}" --repetitions "$repetitions" --out "$results/peer.json" \
  $( [[ $min_time == 0.01 ]] && echo --min-seconds=0.01 )

"$python" bench/compare.py "$results/cpp.json" "$results/peer.json"

echo "== select end to end (bench/end_to_end.py)"
"$python" bench/end_to_end.py --program "$build/apps/tarnwick-control-plane/tarnwick-control-plane" \
  --fleet "${fleets[-1]}" --nodes "${sizes##*,}" --repetitions "$repetitions" \
  --out "$results/end_to_end.json"

# The deployed path: a Python host's dicts through the binding, beside the same rules in plain
# Python, on the interpreter the binding is built for.
echo "== The Python binding beside plain Python (bench/python_path.py)"
PYTHONPATH=$build/python /usr/bin/python3 bench/python_path.py --sizes="$sizes" \
  --repetitions="$repetitions" --pause-passes="$( [[ $min_time == 0.01 ]] && echo 1 || echo 3 )" \
  --out "$results/python_path.json"
rm -f "${fleets[@]}"
