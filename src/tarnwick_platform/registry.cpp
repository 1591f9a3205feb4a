#include "tarnwick_platform/registry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_platform::registry {

struct TrustRegistry::Snapshot {
  std::vector<std::shared_ptr<const JsonDocument>> documents;
  simdjson::dom::array nodes;
  simdjson::dom::array agents;
};

namespace {

simdjson::dom::array expect_array(Value value, std::string_view what) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    throw TypeError(std::string(what) + ": expected a JSON array of records, got " +
                    std::string(core::kind_name(core::ValueTraits<Value>::kind(value))));
  }
  return array;
}

}  // namespace

TrustRegistry::TrustRegistry() : parser_(std::make_unique<JsonParser>()) {
  replace(JsonDocument::parse("[]", "nodes"), JsonDocument::parse("[]", "agents"));
}

TrustRegistry::~TrustRegistry() = default;

std::shared_ptr<const TrustRegistry::Snapshot> TrustRegistry::current() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void TrustRegistry::install(std::shared_ptr<const Snapshot> next) {
  std::shared_ptr<const Snapshot> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(snapshot_, std::move(next));
  }
  // `previous` is released here, outside the lock: freeing a large snapshot takes a while.
}

RecordList TrustRegistry::list_nodes() const {
  auto snapshot = current();
  simdjson::dom::array nodes = snapshot->nodes;
  return RecordList(std::move(snapshot), nodes);
}

RecordList TrustRegistry::list_agents() const {
  auto snapshot = current();
  simdjson::dom::array agents = snapshot->agents;
  return RecordList(std::move(snapshot), agents);
}

void TrustRegistry::replace(std::string_view nodes_json, std::string_view agents_json) {
  JsonDocument nodes = parser_->parse(nodes_json, "nodes");
  JsonDocument agents = parser_->parse(agents_json, "agents");
  replace(std::move(nodes), std::move(agents));
}

void TrustRegistry::replace(JsonDocument nodes, JsonDocument agents) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->nodes = expect_array(nodes.root(), "nodes");
  snapshot->agents = expect_array(agents.root(), "agents");
  snapshot->documents.push_back(std::make_shared<const JsonDocument>(std::move(nodes)));
  snapshot->documents.push_back(std::make_shared<const JsonDocument>(std::move(agents)));
  install(std::move(snapshot));
}

void TrustRegistry::replace(std::shared_ptr<const JsonDocument> document, Value nodes,
                            Value agents) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->nodes = expect_array(nodes, "nodes");
  snapshot->agents = expect_array(agents, "agents");
  snapshot->documents.push_back(std::move(document));
  install(std::move(snapshot));
}

std::optional<Instant> _parse_timestamp(std::optional<Value> value) noexcept {
  std::string_view text;
  if (!value || value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return rfc3339::parse(text);
}

}  // namespace tarnwick_platform::registry
