// The process's own figures under the names every Prometheus client library's process collector
// uses (process_start_time_seconds, process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds), read from /proc/self, so that
// the dashboards and alerts written for any exporter work here too.
//
//   tarnwick_host::ProcessFigures figures = tarnwick_host::read_process_figures();
//
// Hand-written: the client library that has such a collector (prometheus-cpp) brings its own
// registry and HTTP server, which this program's exposition does not need; the collector itself is
// a few reads of /proc.
//
// Thread-safety: any thread; reads /proc and nothing else.
#pragma once

#include <optional>

namespace tarnwick_host {

// Each figure is absent when /proc does not tell it (no sample is written then).
struct ProcessFigures {
  std::optional<double> start_time_seconds;  // Unix time
  std::optional<double> cpu_seconds;         // user + system
  std::optional<double> resident_memory_bytes;
  std::optional<double> virtual_memory_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;  // the soft limit
};

ProcessFigures read_process_figures();

}  // namespace tarnwick_host
