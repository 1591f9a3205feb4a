/*
 * Turns the health settings into concrete bounds once, then judges loop records against them.
 * health_bounds rejects unusable settings and fills in absent ones; liveness and readiness then
 * compare records with those bounds at an instant the caller passes in. Nothing here reads a clock
 * or keeps state, so checks given the same records and the same instant agree with each other.
 */
#include "serve/service_health.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "inputs/input_error.hpp"

namespace tarnwick_host {
namespace {

// Negating the comparison also rejects NaN, for which "<= 0" would be false. Infinity passes, and
// since no running time exceeds it, that loop is then never judged stuck.
double checked(std::optional<double> given, double derived, const char* flag) {
  if (!given) return derived;
  if (!(*given > 0.0)) {
    throw InputError(std::string(flag) + ": must be a number of seconds above 0");
  }
  return *given;
}

// Seconds as the messages write them: "12.3", "300", "inf".
std::string seconds_text(double seconds) {
  if (std::isinf(seconds)) return seconds > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", seconds);
  // "%.3g" would write 1234.6 as "1.23e+03", so values from 1000 up are written again as whole
  // seconds, here "1235".
  if (std::fabs(seconds) >= 1000) std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

}  // namespace

HealthBounds health_bounds(const tarnwick_platform::control_plane::ControlPlaneConfig& config,
                           const HealthOptions& options, double dispatch_timeout_seconds,
                           bool syncs_run) {
  HealthBounds bounds;
  bounds.sync_stuck_after_seconds = checked(options.sync_stuck_after_seconds,
                                            kDefaultSyncStuckAfterSeconds, "--sync-stuck-after");
  // Without a flag the bound follows the dispatch limit: a 300 s limit gives 360 s, so a dispatch
  // that uses its whole limit does not by itself make the pass stuck.
  bounds.pass_stuck_after_seconds =
      checked(options.pass_stuck_after_seconds, dispatch_timeout_seconds + kPassAllowanceSeconds,
              "--pass-stuck-after");
  if (!(options.ready_sync_intervals > 0.0)) {
    throw InputError("--ready-within-syncs: must be a number above 0");
  }
  bounds.ready_sync_intervals = options.ready_sync_intervals;
  double interval = std::max(config.sync_interval_seconds, 0.0);  // a negative one does not wait
  // With 3 intervals of 60 s the fleet may be 180 s old; with 0.2 s intervals the product of 0.6 s
  // is raised to the least age of 1 s.
  bounds.fleet_max_age_seconds =
      syncs_run ? std::max(options.ready_sync_intervals * interval, kLeastFleetMaxAgeSeconds)
                : std::numeric_limits<double>::infinity();
  return bounds;
}

std::optional<double> seconds_in_progress(const LoopRecord& record, SteadyTime now) {
  if (!record.in_progress_since) return std::nullopt;
  return std::chrono::duration<double>(now - *record.in_progress_since).count();
}

bool stuck(const LoopRecord& record, Loop loop, const HealthBounds& bounds, SteadyTime now) {
  std::optional<double> running = seconds_in_progress(record, now);
  double bound =
      loop == Loop::kSync ? bounds.sync_stuck_after_seconds : bounds.pass_stuck_after_seconds;
  // An idle loop has no running time and so is not stuck; a turn exactly at its bound is not stuck
  // yet either.
  return running && *running > bound;
}

Verdict liveness(const std::pair<LoopRecord, LoopRecord>& loops, const LoopThreads& threads,
                 const HealthBounds& bounds, SteadyTime now) {
  Verdict verdict{.ok = true, .reason = {}};
  // Causes add up rather than replace each other, so one verdict can name an ended thread and a
  // stuck turn together.
  auto fail = [&](const std::string& why) {
    verdict.ok = false;
    verdict.reason += (verdict.reason.empty() ? "" : "; ") + why;
  };
  if (!threads.sync_alive) fail("the sync loop thread has ended");
  if (!threads.scheduler_alive) fail("the scheduler loop thread has ended");
  const struct {
    const LoopRecord& record;
    Loop loop;
    const char* work;
    double bound;
  } turns[] = {
      {loops.first, Loop::kSync, "sync", bounds.sync_stuck_after_seconds},
      {loops.second, Loop::kScheduler, "scheduling pass", bounds.pass_stuck_after_seconds}};
  for (const auto& turn : turns) {
    if (!stuck(turn.record, turn.loop, bounds, now)) continue;
    // Dereferencing is valid because stuck() has just found a running time in the same record.
    fail("stuck: the " + std::string(turn.work) + " has run for " +
         seconds_text(*seconds_in_progress(turn.record, now)) + " s, over its bound of " +
         seconds_text(turn.bound) + " s");
  }
  return verdict;
}

Verdict readiness(const LoopRecord& sync, const HealthBounds& bounds, SteadyTime now) {
  if (!sync.last_success_steady) {
    return {.ok = false, .reason = "no fleet load or sync has succeeded yet"};
  }
  // The age comes from the steady clock, so setting the system time neither ages nor refreshes the
  // fleet.
  double age = std::chrono::duration<double>(now - *sync.last_success_steady).count();
  if (age <= bounds.fleet_max_age_seconds) return {.ok = true, .reason = {}};
  return {.ok = false,
          .reason = "the fleet is stale: the last successful sync was " + seconds_text(age) +
                    " s ago, over the " + seconds_text(bounds.fleet_max_age_seconds) +
                    " s allowed (" + seconds_text(bounds.ready_sync_intervals) +
                    " sync intervals)"};
}

}  // namespace tarnwick_host
