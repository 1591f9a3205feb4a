// The loop bodies run here against a scripted host: every wait answers from a script instead of a
// clock, so each test fixes exactly which turns happen and checks the calls they make, in order.
#include "tarnwick_platform/core/loop_bodies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick_platform::core {
namespace {

using ::testing::ElementsAre;

// Since guarded catches only std::exception, this type passes straight through it.
struct NotAnException {};  // stands for a request to exit: not a std::exception

// Each method first records its call and then answers from a script or runs a hook, so calls holds
// the exact order of a run, including a call whose hook throws. Tests set the scripts and hooks
// before they start a loop.
class ScriptedHost {
 public:
  // Each wait pops the next answer; an empty script answers true (the event is set).
  std::deque<bool> waits;
  std::deque<bool> credentials;  // empty: false
  // The hooks do nothing by default. A test replaces them to throw or to change the host in the
  // middle of a run.
  std::function<void()> on_sync = [] {};
  std::function<void()> on_pass = [] {};
  std::function<void(const std::string&, const std::exception&)> on_error =
      [](const std::string&, const std::exception&) {};
  double sync_interval = 1.0;
  double test_interval = 2.0;
  std::vector<std::string> calls;

  double sync_interval_seconds() {
    calls.push_back("read sync interval");
    return sync_interval;
  }
  double test_interval_seconds() {
    calls.push_back("read test interval");
    return test_interval;
  }
  bool wait(double seconds) {
    // The cast drops any fraction, so the intervals in these tests are whole seconds.
    calls.push_back("wait " + std::to_string(static_cast<int>(seconds)));
    // True ends the loop, so a script of n false answers gives n + 1 waits and every run comes to
    // an end.
    if (waits.empty()) return true;
    bool answer = waits.front();
    waits.pop_front();
    return answer;
  }
  bool has_credentials_for_any() {
    calls.push_back("check");
    if (credentials.empty()) return false;
    bool answer = credentials.front();
    credentials.pop_front();
    return answer;
  }
  void sync() {
    calls.push_back("sync");
    on_sync();
  }
  void scheduling_pass() {
    calls.push_back("pass");
    on_pass();
  }
  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    // The exception is caught by reference, so on_error gets the thrown object with its full type.
    // An exception thrown by on_error itself comes from inside the handler and leaves guarded.
    try {
      work();
    } catch (const std::exception& e) {
      calls.push_back("report " + std::string(loop) + ": " + e.what());
      on_error(std::string(loop), e);
    }
  }
};

TEST(SyncLoop, FirstPassRunsBeforeAnyWaitEvenWhenTheEventIsAlreadySet) {
  ScriptedHost host;
  host.credentials = {true};
  sync_loop(host);  // the script's first wait already says "set"
  EXPECT_THAT(host.calls, ElementsAre("check", "sync", "read sync interval", "wait 1"));
}

TEST(SyncLoop, ChecksCredentialsEachTurnAndSyncsOnlyWhenSomeProviderHasThem) {
  ScriptedHost host;
  // Three false answers and the final true make four turns. The second and fourth have
  // credentials, and the turns without them still read the interval and wait.
  host.waits = {false, false, false};
  host.credentials = {false, true, false, true};
  sync_loop(host);
  EXPECT_THAT(host.calls, ElementsAre("check", "read sync interval", "wait 1", "check", "sync",
                                      "read sync interval", "wait 1", "check", "read sync interval",
                                      "wait 1", "check", "sync", "read sync interval", "wait 1"));
}

TEST(SyncLoop, ReadsTheIntervalAtTheStartOfEveryWait) {
  ScriptedHost host;
  host.waits = {false, false};
  host.credentials = {true, true, true};
  int syncs = 0;
  // The sync changes the interval before the wait of the same turn, so the waits are 10, 20 and
  // 30. A value read once at the start would give 1 each time.
  host.on_sync = [&] { host.sync_interval = 10.0 * ++syncs; };
  sync_loop(host);
  EXPECT_THAT(host.calls, ElementsAre("check", "sync", "read sync interval", "wait 10", "check",
                                      "sync", "read sync interval", "wait 20", "check", "sync",
                                      "read sync interval", "wait 30"));
}

TEST(SyncLoop, ReportsAFailingSyncOncePerTurnAndGoesOn) {
  ScriptedHost host;
  host.waits = {false, false};
  // Of the three turns only the first and third sync, so two reports are expected. The failure in
  // the first turn does not stop the later ones.
  host.credentials = {true, false, true};
  host.on_sync = [] { throw std::runtime_error("cloud down"); };
  std::vector<std::string> reported;
  host.on_error = [&](const std::string& loop, const std::exception& e) {
    reported.push_back(loop + "/" + e.what());
  };
  sync_loop(host);
  EXPECT_THAT(reported, ElementsAre("sync/cloud down", "sync/cloud down"));
}

TEST(SyncLoop, OnErrorReceivesTheThrownObjectItself) {
  struct Tagged : std::runtime_error {
    explicit Tagged(int t) : std::runtime_error("tagged"), tag(t) {}
    int tag;
  };
  ScriptedHost host;
  host.credentials = {true};
  host.on_sync = [] { throw Tagged(42); };
  int seen = 0;
  host.on_error = [&](const std::string&, const std::exception& e) {
    // The cast to a reference throws bad_cast if the object was sliced to a base type, and that
    // would leave the loop and fail the test.
    seen = dynamic_cast<const Tagged&>(e).tag;
  };
  sync_loop(host);
  EXPECT_EQ(seen, 42);
}

