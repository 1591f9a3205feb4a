// The selection over generated fleets, and its floor: building the agent index and probing it
// once per node, with nothing else. The ratio of the two says how much of a pass goes to the
// work around the index (lifecycle test, heartbeat reading, the decision's lists).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "fleet_cache.hpp"
#include "fleet_generator.hpp"
#include "suites.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/foreign/simdjson_internals.hpp"
#include "tarnwick_platform/json_selection/batched_selection.hpp"

namespace tarnwick_bench {
namespace {

namespace cp = tarnwick_platform::control_plane;
namespace core = tarnwick_platform::core;
namespace json_selection = tarnwick_platform::json_selection;
using tarnwick_platform::Value;

// Per-node counters: nodes per second, and nanoseconds per node (an inverted rate scaled to ns).
void set_per_node_counters(benchmark::State& state, std::size_t nodes) {
  state.counters["nodes_per_s"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(nodes) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_select_test_targets(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  const auto now = reference_instant();
  for (auto _ : state) {
    cp::ScheduleDecision decision = cp::select_test_targets(
        *fleet.registry, {.heartbeat_stale_after_seconds = kStaleAfterSeconds, .now = now});
    benchmark::DoNotOptimize(decision);
  }
  set_per_node_counters(state, fleet.node_count);
}

// The same selection on the portable twin of the element peek (foreign/simdjson_internals.hpp):
// what the peek is worth. The fleet is read first, with the tricks on, so that only the walk
// differs.
void BM_select_test_targets_portable(benchmark::State& state) {
  (void)fleet_of(static_cast<std::size_t>(state.range(0)));
  tarnwick_platform::foreign::engage_simdjson_internals(false);
  BM_select_test_targets(state);
  tarnwick_platform::foreign::engage_simdjson_internals(true);
}

// The node id of a record, read as the selection reads it, without its error handling.
std::string_view id_of(Value record) { return record["node_id"].get_string().value_unsafe(); }

struct FloorSource {
  using Record = Value;
  std::string_view node_id(const Value& record, core::RecordKind, std::size_t) const {
    return id_of(record);
  }
};

void BM_selection_floor(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  FloorSource source;
  for (auto _ : state) {
    auto nodes = fleet.registry->list_nodes();
    auto agents = fleet.registry->list_agents();
    const json_selection::AgentIndex<FloorSource> index(source, agents);
    // Probed in the selection's batches, so that the floor gains what the selection gains.
    constexpr std::size_t kBatch = core::kSelectionBatch;
    std::string_view ids[kBatch];
    const Value* found[kBatch];
    std::size_t hits = 0;
    std::size_t count = 0;
    auto probe = [&] {
      index.find_many(source, ids, count, found);
      for (std::size_t k = 0; k < count; ++k) hits += found[k] != nullptr;
      count = 0;
    };
    for (Value node : nodes) {
      ids[count++] = id_of(node);
      if (count == kBatch) probe();
    }
    probe();
    benchmark::DoNotOptimize(hits);
  }
  set_per_node_counters(state, fleet.node_count);
}

}  // namespace

void register_selection_benchmarks(const std::vector<std::size_t>& sizes) {
  for (auto [name, function] :
       {std::pair{"select_test_targets", &BM_select_test_targets},
        std::pair{"select_test_targets_portable", &BM_select_test_targets_portable},
        std::pair{"selection_floor", &BM_selection_floor}}) {
    auto* benchmark = benchmark::RegisterBenchmark(name, function);
    for (std::size_t n : sizes) benchmark->Arg(static_cast<std::int64_t>(n));
    benchmark->Unit(benchmark::kMillisecond);
  }
}

}  // namespace tarnwick_bench
