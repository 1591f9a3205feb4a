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
// The source's functions may throw; nothing here catches, so the selection ends with that failure
// and its partial decision is dropped.
//
// Cost: one pass over the agents to build a hash index of views (no record is copied), then one
// pass over the nodes with one index probe each: linear in the number of records.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tarnwick_platform/core/schedule_decision.hpp"

namespace tarnwick_platform::core {

enum class RecordKind { node, agent };

constexpr std::string_view record_kind_name(RecordKind kind) noexcept {
  return kind == RecordKind::node ? "node" : "agent";
}

template <class Source>
control_plane::ScheduleDecision select_targets(Source& source, double threshold_seconds,
                                               const typename Source::Moment& moment) {
  using Record = typename Source::Record;
  control_plane::ScheduleDecision decision;

  auto nodes = source.list_nodes();
  auto agents = source.list_agents();

  // The whole index is built before the first node is looked at, so a bad agent record fails the
  // call before any node is examined, and the last record for an id wins.
  std::unordered_map<std::string_view, Record> agent_by_node;
  if constexpr (requires { agents.size(); }) agent_by_node.reserve(agents.size());
  std::size_t index = 0;
  for (const Record& agent : agents) {
    agent_by_node.insert_or_assign(source.node_id(agent, RecordKind::agent, index++), agent);
  }

  index = 0;
  for (const Record& node : nodes) {
    std::string_view id = source.node_id(node, RecordKind::node, index++);
    if (source.is_decommissioned(node)) {
      decision.skipped_decommissioned.emplace_back(id);
      continue;
    }
    auto agent = agent_by_node.find(id);
    if (agent == agent_by_node.end()) {
      decision.skipped_no_heartbeat.emplace_back(id);
      continue;
    }
    std::optional heartbeat = source.heartbeat(agent->second);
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
