// What the running service has done, for /metrics, /healthz, /readyz and the status page: passes,
// syncs and dispatches counted and timed, the work in progress and since when, the last decision,
// the last errors (a repeated one merged into one entry with its count).
//
//   auto state = std::make_shared<tarnwick_host::ServiceState>();
//   state->begin_work(tarnwick_host::Loop::kScheduler);
//   state->record_pass(std::move(decision), tarnwick_platform::UTC.now(), 0.004);
//   tarnwick_host::ServiceSnapshot now = state->snapshot();
//
// The loop threads record (service_loops.hpp), the HTTP threads and the watchdog read. The loops
// themselves keep no state; this is the host's own bookkeeping around them.
//
// Thread-safety: every member may be called from any thread; one mutex guards the record, held
// only to copy numbers and to swap the shared decision, never while anything else runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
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

enum class Loop { kSync, kScheduler };
inline const char* loop_name(Loop loop) { return loop == Loop::kSync ? "sync" : "scheduler"; }

using SteadyTime = std::chrono::steady_clock::time_point;

// Durations in seconds, counted into buckets whose upper bounds run from 25 us to 10 min: a pass
// over a small fleet takes tens of microseconds, a dispatch command or a database read may take
// minutes before its time limit ends it.
struct DurationHistogram {
  static constexpr std::array<double, 22> kBuckets = {
      0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
      0.1,      0.25,    0.5,    1.0,     2.5,    5.0,   10.0,   30.0,  60.0, 120.0, 600.0};

  // Cumulative counts per bucket (Prometheus' `le` semantics); +Inf is `count`.
  std::array<std::uint64_t, kBuckets.size()> le{};
  double sum_seconds = 0.0;
  std::uint64_t count = 0;

  void observe(double seconds);
};

// One loop's work: whether a turn is under way and when the last ones ended.
struct LoopRecord {
  std::optional<SteadyTime> in_progress_since;  // for how long (the steady clock)
  std::optional<tarnwick_platform::Instant> in_progress_since_at;  // the same instant, UTC
  std::optional<tarnwick_platform::Instant> last_success;          // the start-up load counts
  std::optional<SteadyTime> last_success_steady;                   // the same, for its age
  std::optional<tarnwick_platform::Instant> last_failure;
  std::optional<tarnwick_platform::Instant> last_end;  // success or failure
};

// A failure reported through a loop's error path; the same loop and message again only counts.
struct ErrorRecord {
  tarnwick_platform::Instant first;
  tarnwick_platform::Instant last;
  std::string loop;  // "sync" or "scheduler"
  std::string message;
  std::uint64_t count = 1;
};

struct ServiceSnapshot {
  tarnwick_platform::Instant started_at;  // when the state was made: the service's start

  std::uint64_t passes_succeeded = 0;
  std::uint64_t passes_failed = 0;
  std::uint64_t syncs_succeeded = 0;
  std::uint64_t syncs_failed = 0;
  std::uint64_t dispatches = 0;        // dispatch calls that went through
  std::uint64_t dispatched_nodes = 0;  // node ids in them
  std::uint64_t sync_errors_reported = 0;
  std::uint64_t scheduler_errors_reported = 0;
  DurationHistogram pass_durations;
  DurationHistogram sync_durations;      // the start-up load is not a sync turn
  DurationHistogram dispatch_durations;  // every call, whether it went through or not

  LoopRecord sync;
  LoopRecord scheduler;

  // The decision of the last successful pass, made at scheduler.last_success.
  std::shared_ptr<const tarnwick_platform::control_plane::ScheduleDecision> last_decision;
  std::vector<ErrorRecord> last_errors;  // least recently seen first, at most kErrorsKept

  const LoopRecord& of(Loop loop) const { return loop == Loop::kSync ? sync : scheduler; }
};

class ServiceState {
 public:
  static constexpr std::size_t kErrorsKept = 20;

  ServiceState();

  // A sync or a pass starts (its end is record_sync / record_failed_sync or record_pass /
  // record_failed_pass).
  void begin_work(Loop loop);
  // A fleet load or sync that succeeded (`initial`: the load at start-up, not a sync turn, so
  // neither counted nor timed).
  void record_sync(tarnwick_platform::Instant at, bool initial = false, double seconds = 0.0);
  void record_failed_sync(tarnwick_platform::Instant at, double seconds);
  // A pass that returned its decision after `seconds`.
  void record_pass(tarnwick_platform::control_plane::ScheduleDecision decision,
                   tarnwick_platform::Instant at, double seconds);
  void record_failed_pass(tarnwick_platform::Instant at, double seconds);
  // A dispatch call that ended after `seconds`; `went_through` with `nodes` ids, or it threw.
  void record_dispatch(std::size_t nodes, double seconds, bool went_through = true);
  // A failure that a loop reported through its error path.
  void record_error(const std::string& loop, const std::string& message,
                    tarnwick_platform::Instant at);

  ServiceSnapshot snapshot() const;
  // Only the two loops' records, without copying the decision or the errors (for the probes and
  // the watchdog).
  std::pair<LoopRecord, LoopRecord> loops() const;

 private:
  void end_work(LoopRecord& record, tarnwick_platform::Instant at);

  mutable std::mutex mutex_;
  ServiceSnapshot record_;
  std::deque<ErrorRecord> errors_;
};

}  // namespace tarnwick_host
