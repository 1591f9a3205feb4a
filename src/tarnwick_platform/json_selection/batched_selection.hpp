// The selection's walk over records in memory, in batches whose memory fetches overlap.
//
// At a million agents neither the agent index nor the records fit in the caches, and a walk that
// waits on memory one probe at a time spends most of its time waiting. This walk builds the index
// (flat_index.hpp) and probes it in batches of `core::kSelectionBatch` records, starting the
// fetches of a whole batch before using the first. It serves the library's own records
// (registry_selection.hpp); the rules that decide a node's list are the shared ones
// (core/target_selection.hpp), reached through the source's `classify`. A *batch source* has these
// members:
//
//   using Record = ...;   // a copyable handle of one record (a view)
//   auto list_nodes();    // a range of Records, alive while the returned object lives
//   auto list_agents();   // as list_nodes
//   std::string_view node_id(const Record&, core::RecordKind, std::size_t index);  // may throw
//   core::Outcome classify(const Record& node, const Record* agent);               // may throw
//   void prefetch_record(const Record&) noexcept;   // optional: start fetching a record's memory
//
// Failures: nothing is caught. Reading a batch's ids ahead moves each batch's `node_id` calls
// before the `classify` calls of the earlier nodes of that batch; a failure of one is kept and
// thrown when its node's turn comes, and nothing after that node is read, so the calls that run
// the host's code (`classify`, which reads heartbeats) and the failure seen are exactly those of a
// one-at-a-time walk.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>

#include "tarnwick_platform/core/selection_walk.hpp"
#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/json_selection/flat_index.hpp"
#include "tarnwick_platform/schedule_decision.hpp"

namespace tarnwick_platform::json_selection {

// The agent records by node id, for one selection. Built from the agents in the order given; the
// last record for an id wins. Holds views: the ids (from `source.node_id`) and the records must
// outlive the index. Throws whatever `source.node_id` throws, at the first bad record, having
// called it for the records before that one and for no record after it.
template <class Source>
class AgentIndex {
 public:
  using Record = typename Source::Record;

  template <class Agents>
  AgentIndex(Source& source, const Agents& agents) {
    if constexpr (requires { agents.size(); }) index_.reserve(agents.size());
    std::string_view ids[core::kSelectionBatch];
    std::uint64_t hashes[core::kSelectionBatch];
    std::optional<Record> batch[core::kSelectionBatch];
    std::size_t position = 0;
    auto it = std::begin(agents);
    auto end = std::end(agents);
    while (it != end) {
      // Ids are read in list order, so a bad record fails with the same error as one at a time;
      // only the inserts lag behind the reads by at most a batch.
      std::size_t count = 0;
      for (; count < core::kSelectionBatch && it != end; ++count, ++it) {
        batch[count].emplace(*it);
        ids[count] = source.node_id(*batch[count], core::RecordKind::agent, position++);
        hashes[count] = Index::hash(ids[count]);
        index_.prefetch_slot(hashes[count]);
      }
      for (std::size_t k = 0; k < count; ++k) {
        index_.insert_or_assign(ids[k], hashes[k], *batch[k]);
      }
    }
  }

  // found[k] = the agent record for ids[k], or nullptr, for k < count (at most
  // core::kSelectionBatch), with the fetches overlapped. When the source has `prefetch_record`, the
  // records found are fetched ahead too.
  void find_many(Source& source, const std::string_view* ids, std::size_t count,
                 const Record** found) const {
    std::uint64_t hashes[core::kSelectionBatch];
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

// The whole selection: the nodes, then the agents into the index, then every node classified in
// registry order into the decision.
template <class Source>
control_plane::ScheduleDecision select_in_batches(Source& source) {
  using Record = typename Source::Record;
  control_plane::ScheduleDecision decision;

  auto nodes = source.list_nodes();
  auto agents = source.list_agents();

  // The whole index is built before the first node is looked at, so a bad agent record fails the
  // call before any node is examined, and the last record for an id wins.
  const AgentIndex<Source> agent_by_node(source, agents);

  std::optional<Record> batch[core::kSelectionBatch];
  std::string_view ids[core::kSelectionBatch];
  const Record* agents_found[core::kSelectionBatch];
  std::size_t position = 0;
  auto it = std::begin(nodes);
  auto end = std::end(nodes);
  while (it != end) {
    std::size_t count = 0;
    std::exception_ptr failure;
    for (; count < core::kSelectionBatch && it != end; ++count, ++it) {
      batch[count].emplace(*it);
      try {
        ids[count] = source.node_id(*batch[count], core::RecordKind::node, position + count);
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
      core::list_for(decision, source.classify(*batch[k], agents_found[k])).emplace_back(ids[k]);
    }
    if (failure) std::rethrow_exception(failure);
  }
  return decision;
}

}  // namespace tarnwick_platform::json_selection
