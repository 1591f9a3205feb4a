/*
 * Supplies the work for the control plane's sync and scheduler loops and records how each turn
 * ended. The nested host object wraps the library's sync and dispatch calls: a success is stored
 * in the shared ServiceState with its time, while a failure is counted and rethrown. A separate
 * error path then keeps the message and logs it. The outer class forwards start and stop to the
 * lifecycle object that owns the threads, and answers liveness questions by looking at those
 * threads.
 */
#include "service_loops.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::UTC;

// What the lifecycle object works through: it shares ownership of this object, which in turn
// shares the registry, configuration and state, so these stay valid as long as it does.
class ServiceLoops::Host {
 public:
  Host(std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry_in,
       cp::DispatchFn dispatch_in, std::shared_ptr<cp::ControlPlaneConfig> config_in,
       ServiceLoopsOptions options)
      : registry(std::move(registry_in)),
        dispatch_fn(std::move(dispatch_in)),
        config(std::move(config_in)),
        state(std::move(options.state)),
        sync_fn(std::move(options.sync_fn)) {
    // Tests the members, not the parameters, which have been moved from by now. An empty function
    // is refused here rather than throwing std::bad_function_call in the middle of a turn.
    if (!registry || !config || !state || !sync_fn || !dispatch_fn) {
      throw std::invalid_argument(
          "ServiceLoops: registry, dispatch, configuration, sync and "
          "state are all required");
    }
  }

  tarnwick_platform::StopEvent& stop_event() noexcept { return stop; }

  // Read through the shared configuration at each call; no copy of the interval is kept here.
  double sync_interval_seconds() const { return config->sync_interval_seconds; }
  double test_interval_seconds() const { return config->test_interval_seconds; }
  bool wait(double seconds) const { return stop.wait(seconds); }

  static bool has_credentials_for_any() {
    return tarnwick_platform::core::has_credentials_for_any(
        tarnwick_platform::cloud::providers_with_api(), [](const std::string& provider) {
          return tarnwick_platform::credentials::has_credentials(provider);
        });
  }

  void sync() {
    try {
      sync_fn(*registry);
    } catch (const std::exception&) {
      // Counts the failure only. The rethrow lets the caller see it, and the message is stored
      // separately by guarded, so the failure counter and the reported-error counter are distinct.
      state->record_failed_sync();
      throw;
    }
    state->record_sync(UTC.now());
  }

  void scheduling_pass() {
    // The steady clock keeps a change of the wall clock from distorting the duration. The time
    // stored beside the decision comes from UTC instead, since readers need a date.
    auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Declared outside the try block so that record_pass runs after it: an exception thrown while
    // recording is not counted as a failed pass.
    cp::ScheduleDecision decision;
    try {
      decision = cp::dispatch_scheduled_tests(*registry, dispatch_fn, *config);
    } catch (const std::exception&) {
      // A failed pass still contributes its duration, so the histogram covers failures as well as
      // successes.
      state->record_failed_pass(seconds());
      throw;
    }
    state->record_pass(std::move(decision), UTC.now(), seconds());
  }

  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    // Only std::exception counts as ordinary; everything else ends the thread, as in the library.
    try {
      work();
    } catch (const std::exception& e) {
      std::string name(loop);
      // Recorded before it is logged, so the status readers have the error even if logging throws.
      state->record_error(name, e.what(), UTC.now());
      cp::_default_log_error(name, e);
    }
  }

  const std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry;
  const cp::DispatchFn dispatch_fn;
  const std::shared_ptr<cp::ControlPlaneConfig> config;
  const std::shared_ptr<ServiceState> state;
  const cp::SyncFn sync_fn;
  tarnwick_platform::StopEvent stop;
};

ServiceLoops::ServiceLoops(std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry,
                           cp::DispatchFn dispatch_fn,
                           std::shared_ptr<cp::ControlPlaneConfig> config,
                           ServiceLoopsOptions options)
    : lifecycle_(std::make_shared<Host>(std::move(registry), std::move(dispatch_fn),
                                        std::move(config), std::move(options))) {}

ServiceLoops::~ServiceLoops() {
  try {
    lifecycle_.stop(5.0);
  } catch (...) {  // a destructor reports nothing; stop(5.0) has no failure of its own
  }
}

void ServiceLoops::start() { lifecycle_.start(); }

void ServiceLoops::stop(double timeout_seconds) { lifecycle_.stop(timeout_seconds); }

// The thread name is "cp-" plus the loop's name, so "sync" looks for "cp-sync". A name that no
// thread carries gives false, the same answer as for a thread that has ended.
bool ServiceLoops::loop_alive(const std::string& loop) const {
  std::string thread_name = "cp-" + loop;
  for (const auto& thread : lifecycle_.threads()) {
    if (thread->name() == thread_name) return thread->is_alive();
  }
  return false;
}

bool ServiceLoops::any_alive() const {
  for (const auto& thread : lifecycle_.threads()) {
    if (thread->is_alive()) return true;
  }
  return false;
}

// Wraps a dispatch function so that calls going through it are counted. The wrapper shares
// ownership of the state and may outlive the caller's own pointer.
cp::DispatchFn counting_dispatches(std::shared_ptr<ServiceState> state, cp::DispatchFn dispatch) {
  return [state = std::move(state), dispatch = std::move(dispatch)](
             const std::vector<std::string>& node_ids, const std::string& mode,
             std::int64_t parallel) {
    dispatch(node_ids, mode, parallel);
    // Reached only when dispatch returned without throwing. A call with three node ids adds 1 to
    // the dispatches and 3 to the dispatched nodes.
    state->record_dispatch(node_ids.size());
  };
}

bool ServiceLoops::has_credentials_for_any() { return Host::has_credentials_for_any(); }

}  // namespace tarnwick_host
