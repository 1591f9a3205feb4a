// Stress: hundreds of start/stop cycles of ControlPlaneLoops with millisecond intervals, while
// another thread keeps refreshing the registry, changing the provider catalogue, the credentials
// and the inventory source, and while the callbacks throw ordinary exceptions and other values.
//
// What must hold at the end:
// - every ordinary exception a callback threw reached `on_error` exactly once;
// - a thread whose callback threw a value that is not a std::exception (or whose `on_error` threw)
//   ran no callback after that: the failure ended its thread;
// - no thread named "cp-sync" or "cp-scheduler" is left in the process.
//
// It is deterministic in what it checks: the cycles wait on callbacks (a condition variable), and
// thread ends are awaited with DaemonThread::join and a generous limit, never with a bare sleep.
// TARNWICK_STRESS_CYCLES sets the number of cycles (default 200, sized for ThreadSanitizer on two
// cores).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fleet_fixtures.hpp"
#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_platform::control_plane {
namespace {

constexpr double kGenerousSeconds = 60.0;  // a guard against a hang, never a timing assertion

int cycles_to_run() {
  if (const char* text = std::getenv("TARNWICK_STRESS_CYCLES")) {
    int cycles = std::atoi(text);
    if (cycles > 0) return cycles;
  }
  return 200;
}

// An ordinary failure with an id, so that its reports can be counted.
class StressFailure : public std::runtime_error {
 public:
  explicit StressFailure(std::uint64_t id)
      : std::runtime_error("stress failure " + std::to_string(id)), id_(id) {}
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::uint64_t id_;
};

// Set on a loop thread when a failure that ends the thread leaves a callback; any callback that
// later runs on the same thread is a fault.
thread_local bool thread_should_have_ended = false;

// The bookkeeping of thrown failures and their reports, shared by every callback.
class Ledger {
 public:
  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

  void thrown_ordinary(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    reports_.emplace(id, 0);
  }
  void reported(const std::exception& exc) {
    std::lock_guard lock(mutex_);
    if (const auto* failure = dynamic_cast<const StressFailure*>(&exc)) {
      ++reports_[failure->id()];
    } else {
      unexpected_reports_.push_back(exc.what());
    }
  }
  void ended_thread() { ended_threads_.fetch_add(1); }
  void callback_entered() {
    if (thread_should_have_ended) callbacks_after_end_.fetch_add(1);
  }

  std::map<std::uint64_t, int> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> unexpected_reports() const {
    std::lock_guard lock(mutex_);
    return unexpected_reports_;
  }
  int ended_threads() const { return ended_threads_.load(); }
  int callbacks_after_end() const { return callbacks_after_end_.load(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, int> reports_;  // id of each ordinary failure thrown -> times reported
  std::vector<std::string> unexpected_reports_;
  std::atomic<std::uint64_t> next_id_{0};
  std::atomic<int> ended_threads_{0};
  std::atomic<int> callbacks_after_end_{0};
};

// The callback calls of one cycle, so that the cycle can wait until both loops have had their
// share of turns (or have been ended by a failure).
class CycleProgress {
 public:
  static constexpr int kTurnsPerLoop = 6;  // room for every failure of the pattern below

  enum Loop { sync = 0, scheduler = 1 };

  // Counts one call of the loop's callback; returns its number in this cycle, from 1.
  int called(Loop loop) {
    int call;
    {
      std::lock_guard lock(mutex_);
      call = ++calls_[loop];
    }
    changed_.notify_all();
    return call;
  }
  // Records that a failure is about to end the loop's thread.
  void ending(Loop loop) {
    {
      std::lock_guard lock(mutex_);
      ended_[loop] = true;
    }
    changed_.notify_all();
  }
  // Waits until each loop has had its turns or has ended; false when the guard ran out.
  bool wait_until_done() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(kGenerousSeconds),
                             [&] { return done(sync) && done(scheduler); });
  }
  std::string describe() const {
    std::lock_guard lock(mutex_);
    return "sync calls " + std::to_string(calls_[sync]) + (ended_[sync] ? " (ended)" : "") +
           ", scheduler calls " + std::to_string(calls_[scheduler]) +
           (ended_[scheduler] ? " (ended)" : "");
  }

