// The loop host of the two background loops (core/loop_bodies.hpp), written once for every C++
// owner of the loops: ControlPlaneLoops runs its threads over one, and the host program's service
// loops run theirs over one with an observer that records each turn (its state, health and
// metrics). What a turn does, how a wait is made and which failures a loop survives are here
// alone; an owner chooses only where the configuration comes from and who is told.
//
//   auto host = std::make_shared<internal::LoopHost>(internal::LoopHostParts{
//       .owner = "ServiceLoops", .registry = registry, .dispatch_fn = dispatch,
//       .sync_fn = sync, .on_error = report,
//       .config = [config] { return config; },  // or the copy a reload replaces
//       .observer = recorder});
//   core::LoopLifecycle<internal::LoopHost> loops(host);
//   loops.start();                 // "cp-sync", then "cp-scheduler"
//   host->intervals_changed();     // the waits in progress re-read their interval
//   host->request_stop();          // before loops.stop(timeout): ends every wait at once
//   loops.stop(5.0);
//
// A turn: the sync calls `sync_fn(*registry)`; the pass runs dispatch_scheduled_tests over the
// registry with the configuration in force at its start, held for the whole pass. Inside
// `guarded` an ordinary failure (std::exception) goes to `on_error(loop, e)` and the loop goes
// on; every other thrown value (abi::__forced_unwind, a request to exit) passes through and ends
// the thread. The observer, when there is one, sees each sync and pass begin and end, with its
// steady-clock duration and, for a pass, its decision; it sees a failed one too, whatever was
// thrown, before that failure goes on its way. Without an observer no clock is read.
//
// Waits: each is StopEvent::wait's own for the loop's interval (<= 0 does not wait, +inf waits for
// the stop, NaN throws std::invalid_argument, a deadline is rounded up). After
// `intervals_changed`, a wait in progress reads its loop's interval again from the configuration
// in force and lasts that long counted from its own start, ending at once when that has passed; so
// does a wait whose interval was read before the call and which began after it.
//
// Thread-safety: the loop members run on the loop threads (one loop each); `request_stop` and
// `intervals_changed` from any thread. `config` and the observer are called on the loop threads,
// both loops at once; so is `on_error`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace tarnwick_platform::internal {

// What an owner of the loops sees of each turn. Every call runs on the thread of the turn's loop
// ("cp-sync" for a sync, "cp-scheduler" for a pass; both may call at the same time). A call that
// throws ends the turn with that failure: from a `*_began` or `*_completed`, as a failure of the
// turn (reported by `guarded` when ordinary); from a `*_failed`, in place of the turn's own.
class LoopObserver {
 public:
  virtual ~LoopObserver() = default;

  // The turn is about to start its work.
  virtual void sync_began() = 0;
  virtual void pass_began() = 0;

  // The work returned, after `seconds` on the steady clock; a pass with its decision.
  virtual void sync_completed(double seconds) = 0;
  virtual void pass_completed(control_plane::ScheduleDecision decision, double seconds) = 0;

  // The work threw, whatever it threw (a request to exit too), after `seconds`; the failure goes
  // on when the call returns.
  virtual void sync_failed(double seconds) = 0;
  virtual void pass_failed(double seconds) = 0;
};

// The configuration in force, for one wait or one whole pass: the owner's shared record itself
// (the library's loops: a pointer that owns nothing, since the owner keeps the record alive as
// long as the host, and a turn then moves no count), or a copy that a reload replaces, owned by
// the pointer (the program's). Called at every interval read and at the start of every pass.
// Throws what it must to refuse (a null record); the failure is the loop's, as any other.
using ConfigSource = std::function<std::shared_ptr<const control_plane::ControlPlaneConfig>()>;

struct LoopHostParts {
  std::string owner;  // names the owner in the failure of a null registry: "ControlPlaneLoops"
  std::shared_ptr<registry::TrustRegistry> registry;  // null: each turn fails, as ordinary
  control_plane::DispatchFn dispatch_fn;
  control_plane::SyncFn sync_fn;    // called as given (an empty one fails each sync)
  control_plane::ErrorFn on_error;  // called as given (an empty one ends the loop at its report)
  ConfigSource config;              // required
  std::shared_ptr<LoopObserver> observer = nullptr;  // none: nobody is told
};

class LoopHost {
 public:
  // Stores the parts as given; starts nothing, calls nothing.
  explicit LoopHost(LoopHostParts parts);

  LoopHost(const LoopHost&) = delete;
  LoopHost& operator=(const LoopHost&) = delete;

  // --- The loop-host interface of core/loop_bodies.hpp, for the loop threads. ---

  // The loop's interval in the configuration in force; notes on the calling thread which loop's
  // interval its next wait is, so that `intervals_changed` can re-read it.
  double sync_interval_seconds() const;
  double test_interval_seconds() const;
  // True when the stop is requested (already, or during the wait); false when the interval ran
  // out. Throws std::invalid_argument for a NaN interval, and whatever `config` throws when the
  // interval is read again.
  bool wait(double seconds) const;
  // As ControlPlaneLoops::_has_credentials_for_any. Catches nothing.
  static bool has_credentials_for_any();
  void sync();
  void scheduling_pass();

  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    // Only std::exception counts as ordinary; abi::__forced_unwind and every other thrown value
    // pass through and end the thread.
    try {
      work();
    } catch (const std::exception& e) {
      on_error(std::string(loop), e);
    }
  }

  // --- For the owner. ---

  // The event LoopLifecycle sets at its stop. Setting it alone does not end a wait in progress:
  // call `request_stop` first.
  StopEvent& stop_event() noexcept { return stop_; }
  const StopEvent& stop_event() const noexcept { return stop_; }

  // Sets the stop event and ends every wait in progress. Idempotent; any thread.
  void request_stop();

  // Re-times every wait in progress (see above). Any thread. Throws std::bad_alloc, re-timing
  // nothing.
  void intervals_changed();

  const std::string owner;
  const std::shared_ptr<registry::TrustRegistry> registry;
  const control_plane::DispatchFn dispatch_fn;
  const control_plane::SyncFn sync_fn;
  const control_plane::ErrorFn on_error;
  const ConfigSource config;
  const std::shared_ptr<LoopObserver> observer;

 private:
  registry::TrustRegistry& shared_registry() const;
  std::shared_ptr<StopEvent> current_wake() const;
  // As above, with the count of re-timings that replaced it (read under the same lock).
  std::shared_ptr<StopEvent> current_wake(std::uint64_t& retimings) const;

  StopEvent stop_;
  // Set, and replaced by a fresh one, at each `intervals_changed`; set by `request_stop`. Every
  // wait waits on the one current at its start or at its last re-timing.
  mutable std::mutex wake_mutex_;
  std::shared_ptr<StopEvent> wake_;  // under `wake_mutex_`
  // How many re-timings there have been; raised under `wake_mutex_` as `wake_` is replaced, read
  // without it when a loop reads its interval.
  std::atomic<std::uint64_t> retimings_{0};
};

}  // namespace tarnwick_platform::internal
