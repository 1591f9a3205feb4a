// `registry`: creates, fills and updates a database registry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.hpp"
#include "database/open_registry.hpp"
#include "fleet/fleet_file.hpp"
#include "inputs/input_error.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

int registry_command(const RegistryCommandOptions& options) {
  using Action = RegistryCommandOptions::Action;
  // Everything the command line gives is checked before the database is touched.
  tarnwick_platform::Instant at = tarnwick_platform::UTC.now();
  if (options.action == Action::heartbeat) {
    if (options.node_id.empty()) throw InputError("NODE_ID: the node id is empty");
    if (options.at) {
      auto parsed = tarnwick_platform::rfc3339::parse(*options.at);
      if (!parsed) {
        throw InputError("--at: \"" + *options.at +
                         "\" is not an RFC 3339 date-time such as 2026-12-31T04:24:37Z");
      }
      at = *parsed;
    }
  }
  std::optional<FleetSnapshot> fleet;
  if (options.action == Action::import) fleet = read_fleet_file(options.fleet_path);

  std::unique_ptr<RegistryDatabase> database =
      open_registry_database({.url = options.registry_url,
                              .nodes_query = options.nodes_query,
                              .agents_query = options.agents_query,
                              .max_bytes = options.max_fleet_bytes});
  try {
    switch (options.action) {
      case Action::init:
        database->create_schema();
        print_line(database->description() + ": schema ready (tables tarnwick_nodes, " +
                   "tarnwick_agents)");
        break;
      case Action::import: {
        ImportCounts counts =
            database->import_fleet({.nodes = fleet->nodes, .agents = fleet->agents});
        std::string line = database->description() + ": imported " +
                           plural(counts.nodes, "node", "nodes") + " and " +
                           plural(counts.agents, "agent", "agents") + " from " + options.fleet_path;
        if (counts.agents_without_heartbeat > 0) {
          line += " (" + plural(counts.agents_without_heartbeat, "agent has", "agents have") +
                  " no RFC 3339 heartbeat, stored as null)";
        }
        print_line(line);
        break;
      }
      case Action::check: {
        // Exactly the reads of a run of syncs into one registry, timed: for trying queries and
        // for measuring (the first read also pays for connecting and for fresh memory).
        if (options.repeat < 1) throw InputError("--repeat: must be 1 or more");
        tarnwick_platform::registry::TrustRegistry registry;
        std::vector<double> took;
        std::size_t nodes = 0;
        std::size_t agents = 0;
        for (int i = 0; i < options.repeat; ++i) {
          auto started = std::chrono::steady_clock::now();
          RegistryRefresh read = database->read_fleet();
          nodes = read.node_count;
          agents = read.agent_count;
          install_refresh(registry, std::move(read));
          took.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        auto seconds = [](double value) {
          char text[32];
          std::snprintf(text, sizeof text, "%.3f s", value);
          return std::string(text);
        };
        std::string line = database->description() + ": " + plural(nodes, "node", "nodes") +
                           " and " + plural(agents, "agent", "agents") + ", read in " +
                           seconds(took.front());
        if (took.size() > 1) {
          std::vector<double> later(took.begin() + 1, took.end());
          std::sort(later.begin(), later.end());
          line += "; later reads: median " + seconds(later[later.size() / 2]) + " of " +
                  std::to_string(later.size());
        }
        print_line(line);
        break;
      }
      case Action::heartbeat: {
        bool added = database->record_heartbeat(options.node_id, at);
        print_line(database->description() + ": heartbeat of " + options.node_id + " at " +
                   tarnwick_platform::rfc3339::format(at) +
                   (added ? " (a new agent, added at the end)" : ""));
        break;
      }
    }
  } catch (const RegistryUnavailable& e) {
    throw InputError(e.what());
  }
  return 0;
}

}  // namespace tarnwick_host
