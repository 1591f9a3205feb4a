#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) through the
# `fuzz` preset in build/fuzz and runs each one for a bounded time with the options
# fuzz/CMakeLists.txt gives it (the one list of the targets), starting from its seed corpus in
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
requested=("$@")

scripts/setup.sh
build=build/fuzz
cmake --preset fuzz >/dev/null  # configures $build
# The targets and their libFuzzer options, as fuzz/CMakeLists.txt registers them: a line each, the
# name and then the options, separated by tabs.
declare -A options_of
known=()
while IFS= read -r line; do
  [[ -n $line ]] || continue
  name=${line%%$'\t'*}
  known+=("$name")
  options_of[$name]=${line#"$name"}
done < "$build/fuzz/fuzz_targets.txt"
targets=("${requested[@]}")
if ((${#targets[@]} == 0)); then
  targets=("${known[@]}")
fi
for target in "${targets[@]}"; do
  if [[ ! -v options_of[$target] ]]; then
    echo "fuzz.sh: no fuzz target \"$target\"; the targets are: ${known[*]}" >&2
    exit 2
  fi
done
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/$target
  corpus=$build/corpus/$target
  mkdir -p "$corpus"
  IFS=$'\t' read -r -a options <<< "${options_of[$target]#$'\t'}"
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
