#include "fleet_cache.hpp"

#include <map>
#include <mutex>

#include "fleet_generator.hpp"

namespace tarnwick_bench {

void refresh_from_text(tarnwick_platform::registry::TrustRegistry& registry,
                       const std::string& text) {
  auto document = std::make_shared<const tarnwick_platform::JsonDocument>(
      tarnwick_platform::JsonDocument::parse(text, "fleet"));
  tarnwick_platform::Value root = document->root();
  registry.replace(document, root["nodes"].value(), root["agents"].value());
}

const Fleet& fleet_of(std::size_t node_count) {
  static std::mutex mutex;
  static std::map<std::size_t, std::unique_ptr<Fleet>> fleets;
  std::lock_guard lock(mutex);
  std::unique_ptr<Fleet>& fleet = fleets[node_count];
  if (!fleet) {
    fleet = std::make_unique<Fleet>();
    fleet->node_count = node_count;
    fleet->text = generate_fleet_json(node_count);
    fleet->registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
    refresh_from_text(*fleet->registry, fleet->text);
    fleet->agent_count = fleet->registry->list_agents().size();
  }
  return *fleet;
}

}  // namespace tarnwick_bench
