// The target selection, written once for every kind of registry and record.
//
// `select_targets` sorts each node of a registry into one of the four lists of a
// `ScheduleDecision`. It is the whole algorithm; `select_test_targets` (control_plane.hpp) runs it
// over the library's registry and the Python binding runs it over Python objects. The host's side
// is a *record source*, an object with these members:
//
//   using Record = ...;     // a copyable handle of one record (a view, a borrowed reference)
//   using Heartbeat = ...;  // what the host's heartbeat reader returns when it reads a value
//   using Moment = ...;     // the reference instant
//   auto list_nodes();      // a range of Records, alive while the returned object lives
//   auto list_agents();     // as list_nodes
//   std::string_view node_id(const Record&, RecordKind, std::size_t index);  // throws when missing
//   bool is_decommissioned(const Record& node);   // lifecycle is exactly "decommissioned"
//   std::optional<Heartbeat> heartbeat(const Record& agent);  // reads and parses last_heartbeat
//   double age_seconds(const Moment&, const Heartbeat&);      // moment minus heartbeat, seconds
//
// Optionally, `void prefetch_record(const Record&) noexcept`: a hint to start fetching a record
// that is about to be read (see AgentIndex); it must not read the record itself.
//
// The source's functions may throw; nothing here catches, so the selection ends with that failure
// and its partial decision is dropped.
//
// Cost: one pass over the agents to build a hash index of views (no record is copied), then one
// pass over the nodes with one index probe each: linear in the number of records. Both passes
// overlap the memory fetches of a batch of records (see AgentIndex), which keeps the cost per node
// nearly flat from fleets that fit in the caches to fleets of millions.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>

#include "tarnwick_platform/core/flat_index.hpp"
#include "tarnwick_platform/core/schedule_decision.hpp"

namespace tarnwick_platform::core {

enum class RecordKind { node, agent };

constexpr std::string_view record_kind_name(RecordKind kind) noexcept {
  return kind == RecordKind::node ? "node" : "agent";
}

// The agent records by node id, for one selection. Built from the agents in the order given; the
// last record for an id wins. Holds views: the ids (from `source.node_id`) and the records must
// outlive the index. Throws whatever `source.node_id` throws, at the first bad record, having
// called it for the records before that one and for no record after it.
//
// Both the build and `find_many` work in batches of `kBatch`, starting the memory fetches of a
// whole batch before using the first: at a million agents the index lies far outside the caches,
// and probes that wait on memory one at a time would dominate the pass.
template <class Source>
class AgentIndex {
 public:
  using Record = typename Source::Record;
  static constexpr std::size_t kBatch = 16;

  template <class Agents>
  AgentIndex(Source& source, const Agents& agents) {
    if constexpr (requires { agents.size(); }) index_.reserve(agents.size());
    std::string_view ids[kBatch];
    std::uint64_t hashes[kBatch];
    std::optional<Record> batch[kBatch];
    std::size_t position = 0;
    auto it = std::begin(agents);
    auto end = std::end(agents);
    while (it != end) {
      // Ids are read in list order, so a bad record fails with the same error as one at a time;
      // only the inserts lag behind the reads by at most a batch.
      std::size_t count = 0;
      for (; count < kBatch && it != end; ++count, ++it) {
        batch[count].emplace(*it);
        ids[count] = source.node_id(*batch[count], RecordKind::agent, position++);
        hashes[count] = Index::hash(ids[count]);
        index_.prefetch_slot(hashes[count]);
      }
      for (std::size_t k = 0; k < count; ++k) {
        index_.insert_or_assign(ids[k], hashes[k], *batch[k]);
      }
    }
  }

  // The agent record for `node_id`, or nullptr when there is none.
  const Record* find(std::string_view node_id) const { return index_.find(node_id); }