// Each of these leaves the body, and so ends the loop's thread, without a report.
TEST(SyncLoop, FailuresOutsideTheGuardedSyncLeaveTheLoop) {
  {
    // This method hides the base's rather than overriding it, as the base's is not virtual. It
    // takes effect because sync_loop calls the host through its own type.
    struct CheckFailingHost : ScriptedHost {  // the credentials check fails in the first pass
      bool has_credentials_for_any() { throw std::runtime_error("store unreadable"); }
    } host;
    bool reported = false;
    host.on_error = [&](const std::string&, const std::exception&) { reported = true; };
    // The credentials check runs outside guarded, so its exception reaches the caller and on_error
    // is never called.
    EXPECT_THROW(sync_loop(host), std::runtime_error);
    EXPECT_FALSE(reported);
  }
  {
    ScriptedHost host;  // a thrown value that is not a std::exception passes the guard
    host.credentials = {true};
    host.on_sync = [] { throw NotAnException{}; };
    EXPECT_THROW(sync_loop(host), NotAnException);
    // The calls stop at the sync: no interval is read and no wait follows.
    EXPECT_THAT(host.calls, ElementsAre("check", "sync"));
  }
  {
    ScriptedHost host;  // the error reporter itself fails
    host.credentials = {true};
    host.on_sync = [] { throw std::runtime_error("first"); };
    // The guard has already caught the first error here, so nothing is left to catch the second.
    host.on_error = [](const std::string&, const std::exception&) {
      throw std::logic_error("reporter broken");
    };
    EXPECT_THROW(sync_loop(host), std::logic_error);
  }
}

TEST(SchedulerLoop, FirstPassComesAfterOneWaitAndNoneWhenTheEventIsSet) {
  ScriptedHost set_at_start;
  // With an empty script the first wait answers true, and the loop ends without a single pass. The
  // sync loop, in contrast, does its work before it first waits.
  scheduler_loop(set_at_start);
  EXPECT_THAT(set_at_start.calls, ElementsAre("read test interval", "wait 2"));

  ScriptedHost host;
  // Two false answers give two passes. The third wait answers true and ends the loop before
  // another pass.
  host.waits = {false, false};
  scheduler_loop(host);
  EXPECT_THAT(host.calls, ElementsAre("read test interval", "wait 2", "pass", "read test interval",
                                      "wait 2", "pass", "read test interval", "wait 2"));
}

TEST(SchedulerLoop, ReportsAFailingPassAndWaitsTheFullIntervalAgain) {
  // A failed pass is followed by the same interval read and wait as a good one, so there is no
  // early retry.
  ScriptedHost host;
  host.waits = {false, false};
  host.on_pass = [] { throw std::runtime_error("registry down"); };
  scheduler_loop(host);
  EXPECT_THAT(host.calls,
              ElementsAre("read test interval", "wait 2", "pass", "report scheduler: registry down",
                          "read test interval", "wait 2", "pass", "report scheduler: registry down",
                          "read test interval", "wait 2"));
}

TEST(SchedulerLoop, NonOrdinaryFailuresAndReporterFailuresLeaveTheLoop) {
  ScriptedHost host;
  host.waits = {false};
  host.on_pass = [] { throw NotAnException{}; };
  EXPECT_THROW(scheduler_loop(host), NotAnException);

  ScriptedHost reporter;
  reporter.waits = {false};
  reporter.on_pass = [] { throw std::runtime_error("x"); };
  // Even a thrown int gets out, so the loop does not depend on the type of what the reporter
  // throws.
  reporter.on_error = [](const std::string&, const std::exception&) { throw 7; };
  EXPECT_THROW(scheduler_loop(reporter), int);
}

TEST(HasCredentialsForAny, WalksProvidersInOrderAndStopsAtTheFirstWithCredentials) {
  std::vector<std::string> asked;
  // Recording every question shows the order of the walk and where it stops, which the result
  // alone would not.
  auto only_b = [&](const std::string& p) {
    asked.push_back(p);
    return p == "b";
  };
  EXPECT_TRUE(has_credentials_for_any(std::vector<std::string>{"a", "b", "c"}, only_b));
  EXPECT_THAT(asked, ElementsAre("a", "b"));

  asked.clear();
  // A false result needs every provider to be asked, so both names appear.
  EXPECT_FALSE(has_credentials_for_any(std::vector<std::string>{"a", "c"}, only_b));
  EXPECT_THAT(asked, ElementsAre("a", "c"));

  asked.clear();
  // An empty list gives false without a question, so a host with no providers does not sync.
  EXPECT_FALSE(has_credentials_for_any(std::vector<std::string>{}, only_b));
  EXPECT_TRUE(asked.empty());

  // The return type is spelled out because the body never returns, and it would otherwise be
  // deduced as void. The exception must reach the caller instead of counting as having no
  // credentials.
  auto throwing = [](const std::string&) -> bool { throw std::runtime_error("store down"); };
  EXPECT_THROW(has_credentials_for_any(std::vector<std::string>{"a"}, throwing),
               std::runtime_error);
}

}  // namespace
}  // namespace tarnwick_platform::core
