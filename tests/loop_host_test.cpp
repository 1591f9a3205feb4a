// The loop host that ControlPlaneLoops and the program's service loops share: what its observer
// is told of each turn, and the waits that a change of interval re-times. ControlPlaneLoops'
// own contract over it is in loops_test.cpp; every wait here is on an event, never the clock.
#include "tarnwick_platform/internal/loop_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet_fixtures.hpp"
#include "process_probe.hpp"
#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/core/loop_lifecycle.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_platform::internal {
namespace {

namespace cp = control_plane;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr double kLongInterval = 1e9;  // a wait that only a stop or a re-timing ends

// Every call, as one line each, in the order made.
class RecordingObserver final : public LoopObserver {
 public:
  void sync_began() override { add("sync began"); }
  void pass_began() override { add("pass began"); }
  void sync_completed(double seconds) override { add("sync completed", seconds); }
  void pass_completed(cp::ScheduleDecision decision, double seconds) override {
    add("pass completed: " + std::to_string(decision.eligible.size()) + " eligible", seconds);
  }
  void sync_failed(double seconds) override { add("sync failed", seconds); }
  void pass_failed(double seconds) override { add("pass failed", seconds); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string line, double seconds = 0.0) {
    if (seconds < 0.0) line += " (negative duration)";
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A configuration that the test replaces, as a reload does.
class ReplaceableConfig {
 public:
  explicit ReplaceableConfig(cp::ControlPlaneConfig initial)
      : current_(std::make_shared<const cp::ControlPlaneConfig>(initial)) {}
  std::shared_ptr<const cp::ControlPlaneConfig> get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void replace(cp::ControlPlaneConfig next) {
    auto made = std::make_shared<const cp::ControlPlaneConfig>(next);
    std::lock_guard lock(mutex_);
    current_ = std::move(made);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const cp::ControlPlaneConfig> current_;
};

struct Turn {
  const char* name;
  cp::SyncFn sync;
  cp::DispatchFn dispatch;
  bool passes_through;  // not an ordinary failure: leaves `guarded`
  std::vector<std::string> seen;
};

TEST(LoopHostObserver, SeesEachTurnBeginAndEndAsItEnded) {
  auto fine_sync = [](registry::TrustRegistry&) {};
  auto failing_sync = [](registry::TrustRegistry&) { throw std::runtime_error("sync broke"); };
  auto exiting_sync = [](registry::TrustRegistry&) { throw 42; };  // as a request to exit
  cp::DispatchFn fine_dispatch = [](const std::vector<std::string>&, const std::string&,
                                    std::int64_t) {};
  cp::DispatchFn failing_dispatch = [](const std::vector<std::string>&, const std::string&,
                                       std::int64_t) { throw std::runtime_error("sink broke"); };
  const std::vector<Turn> turns = {
      {"a sync", fine_sync, fine_dispatch, false, {"sync began", "sync completed"}},
      {"a failed sync",
       failing_sync,
       fine_dispatch,
       false,
       {"sync began", "sync failed", "error sync: sync broke"}},
      {"a sync ended by a value that is no exception",
       exiting_sync,
       fine_dispatch,
       true,
       {"sync began", "sync failed"}},
      {"a pass", fine_sync, fine_dispatch, false, {"pass began", "pass completed: 1 eligible"}},
      {"a failed pass",
       fine_sync,
       failing_dispatch,
       false,
       {"pass began", "pass failed", "error scheduler: sink broke"}},
  };
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.name);
    auto observer = std::make_shared<RecordingObserver>();
    std::vector<std::string> errors;
    LoopHost host({.owner = "test",
                   .registry = testing::make_registry(
                       R"([{"node_id": "n1"}])",
                       R"([{"node_id": "n1", "last_heartbeat": "9999-12-31T23:59:59Z"}])"),
                   .dispatch_fn = turn.dispatch,
                   .sync_fn = turn.sync,
                   .on_error =
                       [&](const std::string& loop, const std::exception& e) {
                         errors.push_back("error " + loop + ": " + e.what());
                       },
                   .config = [] { return std::make_shared<const cp::ControlPlaneConfig>(); },
                   .observer = observer});
    const bool is_pass = turn.seen.front() == "pass began";
    auto run = [&] {
      host.guarded(is_pass ? "scheduler" : "sync", [&] {
        if (is_pass) {
          host.scheduling_pass();
        } else {
          host.sync();
        }
      });
    };
    if (turn.passes_through) {
      EXPECT_THROW(run(), int);
    } else {
      run();
    }
    std::vector<std::string> seen = observer->lines();
    seen.insert(seen.end(), errors.begin(), errors.end());
    EXPECT_THAT(seen, ElementsAreArray(turn.seen));
  }
}

TEST(LoopHostObserver, ANullRegistryFailsEachTurnAsOrdinaryNamingTheOwner) {
  std::vector<std::string> errors;
  LoopHost host(
      {.owner = "TestLoops",
       .registry = nullptr,
       .dispatch_fn = [](const std::vector<std::string>&, const std::string&, std::int64_t) {},
       .sync_fn = [](registry::TrustRegistry&) {},
       .on_error = [&](const std::string& loop,
                       const std::exception& e) { errors.push_back(loop + ": " + e.what()); },
       .config = [] { return std::make_shared<const cp::ControlPlaneConfig>(); }});
  host.guarded("sync", [&] { host.sync(); });
  host.guarded("scheduler", [&] { host.scheduling_pass(); });
  EXPECT_THAT(errors, ElementsAre("sync: TestLoops: the registry is null",
                                  "scheduler: TestLoops: the registry is null"));
}

class LoopHostWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_neighbours();
    cloud::register_provider("demo");
    credentials::set_credentials("demo", "not-a-real-secret");
  }
  void TearDown() override { reset_neighbours(); }
  static void reset_neighbours() {
    cloud::clear_providers();
    cloud::install_inventory_source(nullptr);
    credentials::clear_credentials();
  }

