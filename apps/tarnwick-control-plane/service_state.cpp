/*
 * Keeps the service's counters, latest decision and recent errors behind one mutex. Recording
 * methods update the record in place, and readers take a copy, so a snapshot shows one consistent
 * moment and can be used without the lock.
 */
#include "service_state.hpp"

#include <utility>

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;

void ServiceState::record_sync(tarnwick_platform::Instant at, bool initial) {
  std::lock_guard lock(mutex_);
  // The start-up load sets the time, which makes the service ready, but is not counted as a sync.
  if (!initial) ++record_.syncs_succeeded;
  record_.last_successful_sync = at;
}

void ServiceState::record_failed_sync() {
  std::lock_guard lock(mutex_);
  ++record_.syncs_failed;
}

void ServiceState::record_pass(cp::ScheduleDecision decision, tarnwick_platform::Instant at,
                               double seconds) {
  auto shared = std::make_shared<const cp::ScheduleDecision>(std::move(decision));
  // Declared before the lock guard, so it is destroyed after the mutex is released; freeing a
  // large old decision then delays no other thread.
  std::shared_ptr<const cp::ScheduleDecision> previous;  // freed outside the lock
  std::lock_guard lock(mutex_);
  ++record_.passes_succeeded;
  count_duration(seconds);
  previous = std::exchange(record_.last_decision, std::move(shared));
  record_.last_successful_pass = at;
}

void ServiceState::record_failed_pass(double seconds) {
  std::lock_guard lock(mutex_);
  ++record_.passes_failed;
  count_duration(seconds);
}

void ServiceState::record_dispatch(std::size_t nodes) {
  std::lock_guard lock(mutex_);
  ++record_.dispatches;
  record_.dispatched_nodes += nodes;
}

void ServiceState::record_error(const std::string& loop, const std::string& message,
                                tarnwick_platform::Instant at) {
  std::lock_guard lock(mutex_);
  (loop == "sync" ? record_.sync_errors_reported : record_.scheduler_errors_reported) += 1;
  errors_.push_back({at, loop, message});
  // The 21st error pushes out the oldest.
  if (errors_.size() > kErrorsKept) errors_.pop_front();
}

ServiceSnapshot ServiceState::snapshot() const {
  std::lock_guard lock(mutex_);
  ServiceSnapshot copy = record_;
  // The errors live in a deque for cheap removal at the front; record_.last_errors itself stays
  // empty and is filled only in the copy.
  copy.last_errors.assign(errors_.begin(), errors_.end());
  return copy;
}

bool ServiceState::ready() const {
  std::lock_guard lock(mutex_);
  return record_.ready();
}

// The caller must hold mutex_, which is not recursive.
void ServiceState::count_duration(double seconds) {
  const auto& bounds = ServiceSnapshot::kPassDurationBuckets;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Cumulative: 0.03 s raises the nine buckets from 0.05 up to 300, while 400 s raises none and
    // shows only in the total count.
    if (seconds <= bounds[i]) ++record_.pass_duration_le[i];
  }
  record_.pass_duration_sum_seconds += seconds;
  ++record_.pass_duration_count;
}

}  // namespace tarnwick_host
