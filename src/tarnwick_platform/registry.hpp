// The trust registry: the fleet's node records and agent records, as the control plane reads them.
//
// `TrustRegistry` is the least real form of the registry: it keeps both lists in memory as one
// immutable snapshot of parsed JSON and swaps the snapshot whole on every refresh. Readers get a
// `RecordList`, a view that keeps its snapshot alive, so a refresh never blocks a reader, never
// copies a record and never pulls records out from under a reader that is still walking them.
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
// A refresh parses with the registry's own `JsonParser` (`parser()`), so it runs on warm buffers:
// the parser's working memory is kept between refreshes, and the tape and strings of a snapshot
// that no reader holds any more are reused by the next one. A host that parses its own documents
// for `replace` (a fleet file holding both lists) should parse them with `parser()` too. While a
// reader holds an old list, the next refresh takes new memory instead; the held list is never
// touched.
//
// Thread-safety: every member function may be called from any thread at any time; `replace` may
// run while other threads read. A `RecordList` is immutable and may be shared between threads.
//
// Extending: `list_nodes` and `list_agents` are virtual, so a host or a test can supply a registry
// of its own (one that reads a file, one that throws, one that counts calls).
//
// Pitfall: a `Value` taken out of a `RecordList` is a view; keep the list alive while you use it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/json_document.hpp"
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

class TrustRegistry {
 public:
  // An empty registry: both lists are empty.
  TrustRegistry();
  virtual ~TrustRegistry();
  TrustRegistry(const TrustRegistry&) = delete;
  TrustRegistry& operator=(const TrustRegistry&) = delete;

  // Returns the node records of the current snapshot, in registry order. Never blocks on a
  // refresh for longer than a pointer copy. Overrides may throw; the control plane lets it through.
  virtual RecordList list_nodes() const;

  // Returns the agent records of the current snapshot, in registry order. As `list_nodes`.
  virtual RecordList list_agents() const;

  // Replaces both lists with the records parsed from `nodes_json` and `agents_json`, each a JSON
  // array. Throws JsonError (naming "nodes" or "agents" and the position) for text that does not
  // parse or repeats a key, and TypeError when a text is not an array; the registry then keeps
  // what it had. Readers holding older lists keep them.
  void replace(std::string_view nodes_json, std::string_view agents_json);

  // As above, from documents already parsed; each root must be an array.
  void replace(JsonDocument nodes, JsonDocument agents);

  // As above, from two arrays inside one document (a fleet file that holds both lists).
  void replace(std::shared_ptr<const JsonDocument> document, Value nodes, Value agents);

  // The parser whose buffers this registry's refreshes reuse; valid as long as the registry.
  // Thread-safe (see JsonParser).
  JsonParser& parser() const noexcept { return *parser_; }

 private:
  struct Snapshot;
  std::shared_ptr<const Snapshot> current() const;
  void install(std::shared_ptr<const Snapshot> next);

  mutable std::mutex mutex_;  // guards the pointer only, never a read of the records
  std::shared_ptr<const Snapshot> snapshot_;
  const std::unique_ptr<JsonParser> parser_;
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
