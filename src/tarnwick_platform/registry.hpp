// The trust registry: the fleet's node records and agent records, as the control plane reads them.
//
// `TrustRegistry` (trust_registry.hpp, included here) keeps both lists as one immutable snapshot
// of parsed JSON that a refresh swaps whole. This header adds what reading them takes: the lists'
// type `RecordList`, the `Value`s in them (value.hpp), the documents a refresh may be handed
// (json_document.hpp) and the heartbeat reader. It brings simdjson; a host that only fills a
// registry and hands it to the control plane needs trust_registry.hpp alone.
//
//   auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
//   registry->replace(R"([{"node_id": "n1"}])",
//                     R"([{"node_id": "n1", "last_heartbeat": "2026-12-31T04:24:37Z"}])");
//   for (tarnwick_platform::Value node : registry->list_nodes()) { ... }
//
// A node record is a JSON object; the control plane reads its "node_id" (text) and "lifecycle"
// ("decommissioned" marks a retired node). An agent record is a JSON object; the control plane
// reads its "node_id" and "last_heartbeat". Other keys are kept and ignored.
//
// Pitfall: a `Value` taken out of a `RecordList` is a view; keep the list alive while you use it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/trust_registry.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform::registry {

// The records of one list of one snapshot, in registry order. Cheap to copy (a shared pointer and
// a view); iterating it yields `Value`s that stay valid while any copy of the list lives.
class RecordList {
 public:
  using iterator = simdjson::dom::array::iterator;

  // `owner` keeps alive the document(s) that `records` points into; `records` is a JSON array.
  RecordList(std::shared_ptr<const void> owner, simdjson::dom::array records) noexcept
      : owner_(std::move(owner)), records_(records) {}

  iterator begin() const noexcept { return records_.begin(); }
  iterator end() const noexcept { return records_.end(); }
  std::size_t size() const noexcept { return records_.size(); }
  bool empty() const noexcept { return begin() == end(); }

 private:
  std::shared_ptr<const void> owner_;
  simdjson::dom::array records_;
};

// Reads a raw "last_heartbeat" value into an instant.
//
// Accepted: JSON text that rfc3339::parse reads (rfc3339.hpp gives the form), for instance
// "2026-12-31T04:24:37.123456Z" or "2026-12-31 06:24:37+02:00".
// Returns absent for an absent value, a null, a value of any other kind and text that does not
// have that form, so that one agent with a bad heartbeat is skipped instead of failing the pass
// for the whole fleet. Never throws. Runs on the calling thread and touches nothing else.
std::optional<Instant> _parse_timestamp(std::optional<Value> value) noexcept;

}  // namespace tarnwick_platform::registry
