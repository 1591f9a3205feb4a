// `TrustRegistry`, the trust registry's class, declared without the JSON reader.
//
// `TrustRegistry` is the least real form of the registry: it keeps the fleet's node and agent
// lists in memory as one immutable snapshot of parsed JSON and swaps the snapshot whole on every
// refresh. Readers get a `RecordList`, a view that keeps its snapshot alive, so a refresh never
// blocks a reader, never copies a record and never pulls records out from under a reader that is
// still walking them.
//
// This header is enough for a host that fills a registry from text and hands it to the control
// plane (control_plane.hpp includes it); it does not bring simdjson. Reading the records
// (`list_nodes`, `list_agents`, the `Value`s in them, `_parse_timestamp`) or handing over parsed
// documents takes registry.hpp, which defines `RecordList` and includes the JSON reader:
//
//   #include "tarnwick_platform/trust_registry.hpp"
//   auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
//   registry->replace(R"([{"node_id": "n1"}])",
//                     R"([{"node_id": "n1", "last_heartbeat": "2026-12-31T04:24:37Z"}])");
//
//   #include "tarnwick_platform/registry.hpp"
//   for (tarnwick_platform::Value node : registry->list_nodes()) { ... }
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
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "tarnwick_platform/json_fwd.hpp"

namespace tarnwick_platform::registry {

// The records of one list of one snapshot (registry.hpp).
class RecordList;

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

}  // namespace tarnwick_platform::registry