 private:
  bool done(Loop loop) const { return ended_[loop] || calls_[loop] >= kTurnsPerLoop; }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int calls_[2] = {0, 0};
  bool ended_[2] = {false, false};
};

// One node whose heartbeat lies in the future, so that every pass dispatches.
constexpr std::string_view kNodesA = R"([{"node_id": "a1"}, {"node_id": "a2"}])";
constexpr std::string_view kAgentsA =
    R"([{"node_id": "a1", "last_heartbeat": "9999-12-31T23:59:59Z"}])";
constexpr std::string_view kNodesB =
    R"([{"node_id": "b1"}, {"node_id": "b2", "lifecycle": "decommissioned"}])";
constexpr std::string_view kAgentsB =
    R"([{"node_id": "b1", "last_heartbeat": "9999-12-31T23:59:59Z"},
                                           {"node_id": "b2", "last_heartbeat": "not a time"}])";

// Refreshes the registry and churns the neighbours until told to stop. The provider "stable"
// keeps its credentials throughout, so that every sync check can pass.
class Churn {
 public:
  Churn(std::shared_ptr<registry::TrustRegistry> registry, cloud::InventorySource source)
      : registry_(std::move(registry)), source_(std::move(source)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() {
    done_.store(true);
    thread_.join();
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

 private:
  void run() {
    for (std::uint64_t turn = 0; !done_.load(); ++turn) {
      if (turn % 2 == 0) {
        registry_->replace(kNodesA, kAgentsA);
      } else {
        registry_->replace(kNodesB, kAgentsB);
      }
      cloud::register_provider("churn");
      credentials::set_credentials("churn", "placeholder-" + std::to_string(turn));
      cloud::install_inventory_source(source_);
      credentials::remove_credentials("churn");
      cloud::unregister_provider("churn");
      std::this_thread::yield();  // pacing only: nothing waits on this
    }
  }

  std::shared_ptr<registry::TrustRegistry> registry_;
  cloud::InventorySource source_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The names of the threads of this process, from /proc/self/task/*/comm.
int loop_threads_in_process() {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && (name == "cp-sync" || name == "cp-scheduler")) ++count;
  }
  return count;
}

// A thread whose body has ended may still be leaving the kernel's list for a moment: look again
// after short timed waits on a condition variable that nothing signals, up to a generous limit.
bool wait_until_no_loop_threads() {
  std::mutex mutex;
  std::condition_variable never_signalled;
  std::unique_lock lock(mutex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(kGenerousSeconds);
  while (loop_threads_in_process() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    never_signalled.wait_for(lock, std::chrono::milliseconds(2));
  }
  return true;
}

TEST(StressTest, StartStopCyclesUnderChurnLoseNoReportAndLeaveNoThread) {
  cloud::clear_providers();
  credentials::clear_credentials();
  cloud::register_provider("stable");
  credentials::set_credentials("stable", "placeholder-stable");

  Ledger ledger;
  auto registry = testing::make_registry(kNodesA, kAgentsA);
  auto config = std::make_shared<ControlPlaneConfig>(
      ControlPlaneConfig{.sync_interval_seconds = 0.001, .test_interval_seconds = 0.001});
  // The cycle whose callbacks run now, for the inventory source, which outlives the cycles.
  std::mutex current_mutex;
  std::shared_ptr<CycleProgress> current;
  int current_cycle = 0;

  // The failure pattern of a cycle, by the number of the call within the cycle: the second and
  // fifth calls of either callback throw an ordinary exception; in some cycles the fourth call
  // throws a value that is not a std::exception, and in others the error reporter itself fails.
  auto fail_ordinarily = [&](int call) {
    if (call % 3 != 2) return;
    std::uint64_t id = ledger.next_id();
    ledger.thrown_ordinary(id);
    throw StressFailure(id);
  };
  auto sync_work = [&](registry::TrustRegistry& target, CycleProgress& mine, int cycle) {
    ledger.callback_entered();
    int call = mine.called(CycleProgress::sync);
    target.replace(call % 2 == 0 ? kNodesA : kNodesB, call % 2 == 0 ? kAgentsA : kAgentsB);
    fail_ordinarily(call);
    if (call == 4 && cycle % 10 == 3) {
      thread_should_have_ended = true;
      ledger.ended_thread();
      mine.ending(CycleProgress::sync);
      throw 42;  // not a std::exception: ends the sync thread
    }
  };

  // Declared before the churn, so that it runs after the churn has stopped installing sources.
  struct UninstallSource {
    ~UninstallSource() { cloud::install_inventory_source(nullptr); }
  } uninstall_source;
  Churn churn(registry, [&](registry::TrustRegistry& target) {
    // The inventory source behind cloud::sync_all, used by the cycles that keep the default
    // sync_fn.
    std::shared_ptr<CycleProgress> mine;
    int cycle;
    {
      std::lock_guard lock(current_mutex);
      mine = current;
      cycle = current_cycle;
    }
    sync_work(target, *mine, cycle);
  });

  const int cycles = cycles_to_run();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    auto mine = std::make_shared<CycleProgress>();
    {
      std::lock_guard lock(current_mutex);
      current = mine;
      current_cycle = cycle;
    }

    SyncFn sync_fn;  // even cycles keep the default, cloud::sync_all
    if (cycle % 2 == 1) {
      sync_fn = [&, mine, cycle](registry::TrustRegistry& target) {
        sync_work(target, *mine, cycle);
      };
    }
    DispatchFn dispatch = [&, mine, cycle](const std::vector<std::string>&, const std::string&,
                                           std::int64_t) {
      ledger.callback_entered();
      int call = mine->called(CycleProgress::scheduler);
      fail_ordinarily(call);
      if (call == 4 && cycle % 10 == 7) {
        thread_should_have_ended = true;
        ledger.ended_thread();
        mine->ending(CycleProgress::scheduler);
        throw std::string("not a std::exception");  // ends the scheduler thread
      }
    };
    ErrorFn on_error = [&, mine, cycle](const std::string& loop, const std::exception& exc) {
      ledger.callback_entered();
      EXPECT_TRUE(loop == "sync" || loop == "scheduler") << loop;
      ledger.reported(exc);
      if (cycle % 25 == 11 && loop == "scheduler") {
        // A reporter that fails: the report was made, and the failure ends the thread.
        thread_should_have_ended = true;
        ledger.ended_thread();
        mine->ending(CycleProgress::scheduler);
        throw std::runtime_error("the error reporter failed");
      }
    };

    ControlPlaneLoops loops(registry, dispatch, config, {.sync_fn = sync_fn, .on_error = on_error});
    loops.start();
    ASSERT_TRUE(mine->wait_until_done()) << "cycle " << cycle << ": " << mine->describe();
    loops.stop({.timeout = 5.0});
    for (const auto& thread : loops._threads()) {
      ASSERT_TRUE(thread->join(kGenerousSeconds)) << "cycle " << cycle << ": " << thread->name();
    }
  }

  EXPECT_TRUE(wait_until_no_loop_threads()) << loop_threads_in_process() << " loop threads left";
  EXPECT_EQ(ledger.callbacks_after_end(), 0);
  EXPECT_TRUE(ledger.unexpected_reports().empty());
  const std::map<std::uint64_t, int> reports = ledger.reports();
  EXPECT_FALSE(reports.empty());
  for (const auto& [id, count] : reports) {
    EXPECT_EQ(count, 1) << "stress failure " << id << " was reported " << count << " times";
  }
  EXPECT_GT(ledger.ended_threads(), 0);
  RecordProperty("ordinary_failures", static_cast<int>(reports.size()));
  RecordProperty("threads_ended_by_failure", ledger.ended_threads());

  cloud::clear_providers();
  credentials::clear_credentials();
}

}  // namespace
}  // namespace tarnwick_platform::control_plane
