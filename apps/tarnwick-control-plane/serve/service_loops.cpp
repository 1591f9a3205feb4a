#include "serve/service_loops.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::UTC;

namespace {

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

class ServiceLoops::Host {
 public:
  Host(std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry_in,
       cp::DispatchFn dispatch_in, std::shared_ptr<const CurrentSettings> settings_in,
       ServiceLoopsOptions options)
      : registry(std::move(registry_in)),
        dispatch_fn(std::move(dispatch_in)),
        settings(std::move(settings_in)),
        state(std::move(options.state)),
        errors(std::move(options.errors)),
        sync_fn(std::move(options.sync_fn)) {
    if (!registry || !settings || !state || !sync_fn || !dispatch_fn) {
      throw std::invalid_argument(
          "ServiceLoops: registry, dispatch, settings, sync and "
          "state are all required");
    }
  }

  tarnwick_platform::StopEvent& stop_event() noexcept { return stop; }

  // The loop bodies read the interval just before each wait, on the waiting thread
  // (loop_bodies.hpp): the thread notes which one, so that a wait can read it again.
  double sync_interval_seconds() const {
    waiting_for = &RunSettings::sync_interval;
    return RunSettings::sync_interval(*settings->get());
  }
  double test_interval_seconds() const {
    waiting_for = &RunSettings::test_interval;
    return RunSettings::test_interval(*settings->get());
  }

  // A timed wait for the stop that a reload re-times: the interval is read again and counted from
  // the start of the wait, so a shortened one that has passed already ends it at once.
  bool wait(double seconds) const {
    const auto started = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping || stop.is_set()) return true;
      if (std::isnan(seconds)) return stop.wait(seconds);  // throws, as the library's wait does
      std::uint64_t seen = reloads;
      auto woken = [&] { return stopping || reloads != seen; };
      if (seconds > kLongestTimedWaitSeconds) {  // inf, or past what the clock can hold
        wake.wait(lock, woken);
      } else {
        auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
        if (!wake.wait_until(lock, deadline, woken)) return stop.is_set();
      }
      if (reloads != seen && waiting_for != nullptr) seconds = waiting_for(*settings->get());
    }
  }

  void wake_for_stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
  }

  void wake_for_reload() {
    {
      std::lock_guard lock(mutex);
      ++reloads;
    }
    wake.notify_all();
  }

  static bool has_credentials_for_any() {
    return tarnwick_platform::core::has_credentials_for_any(
        tarnwick_platform::cloud::providers_with_api(), [](const std::string& provider) {
          return tarnwick_platform::credentials::has_credentials(provider);
        });
  }

  void sync() {
    state->begin_work(Loop::kSync);
    auto started = std::chrono::steady_clock::now();
    try {
      sync_fn(*registry);
    } catch (...) {  // a request to exit too: the turn has ended either way
      state->record_failed_sync(UTC.now(), seconds_since(started));
      throw;
    }
    state->record_sync(UTC.now(), /*initial=*/false, seconds_since(started));
  }

  void scheduling_pass() {
    state->begin_work(Loop::kScheduler);
    auto started = std::chrono::steady_clock::now();
    cp::ScheduleDecision decision;
    std::shared_ptr<const RunSettings> in_force = settings->get();  // for the whole pass
    try {
      decision = cp::dispatch_scheduled_tests(*registry, dispatch_fn, in_force->config);
    } catch (...) {  // a request to exit too: the turn has ended either way
      state->record_failed_pass(UTC.now(), seconds_since(started));
      throw;
    }
    state->record_pass(std::move(decision), UTC.now(), seconds_since(started));
  }

  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    // Only std::exception counts as ordinary; everything else ends the thread, as in the library.
    try {
      work();
    } catch (const std::exception& e) {
      std::string name(loop);
      state->record_error(name, e.what(), UTC.now());
      if (errors) {
        errors->report(name, e.what());
      } else {
        cp::_default_log_error(name, e);
      }
    }
  }

  const std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry;
  const cp::DispatchFn dispatch_fn;
  const std::shared_ptr<const CurrentSettings> settings;
  const std::shared_ptr<ServiceState> state;
  const std::shared_ptr<ErrorLog> errors;
  const cp::SyncFn sync_fn;
  tarnwick_platform::StopEvent stop;

 private:
  // About 30 years: a longer wait is one without a deadline.
  static constexpr double kLongestTimedWaitSeconds = 1e9;
  static thread_local double (*waiting_for)(const RunSettings&);
  mutable std::mutex mutex;
  mutable std::condition_variable wake;
  bool stopping = false;      // under `mutex`; set just before the stop event
  std::uint64_t reloads = 0;  // under `mutex`
};

thread_local double (*ServiceLoops::Host::waiting_for)(const RunSettings&) = nullptr;

ServiceLoops::ServiceLoops(std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry,
                           cp::DispatchFn dispatch_fn,
                           std::shared_ptr<const CurrentSettings> settings,
                           ServiceLoopsOptions options)
    : lifecycle_(std::make_shared<Host>(std::move(registry), std::move(dispatch_fn),
                                        std::move(settings), std::move(options))) {}

ServiceLoops::~ServiceLoops() {
  try {
    stop(5.0);
  } catch (...) {  // a destructor reports nothing; stop(5.0) has no failure of its own
  }
}

void ServiceLoops::start() { lifecycle_.start(); }

void ServiceLoops::stop(double timeout_seconds) {
  lifecycle_.host().wake_for_stop();
  lifecycle_.stop(timeout_seconds);
}

void ServiceLoops::settings_replaced() { lifecycle_.host().wake_for_reload(); }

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

cp::DispatchFn counting_dispatches(std::shared_ptr<ServiceState> state, cp::DispatchFn dispatch) {
  return [state = std::move(state), dispatch = std::move(dispatch)](
             const std::vector<std::string>& node_ids, const std::string& mode,
             std::int64_t parallel) {
    auto started = std::chrono::steady_clock::now();
    try {
      dispatch(node_ids, mode, parallel);
    } catch (...) {
      state->record_dispatch(node_ids.size(), seconds_since(started), /*went_through=*/false);
      throw;
    }
    state->record_dispatch(node_ids.size(), seconds_since(started));
  };
}

bool ServiceLoops::has_credentials_for_any() { return Host::has_credentials_for_any(); }

}  // namespace tarnwick_host
