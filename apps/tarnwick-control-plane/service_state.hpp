// What the running service has done, for /metrics, /healthz, /readyz and the status page: passes
// and syncs counted, the last decision, the last errors, a histogram of pass durations.
//
//   auto state = std::make_shared<tarnwick_host::ServiceState>();
//   state->record_pass(std::move(decision), tarnwick_platform::UTC.now(), 0.004);
//   tarnwick_host::ServiceSnapshot now = state->snapshot();
//
// The loop threads record (service_loops.hpp), the HTTP threads read (status_server.hpp). The
// loops themselves keep no state; this is the host's own bookkeeping around them.
//
// Thread-safety: every member may be called from any thread; one mutex guards the record, held
// only to copy numbers and to swap the shared decision, never while anything else runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// Whether this instance leads (leader_lock.hpp); without a lock there is nothing to export.
// kUnknown: a lock check has gone unanswered past its bound, so the instance cannot say.
enum class LeaderState { kNoLockConfigured, kLeads, kFollows, kNotLeading, kUnknown };

struct ErrorRecord {
  tarnwick_platform::Instant at;
  std::string loop;  // "sync" or "scheduler"
  std::string message;
};

struct ServiceSnapshot {
  // Upper bounds of the pass-duration buckets, in seconds; the last bucket (+Inf) is implied.
  static constexpr std::array<double, 12> kPassDurationBuckets = {
      0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0, 30.0, 60.0, 300.0};

  std::uint64_t passes_succeeded = 0;
  std::uint64_t passes_failed = 0;
  std::uint64_t syncs_succeeded = 0;
  std::uint64_t syncs_failed = 0;
  std::uint64_t dispatches = 0;        // dispatch calls that went through
  std::uint64_t dispatched_nodes = 0;  // node ids in them
  std::uint64_t sync_errors_reported = 0;
  std::uint64_t scheduler_errors_reported = 0;
  // Cumulative counts per bucket (Prometheus' `le` semantics), then +Inf = every pass.
  std::array<std::uint64_t, kPassDurationBuckets.size()> pass_duration_le{};
  double pass_duration_sum_seconds = 0.0;
  std::uint64_t pass_duration_count = 0;

  // The decision of the last successful pass, made at last_successful_pass.
  std::shared_ptr<const tarnwick_platform::control_plane::ScheduleDecision> last_decision;
  std::optional<tarnwick_platform::Instant> last_successful_sync;  // the first load counts
  std::optional<tarnwick_platform::Instant> last_successful_pass;
  std::vector<ErrorRecord> last_errors;  // oldest first, at most kErrorsKept

  // A fleet load or sync has succeeded.
  bool ready() const noexcept { return last_successful_sync.has_value(); }
};

class ServiceState {
 public:
  static constexpr std::size_t kErrorsKept = 20;

  // A fleet load or sync that succeeded (`initial`: the load at start-up, not a sync turn).
  void record_sync(tarnwick_platform::Instant at, bool initial = false);
  void record_failed_sync();
  // A pass that returned its decision after `seconds`.
  void record_pass(tarnwick_platform::control_plane::ScheduleDecision decision,
                   tarnwick_platform::Instant at, double seconds);
  void record_failed_pass(double seconds);
  // A dispatch call that returned, with `nodes` ids.
  void record_dispatch(std::size_t nodes);
  // A failure that a loop reported through its error path.
  void record_error(const std::string& loop, const std::string& message,
                    tarnwick_platform::Instant at);

  ServiceSnapshot snapshot() const;
  // snapshot().ready(), without the copy (for a readiness probe).
  bool ready() const;

 private:
  void count_duration(double seconds);

  mutable std::mutex mutex_;
  ServiceSnapshot record_;
  std::deque<ErrorRecord> errors_;
};

}  // namespace tarnwick_host
