#include "tarnwick_platform/internal/loop_host.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/core/loop_bodies.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_platform::internal {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

using IntervalField = double control_plane::ControlPlaneConfig::*;

// The interval the calling thread's next wait is for: the loop bodies read it just before each
// wait, on the waiting thread (core/loop_bodies.hpp), so a re-timed wait can read it again.
thread_local IntervalField waiting_for = nullptr;
// The count of re-timings when the calling thread last read its interval: one that came after the
// read (between it and the start of the wait) is then seen, and the interval read again.
thread_local std::uint64_t read_at_retiming = 0;

}  // namespace

LoopHost::LoopHost(LoopHostParts parts)
    : owner(std::move(parts.owner)),
      registry(std::move(parts.registry)),
      dispatch_fn(std::move(parts.dispatch_fn)),
      sync_fn(std::move(parts.sync_fn)),
      on_error(std::move(parts.on_error)),
      config(std::move(parts.config)),
      observer(std::move(parts.observer)),
      wake_(std::make_shared<StopEvent>()) {}

double LoopHost::sync_interval_seconds() const {
  waiting_for = &control_plane::ControlPlaneConfig::sync_interval_seconds;
  read_at_retiming = retimings_.load();  // before the read: a re-timing after it is then seen
  return config()->sync_interval_seconds;
}

double LoopHost::test_interval_seconds() const {
  waiting_for = &control_plane::ControlPlaneConfig::test_interval_seconds;
  read_at_retiming = retimings_.load();
  return config()->test_interval_seconds;
}

bool LoopHost::wait(double seconds) const {
  // A wait that does not block (<= 0), or that is refused (NaN), has nothing to re-time: the stop
  // event answers alone, as cheaply as a loop turning back to back needs.
  if (!(seconds > 0.0)) return stop_.wait(seconds);
  // The first wait is StopEvent::wait's own, limit unchanged; only a re-timed one counts what has
  // passed since the start.
  const Clock::time_point started = Clock::now();
  double limit = seconds;
  for (;;) {
    // The event is taken before the interval is read again, so that a re-timing after that read
    // sets the event this wait then waits on.
    std::uint64_t retimings = 0;
    std::shared_ptr<const StopEvent> wake = current_wake(retimings);
    if (stop_.is_set()) return true;
    if (retimings != read_at_retiming) {
      // Re-timed since the interval was read (during this wait, or just before it began): the
      // interval in force now, from the start of this wait.
      read_at_retiming = retimings;
      if (waiting_for != nullptr) seconds = (*config()).*waiting_for;
      limit = seconds - seconds_since(started);  // NaN and +inf stay what they are
    }
    if (!wake->wait(limit)) return stop_.is_set();
    if (stop_.is_set()) return true;
  }
}

bool LoopHost::has_credentials_for_any() {
  return core::has_credentials_for_any(
      cloud::providers_with_api(),
      [](const std::string& provider) { return credentials::has_credentials(provider); });
}

void LoopHost::sync() {
  if (!observer) {
    sync_fn(shared_registry());
    return;
  }
  observer->sync_began();
  const Clock::time_point started = Clock::now();
  try {
    sync_fn(shared_registry());
  } catch (...) {  // a request to exit too: the turn has ended either way
    observer->sync_failed(seconds_since(started));
    throw;
  }
  observer->sync_completed(seconds_since(started));
}

void LoopHost::scheduling_pass() {
  if (!observer) {
    const std::shared_ptr<const control_plane::ControlPlaneConfig> in_force = config();
    (void)control_plane::dispatch_scheduled_tests(shared_registry(), dispatch_fn, *in_force);
    return;
  }
  observer->pass_began();
  const Clock::time_point started = Clock::now();
  control_plane::ScheduleDecision decision;
  try {
    const std::shared_ptr<const control_plane::ControlPlaneConfig> in_force = config();
    decision = control_plane::dispatch_scheduled_tests(shared_registry(), dispatch_fn, *in_force);
  } catch (...) {  // a request to exit too: the turn has ended either way
    observer->pass_failed(seconds_since(started));
    throw;
  }
  observer->pass_completed(std::move(decision), seconds_since(started));
}

void LoopHost::request_stop() {
  stop_.set();
  current_wake()->set();  // a wait that took an older one was woken when it was replaced
}

void LoopHost::intervals_changed() {
  auto fresh = std::make_shared<StopEvent>();
  std::shared_ptr<StopEvent> replaced;
  {
    std::lock_guard lock(wake_mutex_);
    replaced = std::exchange(wake_, std::move(fresh));
    retimings_.fetch_add(1);
  }
  replaced->set();
}

registry::TrustRegistry& LoopHost::shared_registry() const {
  // A null registry is stored as given and fails here, as an ordinary exception, at each turn.
  if (!registry) throw std::invalid_argument(owner + ": the registry is null");
  return *registry;
}

std::shared_ptr<StopEvent> LoopHost::current_wake() const {
  std::lock_guard lock(wake_mutex_);
  return wake_;
}

std::shared_ptr<StopEvent> LoopHost::current_wake(std::uint64_t& retimings) const {
  std::lock_guard lock(wake_mutex_);
  retimings = retimings_.load();
  return wake_;
}

}  // namespace tarnwick_platform::internal
