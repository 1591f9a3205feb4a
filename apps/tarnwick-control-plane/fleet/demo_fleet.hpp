// The demo fleet: a small simulated fleet that the host program runs on when it is given no
// `--fleet` file, so that a newcomer sees the control plane work without any set-up.
//
// 32 nodes in four sites, chosen so that every outcome of a selection shows:
// - 19 nodes whose agents beat at every sync (eligible);
// - 3 decommissioned nodes, one of them with a healthy agent (decommissioned wins);
// - 3 nodes without an agent, and 3 whose agent has no usable heartbeat (missing, null, not a
//   date-time);
// - 3 agents that went silent minutes, hours and days before the demo started (stale), and one,
//   fra-07, that goes silent as the demo starts: it is eligible for the first minute (the default
//   threshold) and stale from then on;
// - one agent for a node that the fleet does not list (ignored).
// The heartbeats use the RFC 3339 forms that the registry reads: `Z`, an offset, a space for the
// `T`, a fraction or none.
//
// The sync plays the heartbeats forward: each call builds the fleet as it stands at that instant
// and swaps it into the registry. The demo also registers a cloud provider, "demo", with a
// credential generated at random for this process (it opens nothing), so that the sync loop finds
// credentials and syncs.
//
//   tarnwick_host::DemoFleet demo(tarnwick_platform::UTC.now());
//   tarnwick_host::install_fleet(*registry, demo.snapshot_at(tarnwick_platform::UTC.now()));
//   tarnwick_host::DemoFleet::register_demo_provider();
//   control_plane::ControlPlaneLoops loops(registry, dispatch, config,
//                                          {.sync_fn = demo.sync_fn()});
//
// Thread-safety: a DemoFleet is immutable; `snapshot_at` and the sync callback may run on any
// thread. `register_demo_provider` changes the process-wide provider catalogue and credential
// store.
#pragma once

#include <cstddef>

#include "fleet/fleet_file.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/instant.hpp"

namespace tarnwick_host {

class DemoFleet {
 public:
  // The number of node records in every snapshot.
  static constexpr std::size_t kNodeCount = 32;
  // The demo's loop intervals, used where the configuration does not set them.
  static constexpr double kSyncIntervalSeconds = 2.0;
  static constexpr double kTestIntervalSeconds = 5.0;
  // The provider the demo registers.
  static constexpr const char* kProvider = "demo";

  // `started` is the instant the demo starts: fra-07 stops beating then, and the long-silent
  // agents are placed before it.
  explicit DemoFleet(tarnwick_platform::Instant started) : started_(started) {}

  // The fleet as it stands at `now`: healthy agents beat a few seconds before `now`. Throws only
  // std::bad_alloc.
  FleetSnapshot snapshot_at(tarnwick_platform::Instant now) const;

  // The sync callback: installs snapshot_at(UTC.now()) into the registry it is given.
  tarnwick_platform::control_plane::SyncFn sync_fn() const;

  // Registers the provider "demo" with a random credential. Throws only std::bad_alloc.
  static void register_demo_provider();

 private:
  tarnwick_platform::Instant started_;
};

}  // namespace tarnwick_host
