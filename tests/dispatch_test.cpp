/*
 * Checks a scheduled dispatch pass from a registry built out of JSON text to the arguments that
 * the dispatch callback receives. Most tests pass in a Recorder's callback and then compare the
 * recorded calls with the returned ScheduleDecision, so both what was sent and what was skipped
 * are covered. Scripted registries stand in where the reading itself must fail or have a side
 * effect. The Recorder gathers calls across passes, so a count that stays the same after a second
 * pass means that this pass dispatched nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet_fixtures.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_platform::control_plane {
namespace {

using ::testing::ElementsAre;
using testing::make_registry;
using testing::reference_instant;

// Holds copies, because the callback gets its ids and mode by reference and the test looks at them
// after the pass has returned.
struct Call {
  std::vector<std::string> node_ids;
  std::string mode;
  std::int64_t parallel;
};

// The callback from fn() keeps a pointer to this object, so the Recorder must stay in place and
// outlive every use of the callback.
struct Recorder {
  std::vector<Call> calls;
  DispatchFn fn() {
    return [this](const std::vector<std::string>& ids, const std::string& mode, std::int64_t p) {
      calls.push_back({ids, mode, p});
    };
  }
};

TEST(DispatchScheduledTests, MakesOneCallWithEveryEligibleNodeInRegistryOrder) {
  // The nodes are listed as c, x, a, old, b and the agents as a, b, c, x, old. The expected c, a,
  // b therefore follows the node list, and neither the agents' order nor the alphabet.
  auto registry = make_registry(
      R"([{"node_id": "c"}, {"node_id": "x", "lifecycle": "decommissioned"}, {"node_id": "a"},
          {"node_id": "old"}, {"node_id": "b"}])",
      R"([{"node_id": "a", "last_heartbeat": "2026-12-31T11:59:59Z"},
          {"node_id": "b", "last_heartbeat": "2026-12-31T12:00:00Z"},
          {"node_id": "c", "last_heartbeat": "2026-12-31T11:59:00Z"},
          {"node_id": "x", "last_heartbeat": "2026-12-31T12:00:00Z"},
          {"node_id": "old", "last_heartbeat": "2026-12-31T11:00:00Z"}])");
  // A negative parallelism is passed on as it is, neither clamped nor refused by the pass.
  ControlPlaneConfig cfg{.test_mode = "full", .test_parallel = -4};
  Recorder recorder;
  ScheduleDecision d =
      dispatch_scheduled_tests(*registry, recorder.fn(), cfg, {.now = reference_instant()});
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_THAT(recorder.calls[0].node_ids, ElementsAre("c", "a", "b"));
  EXPECT_EQ(recorder.calls[0].mode, "full");
  EXPECT_EQ(recorder.calls[0].parallel, -4);
  EXPECT_EQ(d.eligible, recorder.calls[0].node_ids);
  EXPECT_THAT(d.skipped_decommissioned, ElementsAre("x"));
  EXPECT_THAT(d.skipped_stale, ElementsAre("old"));
}

TEST(DispatchScheduledTests, UsesTheConfiguredThresholdAndTheGivenInstant) {
  auto registry = make_registry(R"([{"node_id": "a"}])",
                                R"([{"node_id": "a", "last_heartbeat": "2026-12-31T11:00:00Z"}])");
  Recorder recorder;
  ControlPlaneConfig one_hour{.heartbeat_stale_after_seconds = 3600.0};
  (void)dispatch_scheduled_tests(*registry, recorder.fn(), one_hour, {.now = reference_instant()});
  EXPECT_EQ(recorder.calls.size(), 1u);

  ControlPlaneConfig one_minute{};
  ScheduleDecision d =
      dispatch_scheduled_tests(*registry, recorder.fn(), one_minute, {.now = reference_instant()});
  // Still one call, the one from the first pass: under the default threshold the same heartbeat is
  // stale.
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_THAT(d.skipped_stale, ElementsAre("a"));
}

TEST(DispatchScheduledTests, NothingEligibleMeansNoCallNotAnEmptyOne) {
  Recorder recorder;
  registry::TrustRegistry empty;
  EXPECT_EQ(dispatch_scheduled_tests(empty, recorder.fn(), {}, {.now = reference_instant()}),
            ScheduleDecision{});
  // The registry is not empty this time, yet each node drops out for a different reason: "a" has
  // no agent record and "b" has a heartbeat that is decades old.
  auto all_skipped =
      make_registry(R"([{"node_id": "a"}, {"node_id": "b"}])",
                    R"([{"node_id": "b", "last_heartbeat": "2000-01-01T00:00:00Z"}])");
  ScheduleDecision d =
      dispatch_scheduled_tests(*all_skipped, recorder.fn(), {}, {.now = reference_instant()});
  EXPECT_THAT(d.skipped_no_heartbeat, ElementsAre("a"));
  EXPECT_THAT(d.skipped_stale, ElementsAre("b"));
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(DispatchScheduledTests, FailuresReachTheCallerUnchanged) {
  auto registry = make_registry(R"([{"node_id": "a"}])",
                                R"([{"node_id": "a", "last_heartbeat": "2026-12-31T12:00:00Z"}])");
  // A type of its own shows that the exception arrives as thrown: if the pass caught it and threw
  // a plain std::runtime_error, EXPECT_THROW would fail.
  struct DispatchFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  auto throwing = [](const std::vector<std::string>&, const std::string&, std::int64_t) {
    throw DispatchFailed("dispatcher down");
  };
  EXPECT_THROW(
      (void)dispatch_scheduled_tests(*registry, throwing, {}, {.now = reference_instant()}),
      DispatchFailed);

  testing::ScriptedRegistry broken;
  // The failure now comes from reading the registry, before there is a selection to dispatch, so
  // the callback must not have run.
  broken.agents_throw = true;
  Recorder recorder;
  EXPECT_THROW((void)dispatch_scheduled_tests(broken, recorder.fn(), {}), std::runtime_error);
  EXPECT_TRUE(recorder.calls.empty());
}

TEST(DispatchScheduledTests, ReadsModeAndParallelismAfterTheSelection) {
  // A registry that changes the configuration while it is read shows when the pass reads it.
  struct Rewriting : testing::ScriptedRegistry {
    ControlPlaneConfig* cfg = nullptr;
    registry::RecordList list_agents() const override {
      // The method is const, but it changes what `cfg` points to and not the registry. A pass that
      // copied the mode or the parallelism before listing the agents would hand over the defaults
      // instead of "changed" and 9.
      cfg->test_mode = "changed";
      cfg->test_parallel = 9;
      return ScriptedRegistry::list_agents();
    }
  } registry;
  registry.replace(R"([{"node_id": "a"}])",
                   R"([{"node_id": "a", "last_heartbeat": "2026-12-31T12:00:00Z"}])");
  ControlPlaneConfig cfg;
  // Must be set before the pass runs, since list_agents dereferences the pointer.
  registry.cfg = &cfg;
  Recorder recorder;
  (void)dispatch_scheduled_tests(registry, recorder.fn(), cfg, {.now = reference_instant()});
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].mode, "changed");
  EXPECT_EQ(recorder.calls[0].parallel, 9);
}

}  // namespace
}  // namespace tarnwick_platform::control_plane
