// `/`: the status page for a person. One self-contained HTML document (inline style, inline SVG,
// no script, nothing fetched from elsewhere), so it works offline and behind any proxy.
//
//   std::string html = tarnwick_host::status_page_html(state.snapshot(), live, context);
//
// It shows whether the loops live, the last decision (the four lists with their counts, each
// node with its heartbeat age now, from the registry's current records), the
// configuration in force, the last errors, and a histogram of the heartbeat ages against the
// staleness threshold. Each list shows its first kIdsShown ids and says how many more there are.
// All text from records, errors and settings is HTML-escaped.
//
// Thread-safety: call from any thread; reads the registry (which is thread-safe) and nothing else.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "current_settings.hpp"
#include "metrics_text.hpp"
#include "service_state.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

struct StatusPageContext {
  std::shared_ptr<const tarnwick_platform::registry::TrustRegistry> registry;
  std::shared_ptr<const CurrentSettings> in_force;            // read at each request
  std::vector<std::pair<std::string, std::string>> settings;  // label, value: never a secret
};

inline constexpr std::size_t kIdsShown = 500;

std::string status_page_html(const ServiceSnapshot& snapshot, const LiveFacts& live,
                             const StatusPageContext& context);

}  // namespace tarnwick_host
