// Small helpers for tests that need a registry, an instant or a parsed JSON value.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_platform::testing {

// 2026-12-31T12:00:00Z, the reference instant of most selection tests.
inline Instant reference_instant() {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{year{2026} / December / 31} + hours{12});
}

// `t` as RFC 3339 text with microseconds, "YYYY-MM-DDTHH:MM:SS.ffffffZ".
inline std::string rfc3339_text(Instant t) { return rfc3339::format(t); }

// A registry holding the given JSON arrays.
inline std::shared_ptr<registry::TrustRegistry> make_registry(std::string_view nodes_json,
                                                              std::string_view agents_json) {
  auto registry = std::make_shared<registry::TrustRegistry>();
  registry->replace(nodes_json, agents_json);
  return registry;
}

// A registry whose lists are supplied by the test; it records the order of the calls and can be
// told to throw from either list.
class ScriptedRegistry : public registry::TrustRegistry {
 public:
  registry::RecordList list_nodes() const override {
    calls.push_back("nodes");
    if (nodes_throw) throw std::runtime_error("nodes unavailable");
    return TrustRegistry::list_nodes();
  }
  registry::RecordList list_agents() const override {
    calls.push_back("agents");
    if (agents_throw) throw std::runtime_error("agents unavailable");
    return TrustRegistry::list_agents();
  }

  mutable std::vector<std::string> calls;
  bool nodes_throw = false;
  bool agents_throw = false;
};

}  // namespace tarnwick_platform::testing
