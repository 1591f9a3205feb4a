// Fuzz target: the host program's fleet-file reader over arbitrary text.
//
// read_fleet_text may refuse a text only with JsonError or InputError (both std::runtime_error).
// A text it accepts has been checked whole, so installing it in a registry and running a
// selection over it must succeed: the reader's checks and the selection's expectations agree.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleet/fleet_file.hpp"
#include "inputs/input_error.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace cp = tarnwick_platform::control_plane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnwick_host::FleetSnapshot fleet;
  try {
    fleet = tarnwick_host::read_fleet_text(text, "fuzz");
  } catch (const tarnwick_platform::JsonError&) {
    return 0;
  } catch (const tarnwick_host::InputError&) {
    return 0;
  }
  tarnwick_platform::registry::TrustRegistry registry;
  tarnwick_host::install_fleet(registry, fleet);
  // A fixed instant, so that a run does not depend on the clock.
  const tarnwick_platform::Instant now{std::chrono::seconds{1'798'718'400}};
  cp::ScheduleDecision decision =
      cp::select_test_targets(registry, {.heartbeat_stale_after_seconds = 60.0, .now = now});
  std::size_t listed = decision.eligible.size() + decision.skipped_decommissioned.size() +
                       decision.skipped_no_heartbeat.size() + decision.skipped_stale.size();
  if (listed != fleet.node_count) std::abort();
  return 0;
}
