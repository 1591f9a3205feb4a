#include "fleet/direct_select.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fleet/scanned_records.hpp"
#include "tarnwick_platform/core/selection_walk.hpp"
#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/json_selection/flat_index.hpp"
#include "tarnwick_platform/json_selection/heartbeat_age.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

namespace core = tarnwick_platform::core;
using tarnwick_platform::Instant;
using Traits = core::ValueTraits<ScannedValue>;
// Agents by node id; each entry holds the agent's heartbeat itself (32 bytes with its key, two to
// a cache line), so that a probe needs no further fetch to reach it.
using AgentIndex = tarnwick_platform::json_selection::FlatIndex<ScannedField>;

constexpr std::size_t kBatch = core::kSelectionBatch;
// A thread of its own sorts a part of the nodes from this many nodes on, up to kMaxWorkers parts:
// the probes of a part wait on memory, so parts on several cores overlap those waits.
constexpr std::size_t kNodesPerWorker = 100'000;
constexpr std::size_t kMaxWorkers = 4;

// Scanned records as a record source of the shared rules.
class ScannedSource {
 public:
  using Record = ScannedValue;
  using Heartbeat = Instant;
  using Moment = Instant;

  ScannedSource(double threshold_seconds, Instant moment) noexcept
      : threshold_seconds_(threshold_seconds), moment_(moment) {}

  std::string_view node_id(const ScannedValue& record, core::RecordKind kind,
                           std::size_t index) const {
    return Traits::text(kReader.node_id(record, kind, index));
  }

  core::Outcome classify(const ScannedRecord& node, const ScannedRecord* agent) {
    const ScannedValue node_value = ScannedValue::node(node);
    if (agent == nullptr) {
      return core::classify(*this, kReader, node_value, nullptr, moment_, threshold_seconds_);
    }
    const ScannedValue agent_value = ScannedValue::agent(*agent);
    return core::classify(*this, kReader, node_value, &agent_value, moment_, threshold_seconds_);
  }

  // As registry::_parse_timestamp reads a parsed value: text is read as RFC 3339, anything else
  // is no heartbeat.
  static std::optional<Instant> parse_heartbeat(const std::optional<ScannedValue>& raw) {
    if (!raw || Traits::kind(*raw) != core::ValueKind::text) return std::nullopt;
    return tarnwick_platform::rfc3339::parse(Traits::text(*raw));
  }

  static double age_seconds(Instant moment, Instant heartbeat) noexcept {
    return tarnwick_platform::json_selection::heartbeat_age_seconds(moment, heartbeat);
  }

 private:
  static constexpr core::RecordReader<ScannedValue> kReader{};

  const double threshold_seconds_;
  const Instant moment_;
};

static_assert(core::RecordSource<ScannedSource>);

// Starts fetching the ids of the batch at `start`: they lie in the text a record apart, long out
// of the caches since the scan.
void prefetch_ids(const ScannedRecordArray& records, std::size_t start, std::size_t last) noexcept {
  const std::size_t end = std::min(last, start + kBatch);
  for (std::size_t i = start; i < end; ++i) __builtin_prefetch(records.begin()[i].node_id.data);
}

