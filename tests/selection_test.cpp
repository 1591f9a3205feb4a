/*
 * Drives select_test_targets over registries built from JSON text and checks which of the four
 * lists of the decision each node lands in. Nodes are matched to agent records by id, and the age
 * of the matching heartbeat is then weighed against a threshold. Most tests go through the local
 * select helper, which fixes the current time so that ages are exact; one test leaves the time out
 * to exercise the real clock. The remaining tests use a scripted registry or broken records to
 * check call order, failures passed on from the registry, and error messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fleet_fixtures.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::control_plane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::make_registry;
using testing::reference_instant;

// Passing the reference instant as now makes every age a fixed number: a heartbeat at 11:59:30Z is
// 30 s old however slowly the test runs.
ScheduleDecision select(const registry::TrustRegistry& registry, double threshold) {
  return select_test_targets(
      registry, {.heartbeat_stale_after_seconds = threshold, .now = reference_instant()});
}

TEST(SelectTestTargets, EmptyRegistryGivesFourEmptyLists) {
  registry::TrustRegistry registry;
  EXPECT_EQ(select(registry, 60.0), ScheduleDecision{});
}

TEST(SelectTestTargets, SortsEachNodeIntoOneListInRegistryOrder) {
  // Reference instant 12:00:00Z, threshold 60 s.
  auto registry = make_registry(
      R"([
        {"node_id": "fresh-1"},
        {"node_id": "retired", "lifecycle": "decommissioned"},
        {"node_id": "no-agent"},
        {"node_id": "stale"},
        {"node_id": "no-beat"},
        {"node_id": "bad-beat"},
        {"node_id": "numeric-beat"},
        {"node_id": "null-beat"},
        {"node_id": "letter-case", "lifecycle": "Decommissioned"},
        {"node_id": "other-lifecycle", "lifecycle": ["decommissioned"]},
        {"node_id": "fresh-2", "lifecycle": "active"}
      ])",
      R"([
        {"node_id": "retired", "last_heartbeat": "2026-12-31T12:00:00Z"},
        {"node_id": "fresh-1", "last_heartbeat": "2026-12-31T11:59:30Z"},
        {"node_id": "stale", "last_heartbeat": "2026-12-31T11:58:59Z"},
        {"node_id": "no-beat"},
        {"node_id": "bad-beat", "last_heartbeat": "yesterday"},
        {"node_id": "numeric-beat", "last_heartbeat": 1798718400},
        {"node_id": "null-beat", "last_heartbeat": null},
        {"node_id": "letter-case", "last_heartbeat": "2026-12-31T12:00:00Z"},
        {"node_id": "other-lifecycle", "last_heartbeat": "2026-12-31T12:00:00Z"},
        {"node_id": "fresh-2", "last_heartbeat": "2026-12-31T13:00:00+01:00"},
        {"node_id": "unlisted", "last_heartbeat": "2026-12-31T12:00:00Z"}
      ])");
  // Nodes and agents are listed in different orders on purpose. The agents start with "retired",
  // yet the expected lists follow the nodes, so a result built by walking the agents would fail
  // here.
  ScheduleDecision d = select(*registry, 60.0);
  // The lifecycle must be exactly the text "decommissioned" to exclude a node: a capital D or an
  // array holding the word does not count. The heartbeat of "fresh-2", 13:00 at offset +01:00, is
  // 12:00:00Z, so its age is 0 s.
  EXPECT_THAT(d.eligible, ElementsAre("fresh-1", "letter-case", "other-lifecycle", "fresh-2"));
  // This node has a heartbeat of age 0 s, so its lifecycle must outrank a fresh heartbeat.
  EXPECT_THAT(d.skipped_decommissioned, ElementsAre("retired"));
  // A missing agent record, a missing field, unreadable text, a number and a null all count as no
  // heartbeat; none of them raises an error. The agent "unlisted" matches no node and must appear
  // in no list.
  EXPECT_THAT(d.skipped_no_heartbeat,
              ElementsAre("no-agent", "no-beat", "bad-beat", "numeric-beat", "null-beat"));
  // 11:58:59Z is 61 s before the reference instant, one second over the threshold.
  EXPECT_THAT(d.skipped_stale, ElementsAre("stale"));
}

struct AgeCase {
  // Used as the suffix of the generated test's name, so it must be unique within the suite and
  // hold only letters, digits or underscores.
  const char* name;
  // Pasted unescaped between JSON quotes, so it must not contain a quote or a backslash.
  const char* heartbeat;
  double threshold;
  // False means the node is expected in the stale list, not in the one for missing heartbeats.
  bool eligible;
};

class HeartbeatAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(HeartbeatAge, IsStaleOnlyWhenStrictlyOlderThanTheThreshold) {
  const AgeCase& c = GetParam();
  auto registry =
      make_registry(R"([{"node_id": "n"}])", std::string(R"([{"node_id": "n", )") +
                                                 R"("last_heartbeat": ")" + c.heartbeat + R"("}])");
  ScheduleDecision d = select(*registry, c.threshold);
  if (c.eligible) {
    EXPECT_THAT(d.eligible, ElementsAre("n"));
  } else {
    EXPECT_THAT(d.skipped_stale, ElementsAre("n"));
  }
}

// Every ordered comparison with NaN is false, so an age is never greater than this threshold.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A heartbeat is stale when its age exceeds the threshold. With 60 s, 11:59:00Z has age 60 and
// stays eligible, while one microsecond earlier gives 60.000001 and is stale. Future heartbeats
// have negative ages: with threshold -0.5, one second ahead is age -1 and eligible, but age 0 is
// stale. Any finite age exceeds negative infinity, so even a heartbeat in year 9999 is stale
// there.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, HeartbeatAge,
    ::testing::Values(AgeCase{"AgeEqualToThreshold", "2026-12-31T11:59:00Z", 60.0, true},
                      AgeCase{"OneMicrosecondOver", "2026-12-31T11:58:59.999999Z", 60.0, false},
                      AgeCase{"OneMicrosecondUnder", "2026-12-31T11:59:00.000001Z", 60.0, true},
                      AgeCase{"FractionalThreshold", "2026-12-31T11:59:59.5Z", 0.5, true},
                      AgeCase{"ZeroThresholdAtTheInstant", "2026-12-31T12:00:00Z", 0.0, true},
                      AgeCase{"ZeroThresholdJustBefore", "2026-12-31T11:59:59.999999Z", 0.0, false},
                      AgeCase{"FutureHeartbeatZeroThreshold", "2027-01-01T00:00:00Z", 0.0, true},
                      AgeCase{"NegativeThresholdFuture", "2026-12-31T12:00:01Z", -0.5, true},
                      AgeCase{"NegativeThresholdAtTheInstant", "2026-12-31T12:00:00Z", -0.5, false},
                      AgeCase{"NaNThresholdMarksNothingStale", "1970-01-01T00:00:00Z", kNaN, true},
                      AgeCase{"InfiniteThreshold", "0001-01-01T00:00:00Z", kInf, true},
                      AgeCase{"NegativeInfiniteThreshold", "9999-12-31T23:59:59Z", -kInf, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Position in the agent list decides, not the time of the heartbeat. The later record of "a" is
// years older and still replaces the fresh one, while "b" gains a heartbeat only from its second
// record.
TEST(SelectTestTargets, LastAgentRecordForANodeWins) {
  auto registry = make_registry(R"([{"node_id": "a"}, {"node_id": "b"}])",
                                R"([
        {"node_id": "a", "last_heartbeat": "2026-12-31T12:00:00Z"},
        {"node_id": "b"},
        {"node_id": "a", "last_heartbeat": "2020-01-01T00:00:00Z"},
        {"node_id": "b", "last_heartbeat": "2026-12-31T12:00:00Z"}
      ])");
  ScheduleDecision d = select(*registry, 60.0);
  EXPECT_THAT(d.skipped_stale, ElementsAre("a"));
  EXPECT_THAT(d.eligible, ElementsAre("b"));
}

// Each occurrence is judged with its own lifecycle, while all three share the single agent record,
// so one id can appear in two lists.
TEST(SelectTestTargets, ANodeListedTwiceIsSortedTwice) {
  auto registry = make_registry(
      R"([{"node_id": "a"}, {"node_id": "a", "lifecycle": "decommissioned"}, {"node_id": "a"}])",
      R"([{"node_id": "a", "last_heartbeat": "2026-12-31T12:00:00Z"}])");
  ScheduleDecision d = select(*registry, 60.0);
  EXPECT_THAT(d.eligible, ElementsAre("a", "a"));
  EXPECT_THAT(d.skipped_decommissioned, ElementsAre("a"));
}

// Ids are neither trimmed nor folded to one case, so " n" and "N" find no agent record although
// "n" has one.
TEST(SelectTestTargets, NodeIdsAreComparedExactlyAndKeptUnchanged) {
  auto registry = make_registry(R"([{"node_id": " n"}, {"node_id": "N"}, {"node_id": "n"}])",
                                R"([{"node_id": "n", "last_heartbeat": "2026-12-31T12:00:00Z"}])");
  ScheduleDecision d = select(*registry, 60.0);
  EXPECT_THAT(d.skipped_no_heartbeat, ElementsAre(" n", "N"));
  EXPECT_THAT(d.eligible, ElementsAre("n"));
}

TEST(SelectTestTargets, ReadsTheClockOnceWhenNowIsAbsent) {
  Instant before = UTC.now();
  // The heartbeat is written relative to the real clock, because a fixed date would turn stale as
  // time passes.
  std::string recent_text = testing::rfc3339_text(before - std::chrono::seconds(30));
  auto registry =
      make_registry(R"([{"node_id": "recent"}, {"node_id": "old"}])",
                    R"([{"node_id": "recent", "last_heartbeat": ")" + recent_text +
                        R"("}, {"node_id": "old", "last_heartbeat": "2000-01-01T00:00:00Z"}])");
  // With now left out, "recent" is about 30 s old against a limit of 3600 s, which leaves a slow
  // run nearly an hour of slack.
  ScheduleDecision d = select_test_targets(*registry, {.heartbeat_stale_after_seconds = 3600});
  EXPECT_THAT(d.eligible, ElementsAre("recent"));
  EXPECT_THAT(d.skipped_stale, ElementsAre("old"));
}

TEST(SelectTestTargets, CallsListNodesThenListAgentsOnce) {
  testing::ScriptedRegistry registry;
  registry.replace(R"([{"node_id": "a"}])", R"([])");
  (void)select(registry, 60.0);
  // ElementsAre matches the whole sequence, so a repeated call or a swapped order fails.
  EXPECT_THAT(registry.calls, ElementsAre("nodes", "agents"));
}

TEST(SelectTestTargets, RegistryFailuresPropagate) {
  testing::ScriptedRegistry nodes_fail;
  nodes_fail.nodes_throw = true;
  EXPECT_THROW((void)select(nodes_fail, 60.0), std::runtime_error);
  // The failure ends the selection at once: the agents are not requested after the nodes have
  // thrown.
  EXPECT_THAT(nodes_fail.calls, ElementsAre("nodes"));

  testing::ScriptedRegistry agents_fail;
  agents_fail.agents_throw = true;
  EXPECT_THROW((void)select(agents_fail, 60.0), std::runtime_error);
}

struct BadRecordCase {
  const char* name;
  const char* nodes;
  const char* agents;
  // Matched as a substring, so the full message may carry more text around it.
  const char* message;
};

class BadRecords : public ::testing::TestWithParam<BadRecordCase> {};

TEST_P(BadRecords, FailWithAMessageNamingNodeIdAndTheRecord) {
  const BadRecordCase& c = GetParam();
  // Built outside the try block: the registry has to accept the malformed records, and the failure
  // has to come from the selection.
  auto registry = make_registry(c.nodes, c.agents);
  try {
    (void)select(*registry, 60.0);
    // FAIL records the failure and returns from the test body, so a selection that does not throw
    // cannot pass unnoticed.
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

// Indexes in the messages count from 0 within their own list, so index 1 is the second record.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRecords,
    ::testing::Values(
        // The agent index is complete before any node is looked at, so the agent's fault is the
        // one reported even though the first node is broken too.
        BadRecordCase{"AgentWithoutNodeIdBeforeAnyNode", R"([{"name": "x"}])",
                      R"([{"node_id": "a"}, {"last_heartbeat": "2026-12-31T12:00:00Z"}])",
                      R"(agent record at index 1 has no "node_id")"},
        BadRecordCase{"NodeWithoutNodeId", R"([{"node_id": "a"}, {"lifecycle": "active"}])",
                      R"([])", R"(node record at index 1 has no "node_id")"},
        BadRecordCase{"NodeIdNotText", R"([{"node_id": 7}])", R"([])",
                      R"(node record at index 0: "node_id" is 7, not text)"},
        BadRecordCase{"AgentIdNull", R"([])", R"([{"node_id": null}])",
                      R"(agent record at index 0: "node_id" is null, not text)"},
        BadRecordCase{"RecordNotAMap", R"(["a"])", R"([])",
                      R"(node record at index 0 is text, not a map with "node_id")"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above catches any std::exception and checks only the text; this test pins the type for
// a missing id.
TEST(SelectTestTargets, MissingNodeIdIsAKeyError) {
  auto registry = make_registry(R"([{}])", R"([])");
  EXPECT_THROW((void)select(*registry, 60.0), KeyError);
}

}  // namespace
}  // namespace tarnwick_platform::control_plane
