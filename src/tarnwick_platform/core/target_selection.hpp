// The rules of the target selection, written once for every kind of record.
//
// A selection reads the node records, then the agent records into an index by node id (the last
// record for an id wins, and the index is complete before the first node is looked at), and then
// sorts each node, in registry order, into one of the four lists of a decision. This header holds
// what decides, for every kind of value alike:
//
//   - `RecordReader<V>`: how a record's "node_id", "lifecycle" and "last_heartbeat" are read;
//   - `classify`: the tests of one node, in their order, given its agent (or none);
//   - `run_scheduling_pass`: the pass around a selection, which dispatches the eligible ids.
//
// Each kind of value brings its own walk over the lists (an *adapter*), because that is where the
// speed of a pass is decided and what is fast differs: the C++ library walks parsed JSON in
// batches through a flat index (json_selection/), the Python binding walks Python lists through a
// dict and the CPython API (python/src/). An adapter is a `RecordSource`:
//
//   struct MySource {
//     using Record = ...;     // a RecordValue: a handle of one record
//     using Heartbeat = ...;  // what the host's heartbeat reader returns for a usable heartbeat
//     using Moment = ...;     // the reference instant
//     std::optional<Heartbeat> parse_heartbeat(const std::optional<Record>& raw);
//     double age_seconds(const Moment& moment, const Heartbeat& heartbeat);  // moment - heartbeat
//   };
//
// and walks like this, for each node in order:
//
//   Record id = reader.node_id(node, RecordKind::node, index);   // throws for a bad record
//   const Record* agent = /* the adapter's index, probed with id */;
//   Outcome outcome = classify(source, reader, node, agent, moment, threshold);
//
// Nothing here catches: a failure of the source or of a record ends the selection with that
// failure, and the adapter drops its partial decision.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_platform/core/dynamic_value.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::core {

enum class RecordKind { node, agent };

constexpr std::string_view record_kind_name(RecordKind kind) noexcept {
  return kind == RecordKind::node ? "node" : "agent";
}

// The four lists of a decision; every node lands in exactly one.
enum class Outcome { eligible, skipped_decommissioned, skipped_no_heartbeat, skipped_stale };

// A record without a required key. A KeyError whose message names the record ("node record at
// index 3 has no \"node_id\""); `key()` is the missing key alone, for hosts whose own KeyError
// carries just the key.
class MissingKeyError : public KeyError {
 public:
  MissingKeyError(const std::string& where, std::string_view key)
      : KeyError(where + " has no \"" + std::string(key) + "\""), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Reads the three keys of a record that the selection looks at. Make one per selection (or keep
// one for the process: it holds only the prepared keys).
template <RecordValue V>
class RecordReader {
 public:
  using Traits = ValueTraits<V>;

  // Constant-evaluated where the keys can be (a JSON reader's are plain text, and a constant
  // reader lets the compiler compare them at their known length).
  constexpr RecordReader()
      : node_id_(Traits::make_key("node_id")),
        lifecycle_(Traits::make_key("lifecycle")),
        last_heartbeat_(Traits::make_key("last_heartbeat")) {}

  // The record's "node_id", which must be text. `kind` and `index` (its position in its list)
  // only name the record in a failure. Throws TypeError for a record that is not a map or an id
  // that is not text, MissingKeyError for a map without "node_id", and whatever the lookup throws.
  V node_id(const V& record, RecordKind kind, std::size_t index) const {
    std::optional<V> id = Traits::subscript(record, node_id_);
    if (!id) {
      if (Traits::kind(record) != ValueKind::map) {
        throw TypeError(where(kind, index) + " is " + std::string(kind_name(Traits::kind(record))) +
                        ", not a map with \"node_id\"");
      }
      throw MissingKeyError(where(kind, index), "node_id");
    }
    if (Traits::kind(*id) != ValueKind::text) {
      throw TypeError(where(kind, index) + ": \"node_id\" is " + Traits::quoted(*id) +
                      ", not text");
    }
    return *std::move(id);
  }

  // True when the node's "lifecycle" is exactly the text "decommissioned" (case-sensitive); a
  // missing entry or a value of another kind never matches.
  bool is_decommissioned(const V& node) const {
    std::optional<V> lifecycle = Traits::find(node, lifecycle_);
    return lifecycle && Traits::text_equals(*lifecycle, "decommissioned");
  }

  // The agent's raw "last_heartbeat", or nullopt when the record has none.
  std::optional<V> last_heartbeat(const V& agent) const {
    return Traits::find(agent, last_heartbeat_);
  }

 private:
  static std::string where(RecordKind kind, std::size_t index) {
    return std::string(record_kind_name(kind)) + " record at index " + std::to_string(index);
  }

  typename Traits::Key node_id_;
  typename Traits::Key lifecycle_;
  typename Traits::Key last_heartbeat_;
};

template <class S>
concept RecordSource = RecordValue<typename S::Record> &&
    requires(S& source, const std::optional<typename S::Record>& raw,
             const typename S::Moment& moment, const typename S::Heartbeat& heartbeat) {
  { source.parse_heartbeat(raw) } -> std::same_as<std::optional<typename S::Heartbeat>>;
  { source.age_seconds(moment, heartbeat) } -> std::convertible_to<double>;
};

// The tests of one node, in their order; the first that fails decides its list. `agent` is the
// node's agent record from the index, or nullptr when it has none. The heartbeat reader runs only
// for a node in service that has an agent. Throws whatever the reader or the age throws.
template <RecordSource Source>
Outcome classify(Source& source, const RecordReader<typename Source::Record>& reader,
                 const typename Source::Record& node, const typename Source::Record* agent,
                 const typename Source::Moment& moment, double threshold_seconds) {
  if (reader.is_decommissioned(node)) return Outcome::skipped_decommissioned;
  if (agent == nullptr) return Outcome::skipped_no_heartbeat;
  std::optional heartbeat = source.parse_heartbeat(reader.last_heartbeat(*agent));
  if (!heartbeat) return Outcome::skipped_no_heartbeat;
  // Strictly greater: an age equal to the threshold is still fresh, and a NaN threshold marks
  // nothing stale.
  if (source.age_seconds(moment, *heartbeat) > threshold_seconds) return Outcome::skipped_stale;
  return Outcome::eligible;
}

// One scheduling pass: `select(threshold)` returns the decision; when its `eligible` list is not
// empty, `dispatch(eligible, mode, parallel)` is called once. Mode and parallelism are read from
// `config` only after the selection, as they stand then. Nothing is caught.
template <class Config, class Select, class Dispatch>
auto run_scheduling_pass(const Config& config, Select&& select, Dispatch&& dispatch) {
  auto decision = select(config.heartbeat_stale_after_seconds);
  if (!decision.eligible.empty()) {
    dispatch(decision.eligible, config.test_mode, config.test_parallel);
  }
  return decision;
}

}  // namespace tarnwick_platform::core
