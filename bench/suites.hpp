// The benchmark suites of `tarnwick_bench`, registered by main() for the fleet sizes asked for.
#pragma once

#include <cstddef>
#include <vector>

namespace tarnwick_bench {

// select_test_targets and its floor (index build plus one probe per node), per fleet size.
void register_selection_benchmarks(const std::vector<std::size_t>& sizes);

// A registry refresh from the fleet's JSON text, and the snapshot's resident memory per node.
void register_registry_benchmarks(const std::vector<std::size_t>& sizes);

// _parse_timestamp per heartbeat and _resolve_config per call.
void register_reader_benchmarks();

// ControlPlaneLoops: stop while both loops wait, and how late a short interval wakes up.
void register_loop_benchmarks();

}  // namespace tarnwick_bench
