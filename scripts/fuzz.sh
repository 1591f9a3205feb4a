#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz and runs each one for a bounded time, starting from its seed corpus in
# fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh              every target for 60 seconds (what CI runs)
#   scripts/fuzz.sh 3600         every target for an hour
#   scripts/fuzz.sh 600 fuzz_fleet_file    one target
#
# New inputs that widen coverage go to build/fuzz/corpus/<target>/ (the seed corpus in the
# repository is only read); a crashing input is written to build/fuzz/artifacts/ and the script
# stops with a non-zero status, naming the file. Reproduce one with
#   build/fuzz/fuzz/<target> build/fuzz/artifacts/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "fuzz.sh: the time per target must be a whole number of seconds above 0, got \"$seconds\"" >&2
  exit 2
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_resolve_config fuzz_numeric_text fuzz_parse_timestamp fuzz_fleet_file)
fi

scripts/setup.sh
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DTARNWICK_SANITIZE=address,undefined -DTARNWICK_BUILD_FUZZ=ON \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_PYTHON=OFF \
  -DTARNWICK_BUILD_APPS=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/$target
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  # The JSON readers get JSON's tokens and room for documents large enough that a cost growing
  # faster than the size (a quadratic check over many keys) exceeds -timeout.
  options=(-max_len=65536)
  case $target in
    fuzz_fleet_file | fuzz_resolve_config) options=(-max_len=1048576 -dict=fuzz/json.dict) ;;
    fuzz_parse_timestamp) options=(-max_len=65536 -dict=fuzz/json.dict) ;;
  esac
  echo "== fuzzing $target for ${seconds}s (seeds: $seeds; ${options[*]})"
  if ! "$build/fuzz/$target" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 "${options[@]}" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" 2> "$build/$target.log"; then
    tail -n 60 "$build/$target.log" >&2
    echo "fuzz.sh: $target found a failure; the input is in $build/artifacts/ ($target-*)" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$target.log" || true
done
echo "fuzz.sh: no failure in ${#targets[@]} target(s), ${seconds}s each"