AgentIndex index_agents(const ScannedSource& source, const ScannedRecordArray& agents) {
  AgentIndex index;
  index.reserve(agents.size());
  std::string_view ids[kBatch];
  std::uint64_t hashes[kBatch];
  for (std::size_t start = 0; start < agents.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, agents.size() - start);
    const ScannedRecord* batch = agents.begin() + start;
    prefetch_ids(agents, start + kBatch, agents.size());
    for (std::size_t k = 0; k < count; ++k) {
      ids[k] = source.node_id(ScannedValue::agent(batch[k]), core::RecordKind::agent, start + k);
      hashes[k] = AgentIndex::hash(ids[k]);
      index.prefetch_slot(hashes[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      index.insert_or_assign(ids[k], hashes[k], batch[k].other);
    }
  }
  return index;
}

// Sorts the nodes [first, last) into `decision`, in order.
void sort_nodes(ScannedSource source, const AgentIndex& agents, const ScannedRecordArray& nodes,
                std::size_t first, std::size_t last, DecisionViews& decision) {
  std::string_view ids[kBatch];
  std::uint64_t hashes[kBatch];
  // The agent found for each node of a batch, as a record again: its id (equal to the node's)
  // and its heartbeat from the index.
  ScannedRecord agent_records[kBatch];
  const ScannedRecord* found[kBatch];
  for (std::size_t start = first; start < last; start += kBatch) {
    const std::size_t count = std::min(kBatch, last - start);
    const ScannedRecord* batch = nodes.begin() + start;
    // Each step starts the fetches that the next one waits on, for the whole batch at once: the
    // slot, then the entry, then the agent's id and heartbeat text.
    prefetch_ids(nodes, start + kBatch, last);
    for (std::size_t k = 0; k < count; ++k) {
      ids[k] = source.node_id(ScannedValue::node(batch[k]), core::RecordKind::node, start + k);
      hashes[k] = AgentIndex::hash(ids[k]);
      agents.prefetch_slot(hashes[k]);
    }
    for (std::size_t k = 0; k < count; ++k) agents.prefetch_entry(hashes[k]);
    for (std::size_t k = 0; k < count; ++k) {
      if (const AgentIndex::Entry* entry = agents.candidate(hashes[k])) {
        __builtin_prefetch(entry->key_data);
        __builtin_prefetch(entry->value.data);
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const ScannedField* heartbeat = agents.find(ids[k], hashes[k]);
      found[k] = nullptr;
      if (heartbeat != nullptr) {
        agent_records[k] = {.node_id = batch[k].node_id, .other = *heartbeat};
        found[k] = &agent_records[k];
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      core::list_for(decision, source.classify(batch[k], found[k])).push_back(ids[k]);
    }
  }
}

}  // namespace

DecisionViews select_scanned(const ScannedFleet& fleet, double threshold_seconds, Instant moment,
                             std::size_t workers) {
  const ScannedSource source(threshold_seconds, moment);
  const AgentIndex agents = index_agents(source, fleet.agents);
  const ScannedRecordArray& nodes = fleet.nodes;
  if (workers == 0) {
    workers = nodes.size() < kNodesPerWorker
                  ? 1
                  : std::min(nodes.size() / kNodesPerWorker, std::size_t{kMaxWorkers});
  }
  workers = std::max<std::size_t>(1, std::min(workers, nodes.size()));
  auto bound = [&](std::size_t part) { return nodes.size() * part / workers; };
  if (workers == 1) {
    DecisionViews decision;
    sort_nodes(source, agents, nodes, 0, nodes.size(), decision);
    return decision;
  }
  // Each part of the node list on a thread of its own, into a decision of its own; the index is
  // only read. The parts are then joined in order, so the lists are as one walk makes them.
  std::vector<DecisionViews> parts(workers);
  std::vector<std::exception_ptr> failures(workers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (std::size_t part = 1; part < workers; ++part) {
      threads.emplace_back([&, part] {
        try {
          sort_nodes(source, agents, nodes, bound(part), bound(part + 1), parts[part]);
        } catch (...) {
          failures[part] = std::current_exception();
        }
      });
    }
    try {
      sort_nodes(source, agents, nodes, 0, bound(1), parts[0]);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }  // joins the threads
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  DecisionViews decision;
  auto join = [&](std::vector<std::string_view> DecisionViews::*list) {
    std::size_t total = 0;
    for (const DecisionViews& part : parts) total += (part.*list).size();
    (decision.*list).reserve(total);
    for (const DecisionViews& part : parts) {
      (decision.*list).insert((decision.*list).end(), (part.*list).begin(), (part.*list).end());
    }
  };
  join(&DecisionViews::eligible);
  join(&DecisionViews::skipped_decommissioned);
  join(&DecisionViews::skipped_no_heartbeat);
  join(&DecisionViews::skipped_stale);
  return decision;
}

std::optional<DirectDecision> select_fleet_file_directly(const std::string& path,
                                                         std::uint64_t max_bytes,
                                                         double threshold_seconds,
                                                         Instant moment) noexcept {
  try {
    std::optional<MappedFleetText> mapped = MappedFleetText::open(path, max_bytes);
    if (!mapped) return std::nullopt;
    std::optional<ScannedFleet> fleet = scan_fleet_text(mapped->text());
    if (!fleet) return std::nullopt;
    DecisionViews lists = select_scanned(*fleet, threshold_seconds, moment, 0);
    // A file that moved while it was read is read again, the usual way.
    if (!mapped->unchanged()) return std::nullopt;
    return DirectDecision{.text = *std::move(mapped),
                          .unescaped = std::move(fleet->unescaped),
                          .lists = std::move(lists)};
  } catch (const std::exception&) {
    // Memory ran out: the usual way decides.
    return std::nullopt;
  }
}

}  // namespace tarnwick_host
