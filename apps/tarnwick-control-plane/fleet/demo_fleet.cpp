#include "fleet/demo_fleet.hpp"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/credentials.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

using tarnwick_platform::Instant;
using namespace std::chrono_literals;

enum class Role {
  healthy,
  decommissioned,  // with a healthy agent: the lifecycle decides first
  no_agent,
  heartbeat_missing,  // the agent record has no "last_heartbeat"
  heartbeat_null,
  heartbeat_unreadable,  // text that is not a date-time
  silent_before_start,   // stopped beating `silent_for` before the demo started
  silent_from_start,     // stops beating when the demo starts
};

struct DemoNode {
  const char* id;
  Role role;
  std::chrono::seconds silent_for = 0s;
};

constexpr std::array<DemoNode, DemoFleet::kNodeCount> kNodes = {{
    {"fra-01", Role::healthy},
    {"fra-02", Role::healthy},
    {"fra-03", Role::healthy},
    {"fra-04", Role::healthy},
    {"fra-05", Role::healthy},
    {"fra-06", Role::healthy},
    {"fra-07", Role::silent_from_start},
    {"fra-08", Role::decommissioned},
    {"ams-01", Role::healthy},
    {"ams-02", Role::healthy},
    {"ams-03", Role::healthy},
    {"ams-04", Role::healthy},
    {"ams-05", Role::silent_before_start, 5min},
    {"ams-06", Role::silent_before_start, 2h},
    {"ams-07", Role::silent_before_start, 72h},
    {"ams-08", Role::decommissioned},
    {"iad-01", Role::healthy},
    {"iad-02", Role::healthy},
    {"iad-03", Role::healthy},
    {"iad-04", Role::healthy},
    {"iad-05", Role::heartbeat_missing},
    {"iad-06", Role::heartbeat_null},
    {"iad-07", Role::heartbeat_unreadable},
    {"iad-08", Role::decommissioned},
    {"sin-01", Role::healthy},
    {"sin-02", Role::healthy},
    {"sin-03", Role::healthy},
    {"sin-04", Role::healthy},
    {"sin-05", Role::healthy},
    {"sin-06", Role::no_agent},
    {"sin-07", Role::no_agent},
    {"sin-08", Role::no_agent},
}};

// Each site's agents write their heartbeats in a form of their own.
struct SiteClock {
  const char* prefix;
  tarnwick_platform::rfc3339::FormatOptions heartbeat_form;
};

constexpr std::array<SiteClock, 4> kSites = {{
    {"fra", {.offset = 60min, .separator = 'T', .fraction = false}},
    {"ams", {.offset = 0min, .separator = 'T', .fraction = true}},
    {"iad", {.offset = -300min, .separator = ' ', .fraction = true}},
    {"sin", {.offset = 480min, .separator = 'T', .fraction = false}},
}};

const SiteClock& site_of(const char* id) {
  for (const SiteClock& site : kSites) {
    if (std::string_view(id).substr(0, 3) == site.prefix) return site;
  }
  return kSites[1];
}

std::string rfc3339_text(Instant t, const SiteClock& site) {
  return tarnwick_platform::rfc3339::format(t, site.heartbeat_form);
}

}  // namespace

FleetSnapshot DemoFleet::snapshot_at(Instant now) const {
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  std::size_t index = 0;
  for (const DemoNode& node : kNodes) {
    const SiteClock& site = site_of(node.id);
    nlohmann::ordered_json record = {{"node_id", node.id}, {"site", site.prefix}};
    if (node.role == Role::decommissioned) record["lifecycle"] = "decommissioned";
    nodes.push_back(std::move(record));

    // Agents beat a few seconds apart, so the heartbeats are not all the same instant.
    auto beat = now - std::chrono::seconds(index % 7);
    ++index;
    nlohmann::ordered_json agent = {{"agent_id", std::string("agent-") + node.id},
                                    {"node_id", node.id}};
    switch (node.role) {
      case Role::no_agent:
        continue;
      case Role::healthy:
      case Role::decommissioned:
        agent["last_heartbeat"] = rfc3339_text(beat, site);
        break;
      case Role::heartbeat_missing:
        break;
      case Role::heartbeat_null:
        agent["last_heartbeat"] = nullptr;
        break;
      case Role::heartbeat_unreadable:
        agent["last_heartbeat"] = "yesterday, around noon";
        break;
      case Role::silent_before_start:
        agent["last_heartbeat"] = rfc3339_text(started_ - node.silent_for, site);
        break;
      case Role::silent_from_start:
        agent["last_heartbeat"] = rfc3339_text(started_ < beat ? started_ : beat, site);
        break;
    }
    agents.push_back(std::move(agent));
  }
  agents.push_back({{"agent_id", "agent-lab-01"},
                    {"node_id", "lab-01"},
                    {"last_heartbeat", rfc3339_text(now, kSites[1])}});

  nlohmann::ordered_json fleet = {{"nodes", std::move(nodes)}, {"agents", std::move(agents)}};
  return read_fleet_text(fleet.dump(), "demo fleet");
}

tarnwick_platform::control_plane::SyncFn DemoFleet::sync_fn() const {
  return [demo = *this](tarnwick_platform::registry::TrustRegistry& registry) {
    install_fleet(registry, demo.snapshot_at(tarnwick_platform::UTC.now()));
  };
}

void DemoFleet::register_demo_provider() {
  // A random credential rather than a built-in one: the demo provider opens nothing, and no
  // fixed secret should ever look usable.
  std::random_device entropy;
  std::string credential;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  for (int i = 0; i < 32; ++i) credential += kAlphabet[pick(entropy)];
  tarnwick_platform::cloud::register_provider(kProvider);
  tarnwick_platform::credentials::set_credentials(kProvider, std::move(credential));
}

}  // namespace tarnwick_host
