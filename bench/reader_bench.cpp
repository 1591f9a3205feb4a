// The two small readers on the scheduling path: _parse_timestamp per heartbeat value, and
// _resolve_config per call on a configuration that carries every kind of setting.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "fleet_cache.hpp"
#include "suites.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"

namespace tarnwick_bench {
namespace {

using tarnwick_platform::Value;

void BM_parse_timestamp(benchmark::State& state) {
  // The heartbeats of a mid-sized fleet, in agent order: every form the fleet holds.
  const Fleet& fleet = fleet_of(10'000);
  tarnwick_platform::registry::RecordList agents = fleet.registry->list_agents();
  std::vector<Value> heartbeats;
  for (Value agent : agents) {
    Value heartbeat;
    if (agent["last_heartbeat"].get(heartbeat) == simdjson::SUCCESS)
      heartbeats.push_back(heartbeat);
  }
  for (auto _ : state) {
    for (Value heartbeat : heartbeats) {
      benchmark::DoNotOptimize(tarnwick_platform::registry::_parse_timestamp(heartbeat));
    }
  }
  state.counters["ns_per_heartbeat"] = benchmark::Counter(
      static_cast<double>(heartbeats.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_resolve_config(benchmark::State& state) {
  // Numbers as text, as numbers and as a truth value, plus keys the resolver ignores.
  tarnwick_platform::JsonDocument document = tarnwick_platform::JsonDocument::parse(
      R"({"sync_interval_seconds": "1_800", "test_interval_seconds": 21600,
          "test_mode": "full", "test_parallel": " 8 ", "heartbeat_stale_after_seconds": 90.5,
          "owner": "platform-team", "tags": ["prod", "eu"]})",
      "config");
  Value raw = document.root();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick_platform::control_plane::_resolve_config(&raw));
  }
}

// `{"k0":0,...,"k<n-1>":n-1` followed by `tail`.
std::string object_of_keys(std::size_t keys, std::string_view tail) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += tail;
  return text;
}

// One object of n distinct keys and then the first key again: the whole cost of refusing it,
// parse and repeated-key check together. Its peer, accept_distinct_keys, reads the same object
// without the repeat.
void BM_refuse_repeated_key(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::string text = object_of_keys(keys, ",\"k0\":0}");
  for (auto _ : state) {
    try {
      (void)tarnwick_platform::JsonDocument::parse(text, "keys");
      state.SkipWithError("the repeated key was accepted");
    } catch (const tarnwick_platform::JsonError& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}

void BM_accept_distinct_keys(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::string text = object_of_keys(keys, "}");
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick_platform::JsonDocument::parse(text, "keys"));
  }
}

}  // namespace

void register_reader_benchmarks() {
  benchmark::RegisterBenchmark("parse_timestamp", &BM_parse_timestamp)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("resolve_config", &BM_resolve_config);
  benchmark::RegisterBenchmark("refuse_repeated_key", &BM_refuse_repeated_key)
      ->Arg(1'000'000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("accept_distinct_keys", &BM_accept_distinct_keys)
      ->Arg(1'000'000)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace tarnwick_bench
