// A registry refresh from the fleet's JSON text beside simdjson parsing the same text, and what
// the snapshot holds in memory.
//
// The refresh's peer is simdjson itself, as a program that only parses would use it: one
// `dom::parser` reused for every parse (and, for scale, a new one each time). The ratio of the
// refresh's rate to the reused parser's is the figure that matters: everything a refresh does
// beyond the parse (the strict duplicate-key check, sizing and recycling the snapshot's buffers,
// the swap) is the difference. The same pair runs on the fleet split into its two arrays, as
// `TrustRegistry::replace(nodes, agents)` receives them.
//
// The memory figures are the growth of the process's resident set and of its address space while
// one snapshot is built (the parser's scratch space released, as it is not the snapshot's), taken
// in a forked child so that memory freed by earlier benchmarks and kept by the allocator cannot
// hide it; the text itself existed before and is not counted. Resident pages are what an operator
// pays for: simdjson reserves its tape for the worst case, but only the pages it writes count.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fleet_cache.hpp"
#include "suites.hpp"
#include "tarnwick_platform/foreign/simdjson_internals.hpp"

namespace tarnwick_bench {
namespace {

void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void BM_registry_refresh(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  tarnwick_platform::registry::TrustRegistry registry;
  // A registry in service has refreshed before: two refreshes leave a spare set of buffers.
  for (int warm = 0; warm < 2; ++warm) refresh_from_text(registry, fleet.padded_text);
  for (auto _ : state) {
    refresh_from_text(registry, fleet.padded_text);
  }
  set_rate(state, fleet.text.size());
}

// The same refresh on the portable twin of the staged parse and of the key check
// (foreign/simdjson_internals.hpp): what they are worth.
void BM_registry_refresh_portable(benchmark::State& state) {
  (void)fleet_of(static_cast<std::size_t>(state.range(0)));
  tarnwick_platform::foreign::engage_simdjson_internals(false);
  BM_registry_refresh(state);
  tarnwick_platform::foreign::engage_simdjson_internals(true);
}

// One timed parse of the fleet's text; false (the benchmark marked failed) when simdjson refuses
// it.
bool parse_fleet(benchmark::State& state, simdjson::dom::parser& parser, const Fleet& fleet) {
  simdjson::dom::element root;
  if (parser.parse(fleet.padded_text).get(root) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson refused the fleet");
    return false;
  }
  benchmark::DoNotOptimize(root);
  return true;
}

void BM_simdjson_reused_parser(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  // Reused means warm: the first parse, which allocates, is not timed.
  benchmark::DoNotOptimize(parser.parse(fleet.padded_text));
  for (auto _ : state) {
    if (!parse_fleet(state, parser, fleet)) return;
  }
  set_rate(state, fleet.text.size());
}

void BM_simdjson_new_parser(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    simdjson::dom::parser parser;
    if (!parse_fleet(state, parser, fleet)) return;
  }
  set_rate(state, fleet.text.size());
}

void BM_registry_replace_lists(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  tarnwick_platform::registry::TrustRegistry registry;
  for (int warm = 0; warm < 2; ++warm) registry.replace(fleet.nodes_text, fleet.agents_text);
  for (auto _ : state) {
    registry.replace(fleet.nodes_text, fleet.agents_text);
  }
  set_rate(state, fleet.nodes_text.size() + fleet.agents_text.size());
}

void BM_simdjson_reused_lists(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser nodes_parser;
  simdjson::dom::parser agents_parser;
  benchmark::DoNotOptimize(nodes_parser.parse(fleet.nodes_text));
  benchmark::DoNotOptimize(agents_parser.parse(fleet.agents_text));
  for (auto _ : state) {
    simdjson::dom::element nodes;
    simdjson::dom::element agents;
    if (nodes_parser.parse(fleet.nodes_text).get(nodes) != simdjson::SUCCESS ||
        agents_parser.parse(fleet.agents_text).get(agents) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the lists");
      return;
    }
    benchmark::DoNotOptimize(nodes);
    benchmark::DoNotOptimize(agents);
  }
  set_rate(state, fleet.nodes_text.size() + fleet.agents_text.size());
}

// The address space and the resident set of this process in bytes, from /proc/self/statm.
struct Footprint {
  long reserved = 0;
  long resident = 0;
};

Footprint footprint() {
  std::ifstream statm("/proc/self/statm");
  Footprint pages;
  statm >> pages.reserved >> pages.resident;
  long page = ::sysconf(_SC_PAGESIZE);
  return {pages.reserved * page, pages.resident * page};
}

// Builds one snapshot of `fleet` in a forked child and returns the child's growth of address
// space and of resident memory, or -1s when the child failed.
Footprint snapshot_growth(const Fleet& fleet) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, -1};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::malloc_trim(0);
    Footprint before = footprint();
    tarnwick_platform::registry::TrustRegistry registry;
    refresh_from_text(registry, fleet.padded_text);
    registry.parser().release_memory();  // the parser's scratch space is not the snapshot's
    ::malloc_trim(0);
    Footprint after = footprint();
    Footprint growth{after.reserved - before.reserved, after.resident - before.resident};
    benchmark::DoNotOptimize(registry.list_nodes().size());
    ssize_t written = ::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(written == sizeof growth ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  Footprint growth{-1, -1};
  if (child < 0 || ::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = {-1, -1};
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return growth;
}

void BM_snapshot_memory(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  Footprint growth{-1, -1};
  for (auto _ : state) {
    growth = snapshot_growth(fleet);
    if (growth.resident < 0) {
      state.SkipWithError("the measuring child process failed");
      return;
    }
  }
  const double nodes = static_cast<double>(fleet.node_count);
  state.counters["resident_bytes_per_node"] = static_cast<double>(growth.resident) / nodes;
  state.counters["reserved_bytes_per_node"] = static_cast<double>(growth.reserved) / nodes;
  state.counters["text_bytes_per_node"] = static_cast<double>(fleet.text.size()) / nodes;
}

}  // namespace

void register_registry_benchmarks(const std::vector<std::size_t>& sizes) {
  std::vector<benchmark::internal::Benchmark*> rates = {
      benchmark::RegisterBenchmark("registry_refresh", &BM_registry_refresh),
      benchmark::RegisterBenchmark("registry_refresh_portable", &BM_registry_refresh_portable),
      benchmark::RegisterBenchmark("simdjson_reused_parser", &BM_simdjson_reused_parser),
      benchmark::RegisterBenchmark("simdjson_new_parser", &BM_simdjson_new_parser),
      benchmark::RegisterBenchmark("registry_replace_lists", &BM_registry_replace_lists),
      benchmark::RegisterBenchmark("simdjson_reused_lists", &BM_simdjson_reused_lists),
  };
  auto* memory = benchmark::RegisterBenchmark("snapshot_memory", &BM_snapshot_memory);
  for (std::size_t n : sizes) {
    for (auto* rate : rates) rate->Arg(static_cast<std::int64_t>(n));
    memory->Arg(static_cast<std::int64_t>(n));
  }
  for (auto* rate : rates) rate->Unit(benchmark::kMillisecond);
  // One child per size is the measurement; repeating it only costs time.
  memory->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace tarnwick_bench
