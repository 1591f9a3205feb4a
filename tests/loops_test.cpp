// ControlPlaneLoops with real threads: lifecycle, names, error reporting and shut-down. The loop
// bodies' turn-by-turn rules are in loop_bodies_test.cpp; here every test waits on callbacks
// (counters and latches), never on the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <limits>
#include <thread>

#include "fleet_fixtures.hpp"
#include "process_probe.hpp"
#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_platform::control_plane {
namespace {

using testing::Counter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StderrCapture;

// As a timeout this makes a join wait until the thread has ended, so a loop that never ends shows
// as a hung test rather than as a check that depends on the machine's speed.
constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr double kLongInterval = 1e9;  // a wait that only the stop event ends
// In seconds, so a loop with this interval makes many turns during a test. Callbacks that must act
// once need a guard such as std::call_once.
constexpr double kShortInterval = 0.001;

// Providers, the inventory source and credentials live outside the fixture and would carry over
// from one test to the next. An inventory source may also hold references to a test's locals, so
// it must be gone once that test ends.
void reset_neighbours() {
  cloud::clear_providers();
  cloud::install_inventory_source(nullptr);
  credentials::clear_credentials();
}

class LoopsTest : public ::testing::Test {
 protected:
  // Clearing on both sides means that a test neither inherits state from an earlier one nor leaves
  // its own behind.
  void SetUp() override { reset_neighbours(); }
  void TearDown() override { reset_neighbours(); }

  // The sync loop calls its sync function only when a registered provider has credentials, so
  // tests that count syncs or make them fail call this before start. Scheduling passes do not need
  // it.
  static void give_credentials() {
    cloud::register_provider("demo");
    credentials::set_credentials("demo", "not-a-real-secret");
  }

  std::shared_ptr<ControlPlaneConfig> config(double sync_interval, double test_interval) {
    return std::make_shared<ControlPlaneConfig>(ControlPlaneConfig{
        .sync_interval_seconds = sync_interval, .test_interval_seconds = test_interval});
  }

  // A failed ASSERT leaves only this helper, not the calling test, and the threads after the
  // failing one are then not joined.
  static void join_all(const ControlPlaneLoops& loops) {
    for (const auto& thread : loops._threads()) ASSERT_TRUE(thread->join(kForever));
  }

