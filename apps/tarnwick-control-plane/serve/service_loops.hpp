// The program's sync and scheduler loops: the library's loop bodies, lifecycle and loop host
// (tarnwick_platform/core/loop_lifecycle.hpp, tarnwick_platform/internal/loop_host.hpp), the ones
// ControlPlaneLoops runs on, with an observer that records each turn in a ServiceState: the
// decision and the duration of every pass, each sync and each reported failure
// (`counting_dispatches` counts the dispatches that go through). ControlPlaneLoops drops the
// decision inside its loop, so the program runs the same host with an observer of its own.
//
//   ServiceLoops loops(registry, counting_dispatches(state, sink.dispatch), in_force,
//                      {.sync_fn = fleet.sync_fn, .state = state});
//   loops.start();            // "cp-sync", then "cp-scheduler"
//   loops.stop(5.0);
//   loops.loop_alive("sync"); // false once that thread has ended
//
// The loops behave as ControlPlaneLoops' do: the first sync at once, the first pass one interval
// after the start, fixed delay, ordinary failures of the sync callback or the pass reported
// through `on_error` and survived. Errors are recorded, then written by the ErrorLog given (the
// library's line, with the time, a repeated one counted) or else by the library's default reporter.
// Each sync and pass is recorded as under way from its start, so that one that never returns shows.
//
// The settings come from a CurrentSettings, read afresh at each wait and at the start of each turn,
// so that settings replaced by a reload take effect at the loops' next waits. After
// `settings_replaced`, a wait in progress is re-timed: it lasts the new interval counted from its
// start (ending at once when that has passed), so that a shorter interval or a provider's new
// secret need not wait out the old interval. A turn already begun ends with the settings it began
// with.
//
// Thread-safety: construct, `start` and `stop` from the controlling thread; `loop_alive` and
// `has_credentials_for_any` from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "serve/current_settings.hpp"
#include "serve/error_log.hpp"
#include "serve/service_state.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/core/loop_lifecycle.hpp"

namespace tarnwick_platform::internal {
class LoopHost;
}

namespace tarnwick_host {

struct ServiceLoopsOptions {
  tarnwick_platform::control_plane::SyncFn sync_fn;  // required: the fleet source's refresh
  std::shared_ptr<ServiceState> state;               // required
  // Where the failures are written (error_log.hpp); absent: the library's default reporter.
  std::shared_ptr<ErrorLog> errors;
};

class ServiceLoops {
 public:
  ServiceLoops(std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry,
               tarnwick_platform::control_plane::DispatchFn dispatch_fn,
               std::shared_ptr<const CurrentSettings> settings, ServiceLoopsOptions options);
  ~ServiceLoops();  // stops as stop(5.0) does
  ServiceLoops(const ServiceLoops&) = delete;
  ServiceLoops& operator=(const ServiceLoops&) = delete;

  // As ControlPlaneLoops::start / stop (see tarnwick_platform/control_plane.hpp).
  void start();
  void stop(double timeout_seconds);

  // True while the loop's thread ("sync" or "scheduler") runs; false before start and after it
  // ended, whether on the stop event or by a failure its body does not survive.
  bool loop_alive(const std::string& loop) const;
  // True when some thread is still running (after a stop whose join ran out).
  bool any_alive() const;

  // Re-times the waits in progress to the intervals in force now (see above). Any thread.
  // Throws std::bad_alloc, re-timing nothing.
  void settings_replaced();

  // As ControlPlaneLoops::_has_credentials_for_any.
  static bool has_credentials_for_any();

 private:
  tarnwick_platform::core::LoopLifecycle<tarnwick_platform::internal::LoopHost> lifecycle_;
};

// `dispatch`, recording in `state` each call and its duration; one that throws counts only in the
// durations (and fails the pass).
tarnwick_platform::control_plane::DispatchFn counting_dispatches(
    std::shared_ptr<ServiceState> state, tarnwick_platform::control_plane::DispatchFn dispatch);

}  // namespace tarnwick_host
