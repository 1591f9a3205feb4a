// tarnwick_bench: the control plane's benchmark suite (Google Benchmark).
//
//   tarnwick_bench                                   every benchmark, fleets of 10^3 to 10^6 nodes
//   tarnwick_bench --fleet_sizes=1000,10000          chosen fleet sizes only
//   tarnwick_bench --benchmark_repetitions=5 ...     any Google Benchmark flag
//
// After the usual table it prints a summary: per fleet size the selection's and the floor's
// nanoseconds per node and their ratio, the per-node cost at the largest size against 10^4, the
// refresh rate beside simdjson's on the same text (a reused parser, a new one) and the snapshot's
// resident bytes per node, then the selection and the refresh beside their runs on the portable
// twins of the simdjson tricks (what the tricks are worth). With repetitions the summary uses the
// medians. scripts/bench.sh runs it beside the Python peer and prints the ratios of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "suites.hpp"

namespace {

constexpr std::string_view kSizesFlag = "--fleet_sizes=";

// Reads "--fleet_sizes=1000,10000" (removing it from argv); the default is 10^3 to 10^6.
std::vector<std::size_t> take_fleet_sizes(int& argc, char** argv) {
  std::vector<std::size_t> sizes = {1'000, 10'000, 100'000, 1'000'000};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kSizesFlag)) {
      argv[kept++] = argv[i];
      continue;
    }
    sizes.clear();
    std::stringstream list{std::string(arg.substr(kSizesFlag.size()))};
    for (std::string item; std::getline(list, item, ',');) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0' || n == 0) {
        std::cerr << "tarnwick_bench: --fleet_sizes wants whole numbers above 0, got \"" << item
                  << "\"\n";
        std::exit(2);
      }
      sizes.push_back(static_cast<std::size_t>(n));
    }
  }
  argc = kept;
  return sizes;
}

// The console table, then a summary of the figures the targets are read from.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string key = run.run_name.function_name + "/" + run.run_name.args;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      if (!median && medians_.count(key) > 0) continue;
      if (median) medians_.insert(key);
      std::map<std::string, double>& figures =
          figures_[run.run_name.function_name][run.run_name.args];
      for (const auto& [name, counter] : run.counters) figures[name] = counter.value;
      figures["real_time"] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsummary%s\n", medians_.empty() ? "" : " (medians of the repetitions)");
    const auto& select = figures_["select_test_targets"];
    const auto& floor = figures_["selection_floor"];
    if (!select.empty()) {
      std::printf("%12s %16s %16s %14s %14s\n", "nodes", "select ns/node", "floor ns/node",
                  "select/floor", "nodes/s");
      for (const auto& [args, figures] : select) {
        double s = figures.at("ns_per_node");
        auto f = floor.find(args);
        double fl = f == floor.end() ? 0.0 : f->second.at("ns_per_node");
        std::printf("%12s %16.1f %16.1f %14.2f %14.3g\n", args.c_str(), s, fl,
                    fl > 0 ? s / fl : 0.0, figures.at("nodes_per_s"));
      }
      if (select.size() > 1 && select.count("10000") > 0) {
        auto largest = std::max_element(select.begin(), select.end(), [](auto& a, auto& b) {
          return std::stoull(a.first) < std::stoull(b.first);
        });
        std::printf("per-node cost at %s nodes / at 10000 nodes: %.2f\n", largest->first.c_str(),
                    largest->second.at("ns_per_node") / select.at("10000").at("ns_per_node"));
      }
    }
    const auto& refresh = figures_["registry_refresh"];
    const auto& memory = figures_["snapshot_memory"];
    if (!refresh.empty()) {
      auto rate = [this](const char* name, const std::string& args) {
        const auto& runs = figures_[name];
        auto found = runs.find(args);
        return found == runs.end() ? 0.0 : found->second.at("MB_per_s");
      };
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("%10s %10s %10s %8s %10s %10s %10s %8s %10s %10s %10s\n", "nodes", "refresh",
                  "simdjson", "ratio", "new parser", "replace", "simdjson", "ratio", "resident",
                  "reserved", "text");
      std::printf("%10s %10s %10s %8s %10s %10s %10s %8s %10s %10s %10s\n", "", "MB/s",
                  "reused MB/s", "", "MB/s", "lists MB/s", "2 reused", "", "B/node", "B/node",
                  "B/node");
      for (const auto& [args, figures] : refresh) {
        auto m = memory.find(args);
        double r = figures.at("MB_per_s");
        double reused = rate("simdjson_reused_parser", args);
        double lists = rate("registry_replace_lists", args);
        double reused_lists = rate("simdjson_reused_lists", args);
        auto memory_figure = [&](const char* name) {
          if (m == memory.end()) return 0.0;
          auto found = m->second.find(name);
          return found == m->second.end() ? 0.0 : found->second;
        };
        std::printf("%10s %10.1f %10.1f %8.2f %10.1f %10.1f %10.1f %8.2f %10.1f %10.1f %10.1f\n",
                    args.c_str(), r, reused, ratio(r, reused), rate("simdjson_new_parser", args),
                    lists, reused_lists, ratio(lists, reused_lists),
                    memory_figure("resident_bytes_per_node"),
                    memory_figure("reserved_bytes_per_node"), memory_figure("text_bytes_per_node"));
      }
    }
    // What the tricks over simdjson's private layout are worth: each row beside its run on the
    // portable twins (foreign/simdjson_internals.hpp).
    const auto& select_portable = figures_["select_test_targets_portable"];
    const auto& refresh_portable = figures_["registry_refresh_portable"];
    if (!select_portable.empty() || !refresh_portable.empty()) {
      auto figure = [](const auto& runs, const std::string& args, const char* name) {
        auto found = runs.find(args);
        if (found == runs.end()) return 0.0;
        auto value = found->second.find(name);
        return value == found->second.end() ? 0.0 : value->second;
      };
      std::printf("simdjson tricks on and off (the portable twins)\n");
      std::printf("%10s %14s %14s %10s %14s %14s %10s\n", "nodes", "select ns/node", "portable",
                  "off/on", "refresh MB/s", "portable", "on/off");
      std::set<std::string> sizes;
      for (const auto& [args, figures] : select_portable) sizes.insert(args);
      for (const auto& [args, figures] : refresh_portable) sizes.insert(args);
      for (const std::string& args : sizes) {
        double on_select = figure(select, args, "ns_per_node");
        double off_select = figure(select_portable, args, "ns_per_node");
        double on_refresh = figure(refresh, args, "MB_per_s");
        double off_refresh = figure(refresh_portable, args, "MB_per_s");
        std::printf("%10s %14.1f %14.1f %10.2f %14.1f %14.1f %10.2f\n", args.c_str(), on_select,
                    off_select, on_select > 0 ? off_select / on_select : 0.0, on_refresh,
                    off_refresh, off_refresh > 0 ? on_refresh / off_refresh : 0.0);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> figures_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = take_fleet_sizes(argc, argv);
  tarnwick_bench::register_selection_benchmarks(sizes);
  tarnwick_bench::register_registry_benchmarks(sizes);
  tarnwick_bench::register_reader_benchmarks();
  tarnwick_bench::register_loop_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