  std::shared_ptr<LoopHost> make_host(std::shared_ptr<ReplaceableConfig> config) {
    return make_host([config] { return config->get(); });
  }

  std::shared_ptr<LoopHost> make_host(ConfigSource config) {
    return std::make_shared<LoopHost>(
        LoopHostParts{.owner = "test",
                      .registry = testing::make_registry(
                          R"([{"node_id": "n1"}])",
                          R"([{"node_id": "n1", "last_heartbeat": "9999-12-31T23:59:59Z"}])"),
                      .dispatch_fn = [this](const std::vector<std::string>&, const std::string&,
                                            std::int64_t) { passes.increment(); },
                      .sync_fn = [this](registry::TrustRegistry&) { syncs.increment(); },
                      .on_error = [](const std::string&, const std::exception&) {},
                      .config = std::move(config)});
  }

  testing::Counter syncs;
  testing::Counter passes;
};

TEST_F(LoopHostWaits, ARetimedWaitTakesItsOwnLoopsNewInterval) {
  auto config = std::make_shared<ReplaceableConfig>(cp::ControlPlaneConfig{
      .sync_interval_seconds = kLongInterval, .test_interval_seconds = kLongInterval});
  auto host = make_host(config);
  core::LoopLifecycle<LoopHost> loops(host);
  loops.start();
  ASSERT_TRUE(syncs.wait_for_at_least(1));  // the first sync, before any wait

  // Each loop's wait re-reads its own field: a sync wait that read the test interval, or the
  // reverse, would go on waiting the long interval and the counter would never move.
  config->replace({.sync_interval_seconds = 0.0, .test_interval_seconds = kLongInterval});
  host->intervals_changed();
  ASSERT_TRUE(syncs.wait_for_at_least(3));

  config->replace({.sync_interval_seconds = kLongInterval, .test_interval_seconds = 0.0});
  host->intervals_changed();
  ASSERT_TRUE(passes.wait_for_at_least(2));

  // Back to long waits for both; the stop ends them at once.
  config->replace({.sync_interval_seconds = kLongInterval, .test_interval_seconds = kLongInterval});
  host->intervals_changed();
  host->request_stop();
  loops.stop(kForever);
  for (const auto& thread : loops.threads()) EXPECT_FALSE(thread->is_alive());
}

TEST_F(LoopHostWaits, ARetimingAfterTheIntervalIsReadAndBeforeItsWaitIsNotLost) {
  // A reload may land between a loop's reading of its interval and the start of its wait: the
  // wait must still take the new interval instead of waiting out the one it was handed. The
  // scheduler's first read replaces the configuration and re-times the waits before it returns
  // the interval in force until then, as a reload on another thread may at that moment.
  auto config = std::make_shared<ReplaceableConfig>(cp::ControlPlaneConfig{
      .sync_interval_seconds = kLongInterval, .test_interval_seconds = kLongInterval});
  std::shared_ptr<LoopHost> host;
  bool reloaded = false;  // only the scheduler's thread reads or writes it
  host = make_host([&]() -> std::shared_ptr<const cp::ControlPlaneConfig> {
    std::shared_ptr<const cp::ControlPlaneConfig> read = config->get();
    if (testing::current_thread_os_name() == "cp-scheduler" && !reloaded) {
      reloaded = true;
      config->replace({.sync_interval_seconds = kLongInterval, .test_interval_seconds = 0.0});
      host->intervals_changed();
    }
    return read;
  });
  core::LoopLifecycle<LoopHost> loops(host);
  loops.start();
  EXPECT_TRUE(passes.wait_for_at_least(1));
  host->request_stop();
  loops.stop(kForever);
  for (const auto& thread : loops.threads()) EXPECT_FALSE(thread->is_alive());
}

TEST_F(LoopHostWaits, RequestStopEndsWaitsThatAReTimingLeftWaiting) {
  auto config = std::make_shared<ReplaceableConfig>(cp::ControlPlaneConfig{
      .sync_interval_seconds = kLongInterval, .test_interval_seconds = kLongInterval});
  auto host = make_host(config);
  core::LoopLifecycle<LoopHost> loops(host);
  loops.start();
  ASSERT_TRUE(syncs.wait_for_at_least(1));
  for (int i = 0; i < 100; ++i) host->intervals_changed();  // the same long interval each time
  host->request_stop();
  loops.stop(kForever);
  for (const auto& thread : loops.threads()) EXPECT_FALSE(thread->is_alive());
  EXPECT_EQ(syncs.value(), 1);
  EXPECT_EQ(passes.value(), 0);
}

}  // namespace
}  // namespace tarnwick_platform::internal
