// A registry refresh from the fleet's JSON text, and what the snapshot holds in memory.
//
// The memory figure is the growth of the process's resident set while one snapshot is built, taken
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

namespace tarnwick_bench {
namespace {

void BM_registry_refresh(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  tarnwick_platform::registry::TrustRegistry registry;
  for (auto _ : state) {
    refresh_from_text(registry, fleet.text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fleet.text.size()));
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(fleet.text.size()) / 1e6,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The resident set of this process in bytes, from /proc/self/statm.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Builds one snapshot of `fleet` in a forked child and returns the child's growth of resident
// memory, or -1 when the child failed.
long snapshot_resident_growth(const Fleet& fleet) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::malloc_trim(0);
    long before = resident_bytes();
    tarnwick_platform::registry::TrustRegistry registry;
    refresh_from_text(registry, fleet.text);
    ::malloc_trim(0);
    long growth = resident_bytes() - before;
    benchmark::DoNotOptimize(registry.list_nodes().size());
    ssize_t written = ::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(written == sizeof growth ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  long growth = -1;
  if (child < 0 || ::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return growth;
}

void BM_snapshot_memory(benchmark::State& state) {
  const Fleet& fleet = fleet_of(static_cast<std::size_t>(state.range(0)));
  long growth = -1;
  for (auto _ : state) {
    growth = snapshot_resident_growth(fleet);
    if (growth < 0) {
      state.SkipWithError("the measuring child process failed");
      return;
    }
  }
  const double nodes = static_cast<double>(fleet.node_count);
  state.counters["resident_bytes_per_node"] = static_cast<double>(growth) / nodes;
  state.counters["text_bytes_per_node"] = static_cast<double>(fleet.text.size()) / nodes;
}

}  // namespace

void register_registry_benchmarks(const std::vector<std::size_t>& sizes) {
  auto* refresh = benchmark::RegisterBenchmark("registry_refresh", &BM_registry_refresh);
  auto* memory = benchmark::RegisterBenchmark("snapshot_memory", &BM_snapshot_memory);
  for (std::size_t n : sizes) {
    refresh->Arg(static_cast<std::int64_t>(n));
    memory->Arg(static_cast<std::int64_t>(n));
  }
  refresh->Unit(benchmark::kMillisecond);
  // One child per size is the measurement; repeating it only costs time.
  memory->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace tarnwick_bench
