// The generated fleets the benchmarks share, built once per size and kept for the whole run.
//
//   const tarnwick_bench::Fleet& fleet = tarnwick_bench::fleet_of(100'000);
//   select_test_targets(*fleet.registry, {...});
//
// Building a fleet of 10^6 nodes takes about a second, so each size is generated and parsed once,
// on first use, outside every timed region.
//
// Thread-safety: `fleet_of` takes a lock; a Fleet is immutable once built.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"

namespace tarnwick_bench {

struct Fleet {
  std::size_t node_count = 0;
  std::size_t agent_count = 0;
  std::string text;                     // the fleet document, {"nodes": [...], "agents": [...]}
  simdjson::padded_string padded_text;  // the same, as a file read into padded memory gives it
  std::string nodes_text;               // the "nodes" array alone
  std::string agents_text;              // the "agents" array alone
  std::shared_ptr<tarnwick_platform::registry::TrustRegistry> registry;  // holding `text`'s lists
};

// Returns the fleet of `node_count` nodes, generating it on first use.
const Fleet& fleet_of(std::size_t node_count);

// Parses a fleet document with the registry's parser and installs both of its lists in
// `registry`, as a refresh from a fleet file does. Throws what JsonParser::parse throws.
void refresh_from_text(tarnwick_platform::registry::TrustRegistry& registry,
                       const simdjson::padded_string& text);

}  // namespace tarnwick_bench