  // found[k] = find(ids[k]) for k < count (at most kBatch), with the fetches overlapped. When the
  // source has `prefetch_record(const Record&)`, the records found are fetched ahead too.
  void find_many(Source& source, const std::string_view* ids, std::size_t count,
                 const Record** found) const {
    std::uint64_t hashes[kBatch];
    for (std::size_t k = 0; k < count; ++k) {
      hashes[k] = Index::hash(ids[k]);
      index_.prefetch_slot(hashes[k]);
    }
    for (std::size_t k = 0; k < count; ++k) index_.prefetch_entry(hashes[k]);
    for (std::size_t k = 0; k < count; ++k) {
      // The record's other fields lie around its id (a parsed record keeps its text together),
      // so the lines on both sides of the id come along.
      if (const auto* entry = index_.candidate(hashes[k])) {
        // As an address only: the lines may lie outside the record's text, and a prefetch of any
        // address is harmless.
        const std::uintptr_t id_at = reinterpret_cast<std::uintptr_t>(entry->key_data);
        for (std::uintptr_t line = id_at - 64; line <= id_at + 128; line += 64) {
          __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      found[k] = index_.find(ids[k], hashes[k]);
      if constexpr (requires { source.prefetch_record(*found[k]); }) {
        if (found[k] != nullptr) source.prefetch_record(*found[k]);
      }
    }
  }

 private:
  using Index = FlatIndex<Record>;
  Index index_;
};

// The nodes are read in batches of AgentIndex::kBatch so that their index probes overlap. That
// moves each batch's `node_id` calls (reads of a record) before the other calls for the earlier
// nodes of the batch; a failure of one is kept and thrown when its node's turn comes, and nothing
// after that node is read, so the calls that change anything (`heartbeat`, which runs the host's
// heartbeat reader) and the failure seen are exactly those of a one-at-a-time pass.
template <class Source>
control_plane::ScheduleDecision select_targets(Source& source, double threshold_seconds,
                                               const typename Source::Moment& moment) {
  using Record = typename Source::Record;
  constexpr std::size_t kBatch = AgentIndex<Source>::kBatch;
  control_plane::ScheduleDecision decision;

  auto nodes = source.list_nodes();
  auto agents = source.list_agents();

  // The whole index is built before the first node is looked at, so a bad agent record fails the
  // call before any node is examined, and the last record for an id wins.
  const AgentIndex<Source> agent_by_node(source, agents);

  std::optional<Record> batch[kBatch];
  std::string_view ids[kBatch];
  const Record* agents_found[kBatch];
  std::size_t position = 0;
  auto it = std::begin(nodes);
  auto end = std::end(nodes);
  while (it != end) {
    std::size_t count = 0;
    std::exception_ptr failure;
    for (; count < kBatch && it != end; ++count, ++it) {
      batch[count].emplace(*it);
      try {
        ids[count] = source.node_id(*batch[count], RecordKind::node, position + count);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Kept for its node's turn; nothing after that node is read.
        failure = std::current_exception();
        break;
      }
    }
    position += count;
    agent_by_node.find_many(source, ids, count, agents_found);

    for (std::size_t k = 0; k < count; ++k) {
      const Record& node = *batch[k];
      std::string_view id = ids[k];
      if (source.is_decommissioned(node)) {
        decision.skipped_decommissioned.emplace_back(id);
        continue;
      }
      const Record* agent = agents_found[k];
      if (agent == nullptr) {
        decision.skipped_no_heartbeat.emplace_back(id);
        continue;
      }
      std::optional heartbeat = source.heartbeat(*agent);
      if (!heartbeat) {
        decision.skipped_no_heartbeat.emplace_back(id);
        continue;
      }
      // Strictly greater: an age equal to the threshold is still fresh, and a NaN threshold marks
      // nothing stale.
      if (source.age_seconds(moment, *heartbeat) > threshold_seconds) {
        decision.skipped_stale.emplace_back(id);
      } else {
        decision.eligible.emplace_back(id);
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  return decision;
}

// One scheduling pass: `select(threshold)` returns the decision; when it has eligible nodes,
// `dispatch(eligible, mode, parallel)` is called once. Mode and parallelism are read from `config`
// only after the selection, as they stand then. Nothing is caught.
template <class Config, class Select, class Dispatch>
control_plane::ScheduleDecision run_scheduling_pass(const Config& config, Select&& select,
                                                    Dispatch&& dispatch) {
  control_plane::ScheduleDecision decision = select(config.heartbeat_stale_after_seconds);
  if (!decision.eligible.empty()) {
    dispatch(decision.eligible, config.test_mode, config.test_parallel);
  }
  return decision;
}

}  // namespace tarnwick_platform::core
