// What "alive" and "ready" mean for `run`, for /healthz, /readyz, the systemd watchdog, the
// metrics and the status page alike.
//
// - Alive (liveness): both loop threads run and neither loop's current turn has run past its
//   bound. A sync or a pass that never returns (a database that stopped answering, a dispatch
//   command that hangs) thus fails the probe and stops the watchdog pings, so that the service
//   manager restarts what cannot recover by itself.
// - Ready (readiness): the fleet in use is fresh: a fleet load or sync has succeeded, and when the
//   sync loop syncs, the last success is at most `fleet_max_age_seconds` old. A failing or hung
//   sync thus takes the instance out of rotation without restarting it.
//
//   HealthBounds bounds = health_bounds(config, options.health, sink_timeout, syncs_run);
//   Verdict alive = liveness(state.loops(), {sync_alive, scheduler_alive}, bounds, steady_now);
//   Verdict ready = readiness(state.loops().first, bounds, steady_now);
//
// Thread-safety: pure functions over values; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "serve/service_state.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// What the command line says (cli.cpp); an absent bound is derived.
struct HealthOptions {
  std::optional<double> sync_stuck_after_seconds;  // --sync-stuck-after SECONDS
  std::optional<double> pass_stuck_after_seconds;  // --pass-stuck-after SECONDS
  double ready_sync_intervals = 3.0;               // --ready-within-syncs N
};

struct HealthBounds {
  double sync_stuck_after_seconds = 300.0;
  double pass_stuck_after_seconds = 360.0;
  // Infinite when no sync runs: the fleet read at start is then the fleet, as fresh as it gets.
  double fleet_max_age_seconds = 0.0;
  double ready_sync_intervals = 3.0;  // as given, for the messages
};

// A fleet read has no time limit of its own, so a sync gets this long.
inline constexpr double kDefaultSyncStuckAfterSeconds = 300.0;
// A pass is a selection (well under a second at 10^6 nodes) and one dispatch, which its time
// limit ends: a pass is stuck once it has run this much longer than the dispatch's limit.
inline constexpr double kPassAllowanceSeconds = 60.0;
// The least age that /readyz allows, so that a tiny sync interval does not flap with each
// sync's own duration.
inline constexpr double kLeastFleetMaxAgeSeconds = 1.0;

// The bounds in force. `dispatch_timeout_seconds`: the sink's time limit per dispatch;
// `syncs_run`: whether the sync loop syncs at all (some provider has credentials). Throws
// InputError naming the flag for a bound or a count that is not a number > 0.
HealthBounds health_bounds(const tarnwick_platform::control_plane::ControlPlaneConfig& config,
                           const HealthOptions& options, double dispatch_timeout_seconds,
                           bool syncs_run);

struct LoopThreads {
  bool sync_alive = false;
  bool scheduler_alive = false;
};

struct Verdict {
  bool ok = false;
  std::string reason;  // why not, one line per cause joined by "; "; empty when ok
};

// How long the loop's current turn has run (nullopt: none under way).
std::optional<double> seconds_in_progress(const LoopRecord& record, SteadyTime now);
// Whether the loop's current turn has run past its bound.
bool stuck(const LoopRecord& record, Loop loop, const HealthBounds& bounds, SteadyTime now);

Verdict liveness(const std::pair<LoopRecord, LoopRecord>& sync_and_scheduler,
                 const LoopThreads& threads, const HealthBounds& bounds, SteadyTime now);
Verdict readiness(const LoopRecord& sync, const HealthBounds& bounds, SteadyTime now);

}  // namespace tarnwick_host