  // One node whose heartbeat lies in the future, so it is eligible whatever the clock says.
  std::shared_ptr<registry::TrustRegistry> registry = testing::make_registry(
      R"([{"node_id": "n1"}])", R"([{"node_id": "n1", "last_heartbeat": "9999-12-31T23:59:59Z"}])");
  Counter syncs;
  Counter dispatches;
  // Both callbacks capture the fixture, so each thread that may call them has to end before the
  // fixture is destroyed. That is why tests join their threads before they return.
  SyncFn counting_sync = [this](registry::TrustRegistry&) { syncs.increment(); };
  DispatchFn counting_dispatch = [this](const std::vector<std::string>&, const std::string&,
                                        std::int64_t) { dispatches.increment(); };
};

// Options left out and options given as empty functions must come to the same result: a usable
// sync function and a usable reporter. The loop calls both directly, since no thread is ever
// started here.
TEST_F(LoopsTest, ConstructionFillsInTheDefaultsAndStartsNothing) {
  registry::TrustRegistry* synced = nullptr;
  cloud::install_inventory_source([&](registry::TrustRegistry& r) { synced = &r; });

  ControlPlaneLoops defaults(registry, counting_dispatch, config(1, 1));
  ControlPlaneLoops empties(registry, counting_dispatch, config(1, 1),
                            {.sync_fn = SyncFn{}, .on_error = ErrorFn{}});
  for (const ControlPlaneLoops* loops : {&defaults, &empties}) {
    EXPECT_EQ(loops->registry(), registry);
    EXPECT_TRUE(loops->_threads().empty());
    EXPECT_FALSE(loops->_stop().is_set());
    ASSERT_TRUE(loops->sync_fn());
    // Cleared each time round, or the second object would pass on the pointer left by the first.
    synced = nullptr;
    loops->sync_fn()(*registry);  // cloud::sync_all hands the registry to the inventory source
    EXPECT_EQ(synced, registry.get());

    // A new capture for each object, so the exact comparison sees one line and not the line of the
    // object before.
    StderrCapture capture;
    loops->on_error()("sync", std::runtime_error("abc"));
    EXPECT_EQ(capture.text(), "[control-plane:sync] error: abc\n");
  }
  EXPECT_EQ(syncs.value() + dispatches.value(), 0);
}

// The message is written as it is: an empty one still leaves the space after the colon, and quotes
// and tabs are not escaped.
TEST(DefaultLogError, WritesExactlyOneLine) {
  StderrCapture capture;
  _default_log_error("scheduler", std::runtime_error(""));
  _default_log_error("sync", std::logic_error("registry: bad \"nodes\"\tvalue"));
  EXPECT_EQ(capture.text(),
            "[control-plane:scheduler] error: \n"
            "[control-plane:sync] error: registry: bad \"nodes\"\tvalue\n");
}

TEST_F(LoopsTest, StartRunsTwoNamedDaemonThreadsSyncFirst) {
  give_credentials();
  std::promise<std::string> sync_thread_name;
  std::promise<std::string> scheduler_thread_name;
  // With the short interval the dispatcher may run many times before the stop, and a second
  // set_value on a promise throws. The flags let only the first call through.
  std::once_flag sync_once, dispatch_once;
  ControlPlaneLoops loops(
      registry,
      [&](const std::vector<std::string>& ids, const std::string& mode, std::int64_t parallel) {
        EXPECT_THAT(ids, ElementsAre("n1"));
        EXPECT_EQ(mode, "quick");
        EXPECT_EQ(parallel, 1);
        std::call_once(dispatch_once,
                       [&] { scheduler_thread_name.set_value(testing::current_thread_os_name()); });
      },
      config(kLongInterval, kShortInterval), {.sync_fn = [&](registry::TrustRegistry& r) {
        // Compares addresses: the callback must get the caller's registry itself, not a copy.
        EXPECT_EQ(&r, registry.get());
        std::call_once(sync_once,
                       [&] { sync_thread_name.set_value(testing::current_thread_os_name()); });
      }});
  loops.start();
  ASSERT_EQ(loops._threads().size(), 2u);
  // The order is fixed, sync at 0 and scheduler at 1, and other tests here rely on it when they
  // join or inspect one loop by index.
  EXPECT_EQ(loops._threads()[0]->name(), "cp-sync");
  EXPECT_EQ(loops._threads()[1]->name(), "cp-scheduler");
  EXPECT_TRUE(loops._threads()[0]->daemon());
  EXPECT_TRUE(loops._threads()[1]->daemon());
  // Each get blocks until that loop's callback has run, so the stop below cannot come before the
  // first sync or the first pass. The name is read inside the running thread, which checks more
  // than the name stored in the thread object.
  EXPECT_EQ(sync_thread_name.get_future().get(), "cp-sync");
  EXPECT_EQ(scheduler_thread_name.get_future().get(), "cp-scheduler");
  loops.stop({.timeout = kForever});
  EXPECT_EQ(loops._threads().size(), 2u);  // stop leaves the list as it was
  for (const auto& thread : loops._threads()) EXPECT_FALSE(thread->is_alive());
}

TEST_F(LoopsTest, TheFirstPassComesOneFullIntervalAfterStart) {
  constexpr double kInterval = 0.05;
  std::promise<std::chrono::steady_clock::time_point> first_pass;
  std::once_flag once;
  // Taken before construction, so the measured span includes the whole wait and can only be longer
  // than it.
  auto started = std::chrono::steady_clock::now();
  ControlPlaneLoops loops(
      registry,
      [&](const std::vector<std::string>&, const std::string&, std::int64_t) {
        std::call_once(once, [&] { first_pass.set_value(std::chrono::steady_clock::now()); });
      },
      config(kLongInterval, kInterval), {.sync_fn = counting_sync});
  loops.start();
  auto passed = first_pass.get_future().get() - started;
  loops.stop({.timeout = kForever});
  // Only a lower bound is checked. A slow machine may take 0.2 s and still pass, while a pass made
  // straight after start would give nearly 0 and fail.
  EXPECT_GE(std::chrono::duration<double>(passed).count(), kInterval);
}

TEST_F(LoopsTest, StopOnANeverStartedObjectOnlySetsTheEvent) {
  ControlPlaneLoops loops(registry, counting_dispatch, config(1, 1));
  loops.stop();
  EXPECT_TRUE(loops._stop().is_set());
  EXPECT_TRUE(loops._threads().empty());
}

TEST_F(LoopsTest, AStoppedObjectStaysStopped) {
  give_credentials();
  ControlPlaneLoops loops(registry, counting_dispatch, config(kLongInterval, kLongInterval),
                          {.sync_fn = counting_sync});
  loops.start();
  ASSERT_TRUE(syncs.wait_for_at_least(1));
  // Joins the first pair, so its sync count is final before the second start.
  loops.stop({.timeout = kForever});
  // A new pair finds the event set: the sync thread makes its first pass and ends; the scheduler
  // thread ends at its first wait without a pass.
  loops.start();
  join_all(loops);
  // One sync from each pair: the sync loop works before it looks at the event, the scheduler waits
  // first.
  EXPECT_EQ(syncs.value(), 2);
  EXPECT_EQ(dispatches.value(), 0);
}

TEST_F(LoopsTest, WithoutCredentialsTheSyncThreadNeverSyncs) {
  cloud::register_provider("no-secret");
  Counter passes;
  ControlPlaneLoops loops(registry,
                          [&](const std::vector<std::string>&, const std::string&, std::int64_t) {
                            passes.increment();
                          },
                          config(kShortInterval, kShortInterval), {.sync_fn = counting_sync});
  loops.start();
  ASSERT_TRUE(passes.wait_for_at_least(3));  // the sync loop has had many turns meanwhile
  // Set while the loops run. The sync loop looks for credentials again on each turn, so no restart
  // is needed.
  credentials::set_credentials("no-secret", "now-it-has-one");
  ASSERT_TRUE(syncs.wait_for_at_least(1));  // and picks up credentials that appear later
  loops.stop({.timeout = kForever});
}

TEST_F(LoopsTest, StopDuringAWaitEndsItAtOnce) {
  give_credentials();
  ControlPlaneLoops loops(registry, counting_dispatch, config(kLongInterval, kLongInterval),
                          {.sync_fn = counting_sync});
  loops.start();
  ASSERT_TRUE(syncs.wait_for_at_least(1));
  loops.stop({.timeout = kForever});  // would hang for 1e9 s if a wait ignored the event
  for (const auto& thread : loops._threads()) EXPECT_FALSE(thread->is_alive());
  EXPECT_EQ(dispatches.value(), 0);
}

TEST_F(LoopsTest, StopDuringAPassLetsThePassFinish) {
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  ControlPlaneLoops loops(registry,
                          [&](const std::vector<std::string>&, const std::string&, std::int64_t) {
                            dispatches.increment();
                            // A latch of 1 may be counted down only once. That holds because the
                            // event is set while this first pass is still blocked, so no second
                            // pass begins.
                            entered.count_down();
                            release.wait();
                            finished = true;
                          },
                          config(kLongInterval, kShortInterval), {.sync_fn = counting_sync});
  loops.start();
  entered.wait();
  loops.stop({.timeout = 0.0});  // sets the event, joins without waiting
  EXPECT_TRUE(loops._threads()[1]->is_alive());
  // Must come before the join, which has no time limit and would otherwise wait for a pass that
  // waits for this latch.
  release.count_down();
  join_all(loops);
  EXPECT_TRUE(finished);
  EXPECT_EQ(dispatches.value(), 1);  // no pass after the one that was under way
}

TEST_F(LoopsTest, ReportsEveryFailureOncePerTurnWithTheLoopName) {
  give_credentials();
  // A type of its own lets the reporter check by dynamic_cast that it gets the exception as
  // thrown, not one rebuilt from its message.
  struct SyncFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  Counter sync_reports;
  Counter scheduler_reports;
  std::atomic<int> sync_calls{0};
  std::atomic<bool> wrong_report{false};
  ControlPlaneLoops loops(
      registry,
      [](const std::vector<std::string>&, const std::string&, std::int64_t) {
        throw std::runtime_error("dispatcher down");
      },
      config(kShortInterval, kShortInterval),
      {.sync_fn =
           [&](registry::TrustRegistry&) {
             ++sync_calls;
             throw SyncFailed("cloud down");
           },
       .on_error =
           [&](const std::string& loop, const std::exception& e) {
             if (loop == "sync" && dynamic_cast<const SyncFailed*>(&e) != nullptr) {
               sync_reports.increment();
             } else if (loop == "scheduler" && std::string(e.what()) == "dispatcher down") {
               scheduler_reports.increment();
             } else {
               wrong_report = true;
             }
           }});
  loops.start();
  ASSERT_TRUE(sync_reports.wait_for_at_least(3));
  ASSERT_TRUE(scheduler_reports.wait_for_at_least(3));
  loops.stop({.timeout = kForever});
  EXPECT_FALSE(wrong_report);
  // Exact only because stop has joined both threads and neither count can still move. Five failed
  // syncs must give five reports, neither repeated nor dropped.
  EXPECT_EQ(sync_reports.value(), sync_calls.load());
}

TEST_F(LoopsTest, AFailingReporterEndsOnlyItsOwnLoop) {
  give_credentials();
  StderrCapture capture;
  ControlPlaneLoops loops(
      registry, counting_dispatch, config(kShortInterval, kShortInterval),
      {.sync_fn = [](registry::TrustRegistry&) { throw std::runtime_error("cloud down"); },
       .on_error =
           [](const std::string& loop, const std::exception&) {
             // Throws for one loop only, so the scheduler's reporter stays usable and its loop
             // serves as the control.
             if (loop == "sync") throw std::runtime_error("reporter broken");
           }});
  loops.start();
  // Returns without any stop having been asked for, which shows that the exception itself ended
  // the sync thread.
  ASSERT_TRUE(loops._threads()[0]->join(kForever));
  // Read after the sync thread has ended, so the three further passes must come later. With 4
  // counted here, the wait needs 7.
  int dispatched = dispatches.value();
  ASSERT_TRUE(dispatches.wait_for_at_least(dispatched + 3));  // the scheduler goes on
  EXPECT_FALSE(loops._stop().is_set());
  loops.stop({.timeout = kForever});
  EXPECT_THAT(capture.text(), HasSubstr("cp-sync"));
  EXPECT_THAT(capture.text(), HasSubstr("reporter broken"));
}

// The reporter takes a std::exception, so an int cannot be handed to it. The value leaves the
// loop, ends its thread, and standard error names that thread.
TEST_F(LoopsTest, AThrownValueThatIsNoExceptionEndsItsLoopUnreported) {
  give_credentials();
  StderrCapture capture;
  std::atomic<bool> reported{false};
  ControlPlaneLoops loops(
      registry, [](const std::vector<std::string>&, const std::string&, std::int64_t) { throw 7; },
      config(kShortInterval, kShortInterval),
      {.sync_fn = counting_sync,
       .on_error = [&](const std::string&, const std::exception&) { reported = true; }});
  loops.start();
  ASSERT_TRUE(loops._threads()[1]->join(kForever));
  int synced = syncs.value();
  ASSERT_TRUE(syncs.wait_for_at_least(synced + 3));  // the sync loop goes on
  loops.stop({.timeout = kForever});
  EXPECT_FALSE(reported);
  EXPECT_THAT(capture.text(), HasSubstr("cp-scheduler"));
}

TEST_F(LoopsTest, ASecondStartRunsFourThreadsAndStopEndsThemAll) {
  ControlPlaneLoops loops(registry, counting_dispatch, config(kLongInterval, kLongInterval),
                          {.sync_fn = counting_sync});
  loops.start();
  // A copy of the list, since the second start replaces the object's own and these threads could
  // not be reached through it any more.
  auto first_pair = loops._threads();
  loops.start();
  ASSERT_EQ(loops._threads().size(), 2u);
  EXPECT_NE(loops._threads()[0], first_pair[0]);
  EXPECT_NE(loops._threads()[1], first_pair[1]);
  loops.stop({.timeout = kForever});
  // Not joined by stop, but watching the same event: they end too.
  for (const auto& thread : first_pair) EXPECT_TRUE(thread->join(kForever));
}

TEST_F(LoopsTest, DestroyingTheObjectWhileAPassIsBusyIsSafe) {
  std::latch entered(1);
  std::latch release(1);
  auto loops = std::make_unique<ControlPlaneLoops>(
      registry,
      [&](const std::vector<std::string>&, const std::string&, std::int64_t) {
        entered.count_down();
        release.wait();
      },
      config(kLongInterval, kShortInterval), LoopsOptions{.sync_fn = counting_sync});
  loops->start();
  entered.wait();
  // Copied before the object goes, so the threads can still be joined once it is destroyed.
  auto threads = loops->_threads();
  loops->stop({.timeout = 0.0});
  // The destructor's own join runs out while the pass is blocked; afterwards the thread goes on
  // with a host that it shares, which ASan would catch if it were freed.
  std::thread destroyer([&] { loops.reset(); });
  // Returns only when the destructor has, and the pass stays blocked until the next line. A
  // destructor that waited for the pass without limit would hang here.
  destroyer.join();
  release.count_down();
  for (const auto& thread : threads) EXPECT_TRUE(thread->join(kForever));
}

}  // namespace
}  // namespace tarnwick_platform::control_plane
