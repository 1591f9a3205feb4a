// Fuzz target: _resolve_config over arbitrary JSON documents.
//
// The input is read as a JSON text; whatever parses is handed to the resolver as the raw map (a
// non-map root included). The resolver may refuse a document only with TypeError or ValueError;
// any other exception, a crash or a sanitizer report is a finding. A document the resolver takes
// must give the same record a second time (the resolver keeps no state).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/json_document.hpp"

namespace cp = tarnwick_platform::control_plane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<tarnwick_platform::JsonDocument> document;
  try {
    document.emplace(tarnwick_platform::JsonDocument::parse(text, "fuzz"));
  } catch (const tarnwick_platform::JsonError&) {
    return 0;
  }
  tarnwick_platform::Value raw = document->root();
  try {
    cp::ControlPlaneConfig first = cp::_resolve_config(&raw);
    cp::ControlPlaneConfig second = cp::_resolve_config(&raw);
    // NaN settings are legal and compare unequal, so compare the bits that are not NaN.
    auto same = [](double a, double b) { return a == b || (a != a && b != b); };
    if (!same(first.sync_interval_seconds, second.sync_interval_seconds) ||
        !same(first.test_interval_seconds, second.test_interval_seconds) ||
        !same(first.heartbeat_stale_after_seconds, second.heartbeat_stale_after_seconds) ||
        first.test_mode != second.test_mode || first.test_parallel != second.test_parallel) {
      std::abort();
    }
  } catch (const tarnwick_platform::TypeError&) {
  } catch (const tarnwick_platform::ValueError&) {
  }
  return 0;
}
