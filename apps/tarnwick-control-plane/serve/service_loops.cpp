/*
 * Runs the sync and scheduler loops on the library's LoopHost and copies what happens in them into
 * a ServiceState. make_host joins the parts: an observer records the start and end of each turn,
 * an error callback records and then writes failures, and a config source hands out the settings
 * in force. LoopLifecycle owns the threads, and ServiceLoops forwards start, stop and re-timing to
 * it. Dispatches are recorded separately, by wrapping the dispatch function before it is passed
 * in.
 */
#include "serve/service_loops.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "tarnwick_platform/internal/loop_host.hpp"

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::UTC;
using tarnwick_platform::internal::LoopHost;

namespace {

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Each sync and pass as the loop host sees it, recorded in the state that the status page,
// /healthz, /readyz and /metrics read: under way from its start, then its end, its duration and a
// pass's decision.
class StateRecorder final : public tarnwick_platform::internal::LoopObserver {
 public:
  explicit StateRecorder(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  // Each start recorded here is cleared by the matching completed or failed call. If neither
  // comes, the turn stays under way and its running time grows until the health check calls it
  // stuck.
  void sync_began() override { state_->begin_work(Loop::kSync); }
  void pass_began() override { state_->begin_work(Loop::kScheduler); }
  void sync_completed(double seconds) override {
    state_->record_sync(UTC.now(), /*initial=*/false, seconds);
  }
  void pass_completed(cp::ScheduleDecision decision, double seconds) override {
    state_->record_pass(std::move(decision), UTC.now(), seconds);
  }
  void sync_failed(double seconds) override { state_->record_failed_sync(UTC.now(), seconds); }
  void pass_failed(double seconds) override { state_->record_failed_pass(UTC.now(), seconds); }

 private:
  const std::shared_ptr<ServiceState> state_;
};

// A failure the loop survives: recorded, then written by `errors`, or else by the library's
// default reporter.
cp::ErrorFn recording_errors(std::shared_ptr<ServiceState> state,
                             std::shared_ptr<ErrorLog> errors) {
  // The state is updated before anything is written, so the failure is already in the record when
  // the log line is produced. The lambda owns both pointers and so keeps them alive as long as the
  // host holds the callback.
  return [state = std::move(state), errors = std::move(errors)](const std::string& loop,
                                                                const std::exception& e) {
    state->record_error(loop, e.what(), UTC.now());
    if (errors) {
      errors->report(loop, e.what());
    } else {
      cp::_default_log_error(loop, e);
    }
  };
}

// The configuration of the settings in force at the call, kept alive with them.
tarnwick_platform::internal::ConfigSource config_in_force(
    std::shared_ptr<const CurrentSettings> settings) {
  return [settings = std::move(settings)] {
    std::shared_ptr<const RunSettings> now = settings->get();
    // This pointer shares ownership of the whole RunSettings but points at its config member. A
    // turn holding it keeps its settings alive even after a reload has put others in force.
    return std::shared_ptr<const cp::ControlPlaneConfig>(now, &now->config);
  };
}

std::shared_ptr<LoopHost> make_host(
    std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry,
    cp::DispatchFn dispatch_fn, std::shared_ptr<const CurrentSettings> settings,
    ServiceLoopsOptions options) {
  // Missing parts are refused here, before the host exists, rather than failing later on a loop
  // thread. The error log is not checked because it may be absent.
  if (!registry || !settings || !options.state || !options.sync_fn || !dispatch_fn) {
    throw std::invalid_argument(
        "ServiceLoops: registry, dispatch, settings, sync and "
        "state are all required");
  }
  // The recorder takes its copy of the state first, because options.state is moved into the error
  // callback below and is null afterwards.
  auto recorder = std::make_shared<StateRecorder>(options.state);
  return std::make_shared<LoopHost>(tarnwick_platform::internal::LoopHostParts{
      .owner = "ServiceLoops",
      .registry = std::move(registry),
      .dispatch_fn = std::move(dispatch_fn),
      .sync_fn = std::move(options.sync_fn),
      .on_error = recording_errors(std::move(options.state), std::move(options.errors)),
      .config = config_in_force(std::move(settings)),
      .observer = std::move(recorder)});
}

}  // namespace

ServiceLoops::ServiceLoops(std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry,
                           cp::DispatchFn dispatch_fn,
                           std::shared_ptr<const CurrentSettings> settings,
                           ServiceLoopsOptions options)
    : lifecycle_(make_host(std::move(registry), std::move(dispatch_fn), std::move(settings),
                           std::move(options))) {}

ServiceLoops::~ServiceLoops() {
  try {
    // Exceptions must not leave a destructor, which would end the process.
    stop(5.0);
  } catch (...) {  // a destructor reports nothing; stop(5.0) has no failure of its own
  }
}

void ServiceLoops::start() { lifecycle_.start(); }

void ServiceLoops::stop(double timeout_seconds) {
  // The host gets the stop request first; the lifecycle then stops within the given timeout.
  lifecycle_.host().request_stop();
  lifecycle_.stop(timeout_seconds);
}

void ServiceLoops::settings_replaced() { lifecycle_.host().intervals_changed(); }

bool ServiceLoops::loop_alive(const std::string& loop) const {
  // Loop "sync" runs on the thread named "cp-sync". A name that matches no thread gives false,
  // just as an ended loop does.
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

cp::DispatchFn counting_dispatches(std::shared_ptr<ServiceState> state, cp::DispatchFn dispatch) {
  return [state = std::move(state), dispatch = std::move(dispatch)](
             const std::vector<std::string>& node_ids, const std::string& mode,
             std::int64_t parallel) {
    auto started = std::chrono::steady_clock::now();
    try {
      dispatch(node_ids, mode, parallel);
    } catch (...) {
      // The failed call is timed, then the same exception goes on to the caller, so the pass still
      // fails. The node count passed here is not added to the totals.
      state->record_dispatch(node_ids.size(), seconds_since(started), /*went_through=*/false);
      throw;
    }
    // This stands outside the try block so that a failure while recording is not taken for a
    // failed dispatch and recorded a second time.
    state->record_dispatch(node_ids.size(), seconds_since(started));
  };
}

bool ServiceLoops::has_credentials_for_any() { return LoopHost::has_credentials_for_any(); }

}  // namespace tarnwick_host
