// `/`: the status page for a person, and `/decision.json`, the decision it summarises. The page is
// one self-contained HTML document (inline style, inline SVG, no script, nothing fetched from
// elsewhere), so it works offline and behind any proxy, and it reads from the top:
//
// - the overall state in colour, ok / degraded / failing, with its reasons: failing when the
//   service is not alive or not ready (service_health.hpp), degraded when a loop's last turn
//   failed or the leader lock's state is unclear;
// - the page's time, the uptime, the leader state, when the next pass is due, links to refresh
//   the page every few seconds (a meta refresh: still no script) and to the decision's JSON;
// - each loop: running, stuck or ended, the work under way, its last success and failure as ages
//   ("8 min ago", the instant in the element's title);
// - the last decision: the stale nodes oldest first and the other lists, each capped at kIdsShown
//   with the cap and the rest's count stated, and a histogram of the heartbeat ages against the
//   staleness threshold;
// - the last errors, a repeated one merged with its count and its first and last time;
// - the configuration and the bounds in force.
//
//   std::string html = tarnwick_host::status_page_html(state.snapshot(), live, context, {});
//
// All text from records, errors and settings is HTML-escaped.
//
// Thread-safety: call from any thread; reads the registry (which is thread-safe) and nothing else.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/current_settings.hpp"
#include "serve/metrics_text.hpp"
#include "serve/service_state.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// What the page works out once per decision and snapshot of the agents: each listed node's
// heartbeat, and the stale list's order. At 10^6 nodes that takes most of a second, the page
// itself a few milliseconds, so later pages of the same decision reuse it.
class HeartbeatMemo;
std::shared_ptr<HeartbeatMemo> make_heartbeat_memo();

struct StatusPageContext {
  std::shared_ptr<const tarnwick_platform::registry::TrustRegistry> registry;
  std::shared_ptr<const CurrentSettings> in_force;              // read at each request
  std::vector<std::pair<std::string, std::string>> settings;    // label, value: never a secret
  std::shared_ptr<HeartbeatMemo> memo = make_heartbeat_memo();  // shared by the copies
};

struct StatusPageRequest {
  std::string refresh_seconds;  // ?refresh=N from the URL: reload every N s (1 to 3600), else not
};

inline constexpr std::size_t kIdsShown = 500;

std::string status_page_html(const ServiceSnapshot& snapshot, const LiveFacts& live,
                             const StatusPageContext& context, const StatusPageRequest& request);

// The last decision as `select` writes it (json_output.hpp); nullopt before the first pass.
std::optional<std::string> decision_json(const ServiceSnapshot& snapshot);

}  // namespace tarnwick_host
