// Fuzz target: `select`'s direct reading of a fleet file against the usual one, on arbitrary text.
//
// The direct reading (fleet_scan.hpp) may decline any text; a text it reads must be one that
// read_fleet_text accepts, and the decision over its records must be the decision the usual
// reading gives (registry, select_test_targets). Anything else aborts.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/direct_select.hpp"
#include "fleet/fleet_file.hpp"
#include "fleet/fleet_scan.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace cp = tarnwick_platform::control_plane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  simdjson::padded_string padded(text);
  std::optional<tarnwick_host::ScannedFleet> scanned = tarnwick_host::scan_fleet_text(padded);
  if (!scanned) return 0;
  // A fixed instant, so that a run does not depend on the clock.
  const tarnwick_platform::Instant now{std::chrono::seconds{1'798'718'400}};
  tarnwick_host::DecisionViews direct = tarnwick_host::select_scanned(*scanned, 60.0, now);
  tarnwick_host::FleetSnapshot fleet;
  try {
    fleet = tarnwick_host::read_fleet_text(text, "fuzz");
  } catch (const std::runtime_error&) {
    std::abort();  // the direct reading read what the usual one refuses
  }
  tarnwick_platform::registry::TrustRegistry registry;
  tarnwick_host::install_fleet(registry, fleet);
  cp::ScheduleDecision usual =
      cp::select_test_targets(registry, {.heartbeat_stale_after_seconds = 60.0, .now = now});
  auto same = [](const std::vector<std::string_view>& views, const std::vector<std::string>& ids) {
    return std::equal(views.begin(), views.end(), ids.begin(), ids.end());
  };
  if (!same(direct.eligible, usual.eligible) ||
      !same(direct.skipped_decommissioned, usual.skipped_decommissioned) ||
      !same(direct.skipped_no_heartbeat, usual.skipped_no_heartbeat) ||
      !same(direct.skipped_stale, usual.skipped_stale)) {
    std::abort();
  }
  return 0;
}
