#include "fleet_cache.hpp"

#include <map>
#include <mutex>

#include "fleet_generator.hpp"

namespace tarnwick_bench {

void refresh_from_text(tarnwick_platform::registry::TrustRegistry& registry,
                       const simdjson::padded_string& text) {
  auto document = std::make_shared<const tarnwick_platform::JsonDocument>(
      registry.parser().parse_in_place(text, "fleet"));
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
    fleet->padded_text = simdjson::padded_string(fleet->text);
    fleet->registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
    refresh_from_text(*fleet->registry, fleet->padded_text);
    // The generator writes {"nodes":[...],"agents":[...]} with no space: the arrays are the text
    // between the two keys.
    std::size_t agents_at = fleet->text.find(",\"agents\":[");
    fleet->nodes_text = fleet->text.substr(9, agents_at - 9);
    fleet->agents_text = fleet->text.substr(agents_at + 10, fleet->text.size() - agents_at - 11);
    fleet->agent_count = fleet->registry->list_agents().size();
  }
  return *fleet;
}

}  // namespace tarnwick_bench
