// The selection probes its index in batches and reads node ids a batch ahead. These tests pin
// down that a failing record still ends the call exactly as a one-node-at-a-time pass would: the
// same failure, the heartbeats of the earlier nodes read, nothing of the later nodes touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/json_selection/batched_selection.hpp"

namespace tarnwick_platform::json_selection {

using core::RecordKind;
namespace {

struct Record {
  bool agent;
  int index;
};

// Nodes n0..n(count-1), each with one agent; one record may be made to fail its id read.
class CountingSource {
 public:
  using Record = json_selection::Record;

  CountingSource(int count, std::optional<Record> failing) : count_(count), failing_(failing) {
    for (int i = 0; i < count; ++i) ids_.push_back("n" + std::to_string(i));
  }

  std::vector<Record> list_nodes() const { return records(false); }
  std::vector<Record> list_agents() const { return records(true); }

  std::string_view node_id(const Record& r, RecordKind, std::size_t index) {
    EXPECT_EQ(static_cast<int>(index), r.index);
    (r.agent ? agent_ids_read : node_ids_read).insert(r.index);
    if (failing_ && failing_->agent == r.agent && failing_->index == r.index) {
      throw KeyError((r.agent ? "agent " : "node ") + std::to_string(r.index));
    }
    return ids_[static_cast<std::size_t>(r.index)];
  }
  core::Outcome classify(const Record& node, const Record* agent) {
    nodes_examined.insert(node.index);
    heartbeats_read.insert(agent->index);
    return core::Outcome::eligible;
  }

  std::set<int> node_ids_read, agent_ids_read, nodes_examined, heartbeats_read;

 private:
  std::vector<Record> records(bool agent) const {
    std::vector<Record> out;
    for (int i = 0; i < count_; ++i) out.push_back({agent, i});
    return out;
  }
  int count_;
  std::optional<Record> failing_;
  std::vector<std::string> ids_;
};

std::set<int> first(int n) {
  std::set<int> out;
  for (int i = 0; i < n; ++i) out.insert(i);
  return out;
}

constexpr int kNodes = 48;  // three batches and more

class FailingNode : public ::testing::TestWithParam<int> {};

TEST_P(FailingNode, EndsTheCallAtThatNodeAsAOneAtATimePassWould) {
  const int bad = GetParam();
  CountingSource source(kNodes, Record{false, bad});
  try {
    (void)select_in_batches(source);
    FAIL() << "expected a failure";
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "node " + std::to_string(bad));
  }
  EXPECT_EQ(source.agent_ids_read, first(kNodes));  // the index was complete first
  EXPECT_EQ(source.node_ids_read, first(bad + 1));  // nothing after the bad node was read
  EXPECT_EQ(source.nodes_examined, first(bad));
  EXPECT_EQ(source.heartbeats_read, first(bad));
}

INSTANTIATE_TEST_SUITE_P(Positions, FailingNode, ::testing::Values(0, 1, 5, 15, 16, 17, 31, 47));

TEST(FailingAgent, FailsBeforeAnyNodeIsExamined) {
  for (int bad : {0, 15, 16, 47}) {
    CountingSource source(kNodes, Record{true, bad});
    EXPECT_THROW((void)select_in_batches(source), KeyError);
    EXPECT_EQ(source.agent_ids_read, first(bad + 1));
    EXPECT_TRUE(source.node_ids_read.empty());
    EXPECT_TRUE(source.heartbeats_read.empty());
  }
}

TEST(NoFailure, ReadsEveryNodeAndHeartbeatOnce) {
  CountingSource source(kNodes, std::nullopt);
  control_plane::ScheduleDecision d = select_in_batches(source);
  EXPECT_EQ(d.eligible.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(d.eligible.front(), "n0");
  EXPECT_EQ(d.eligible.back(), "n47");
  EXPECT_EQ(source.heartbeats_read, first(kNodes));
}

}  // namespace
}  // namespace tarnwick_platform::json_selection
