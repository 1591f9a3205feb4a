// The start and stop of the two loop threads, written once for every loop host.
//
// `LoopLifecycle<Host>` owns the list of thread handles; the host (loop_bodies.hpp), shared with
// the threads, owns everything they use, the stop event included. Each thread holds the host by a
// shared pointer, so a thread that outlives its join, and then its owner, never touches freed
// memory.
//
//   auto host = std::make_shared<MyHost>(...);
//   LoopLifecycle<MyHost> loops(host);
//   loops.start();          // "cp-sync", then "cp-scheduler"
//   loops.stop(5.0);        // set the event, join each thread for up to 5 s
//
// The host must also have `StopEvent& stop_event()`.
//
// Thread-safety: `start`, `stop` and `threads` are for one controlling thread, one call at a time.
// Pitfall: the event is never cleared, so a stopped lifecycle stays stopped; `start` after `stop`
// runs two threads that find the event set and end (the sync thread after its first pass).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "tarnwick_platform/core/loop_bodies.hpp"
#include "tarnwick_platform/daemon_thread.hpp"

namespace tarnwick_platform::core {

template <class Host>
class LoopLifecycle {
 public:
  explicit LoopLifecycle(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  // Creates both threads, lists them (sync first), then starts them in that order. Looks neither
  // at the list it replaces nor at the event. A failure before the list is replaced leaves it
  // unchanged; a failure to start a thread propagates with both listed and the first one running.
  void start() {
    auto sync = std::make_shared<DaemonThread>(
        "cp-sync", [host = host_] { sync_loop(*host); }, DaemonThreadOptions{.daemon = true});
    auto scheduler = std::make_shared<DaemonThread>(
        "cp-scheduler", [host = host_] { scheduler_loop(*host); },
        DaemonThreadOptions{.daemon = true});
    threads_ = {std::move(sync), std::move(scheduler)};
    for (const auto& thread : threads_) thread->start();
  }

  // Sets the stop event, then joins each listed thread with the whole `timeout_seconds` (<= 0: no
  // wait; infinity: no limit; NaN throws std::invalid_argument after the event is set). Whether a
  // join timed out is not reported: a thread still busy ends at its next wait.
  void stop(double timeout_seconds) {
    host_->stop_event().set();
    for (const auto& thread : threads_) thread->join(timeout_seconds);
  }

  const std::vector<std::shared_ptr<DaemonThread>>& threads() const noexcept { return threads_; }
  Host& host() const noexcept { return *host_; }

 private:
  std::shared_ptr<Host> host_;
  std::vector<std::shared_ptr<DaemonThread>> threads_;
};

}  // namespace tarnwick_platform::core
