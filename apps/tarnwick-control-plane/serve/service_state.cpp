/*
 * Keeps the service's counters, timings and loop records behind one mutex and hands out copies of
 * them. begin_work marks a turn as under way, and the matching record call counts it, times it and
 * clears the mark through end_work. Errors live in a separate bounded queue, which snapshot()
 * joins to the copied record.
 */
#include "serve/service_state.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::Instant;

void DurationHistogram::observe(double seconds) {
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // Counts are cumulative: 0.3 s raises the bucket for 0.5 s and the eight above it. A duration
    // over 600 s raises no bucket and shows only in the count and the sum.
    if (seconds <= kBuckets[i]) ++le[i];
  }
  sum_seconds += seconds;
  ++count;
}

ServiceState::ServiceState() { record_.started_at = tarnwick_platform::UTC.now(); }

void ServiceState::begin_work(Loop loop) {
  auto steady = std::chrono::steady_clock::now();
  auto at = tarnwick_platform::UTC.now();
  std::lock_guard lock(mutex_);
  LoopRecord& record = loop == Loop::kSync ? record_.sync : record_.scheduler;
  record.in_progress_since = steady;
  record.in_progress_since_at = at;
}

// The caller must already hold the mutex, since this takes no lock itself.
void ServiceState::end_work(LoopRecord& record, Instant at) {
  record.in_progress_since.reset();
  record.in_progress_since_at.reset();
  record.last_end = at;
}

void ServiceState::record_sync(Instant at, bool initial, double seconds) {
  std::lock_guard lock(mutex_);
  // The start-up load still sets the last success below, so readiness can hold before the first
  // sync turn ends.
  if (!initial) {
    ++record_.syncs_succeeded;
    record_.sync_durations.observe(seconds);
  }
  end_work(record_.sync, at);
  record_.sync.last_success = at;
  record_.sync.last_success_steady = std::chrono::steady_clock::now();
}

void ServiceState::record_failed_sync(Instant at, double seconds) {
  std::lock_guard lock(mutex_);
  ++record_.syncs_failed;
  record_.sync_durations.observe(seconds);
  end_work(record_.sync, at);
  record_.sync.last_failure = at;
}

void ServiceState::record_pass(cp::ScheduleDecision decision, Instant at, double seconds) {
  // Allocated before the lock is taken, so other threads do not wait for it.
  auto shared = std::make_shared<const cp::ScheduleDecision>(std::move(decision));
  // Locals are destroyed in reverse order, so the lock, declared after this pointer, is released
  // before the old decision is freed. Swapping the two declarations would free it under the lock.
  std::shared_ptr<const cp::ScheduleDecision> previous;  // freed outside the lock
  std::lock_guard lock(mutex_);
  ++record_.passes_succeeded;
  record_.pass_durations.observe(seconds);
  previous = std::exchange(record_.last_decision, std::move(shared));
  end_work(record_.scheduler, at);
  record_.scheduler.last_success = at;
  record_.scheduler.last_success_steady = std::chrono::steady_clock::now();
}

void ServiceState::record_failed_pass(Instant at, double seconds) {
  std::lock_guard lock(mutex_);
  ++record_.passes_failed;
  record_.pass_durations.observe(seconds);
  end_work(record_.scheduler, at);
  record_.scheduler.last_failure = at;
}

void ServiceState::record_dispatch(std::size_t nodes, double seconds, bool went_through) {
  std::lock_guard lock(mutex_);
  record_.dispatch_durations.observe(seconds);
  if (!went_through) return;
  ++record_.dispatches;
  record_.dispatched_nodes += nodes;
}

void ServiceState::record_error(const std::string& loop, const std::string& message, Instant at) {
  std::lock_guard lock(mutex_);
  (loop == "sync" ? record_.sync_errors_reported : record_.scheduler_errors_reported) += 1;
  auto same = std::find_if(errors_.begin(), errors_.end(), [&](const ErrorRecord& e) {
    return e.loop == loop && e.message == message;
  });
  if (same != errors_.end()) {
    // A repeated error moves to the back with its first time kept. The queue thus stays ordered by
    // last sighting, and the entry dropped when it is full is the one unseen for longest.
    ErrorRecord merged = std::move(*same);
    errors_.erase(same);
    merged.last = at;
    ++merged.count;
    errors_.push_back(std::move(merged));
    return;
  }
  errors_.push_back({at, at, loop, message, 1});
  if (errors_.size() > kErrorsKept) errors_.pop_front();
}

ServiceSnapshot ServiceState::snapshot() const {
  std::lock_guard lock(mutex_);
  // The decision is shared by pointer, not copied, which keeps the time under the lock short.
  ServiceSnapshot copy = record_;
  copy.last_errors.assign(errors_.begin(), errors_.end());
  return copy;
}

std::pair<LoopRecord, LoopRecord> ServiceState::loops() const {
  std::lock_guard lock(mutex_);
  return {record_.sync, record_.scheduler};
}

}  // namespace tarnwick_host
