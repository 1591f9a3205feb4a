#include "tarnwick_platform/daemon_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process_probe.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace tarnwick_platform {
namespace {

using testing::StderrCapture;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fulfils a promise when the thread that armed it exits, after everything else that ran on it:
// thread_local destructors run once the thread's start routine has returned.
struct ThreadExitNotifier {
  std::shared_ptr<std::promise<void>> exited;
  ~ThreadExitNotifier() {
    if (exited) {
      exited->set_value();
    }
  }
};

void notify_at_thread_exit(std::shared_ptr<std::promise<void>> exited) {
  thread_local ThreadExitNotifier notifier;
  notifier.exited = std::move(exited);
}

struct OsNameCase {
  std::string given;
  std::string shown;
};

class OsNameTest : public ::testing::TestWithParam<OsNameCase> {};

TEST_P(OsNameTest, TheOsShowsTheGivenNameCutTo15Bytes) {
  std::promise<std::string> shown;
  DaemonThread thread(GetParam().given,
                      [&shown] { shown.set_value(testing::current_thread_os_name()); });
  thread.start();
  EXPECT_EQ(shown.get_future().get(), GetParam().shown);
  EXPECT_TRUE(thread.join(kInf));
  EXPECT_EQ(thread.name(), GetParam().given);  // the handle keeps the whole name
}

INSTANTIATE_TEST_SUITE_P(
    Names, OsNameTest,
    ::testing::Values(OsNameCase{"cp-sync", "cp-sync"}, OsNameCase{"cp-scheduler", "cp-scheduler"},
                      OsNameCase{"fifteen-bytes-x", "fifteen-bytes-x"},
                      OsNameCase{"sixteen-bytes-xy", "sixteen-bytes-x"},
                      // "é" takes bytes 15 and 16: it is dropped whole, not cut in half.
                      OsNameCase{"fourteen-bytes\xc3\xa9", "fourteen-bytes"}));

// A body that counts `entered` down, then waits until `release` is set.
std::function<void()> blocked_until(std::shared_ptr<StopEvent> release, std::latch& entered) {
  return [release = std::move(release), &entered] {
    entered.count_down();
    release->wait(kInf);
  };
}

TEST(DaemonThreadTest, JoinReportsWhetherTheBodyHasEnded) {
  auto release = std::make_shared<StopEvent>();
  std::latch entered(1);
  DaemonThread thread("blocked", blocked_until(release, entered));

  // Never started: false at once, whatever the limit (an unlimited join must not hang).
  EXPECT_FALSE(thread.is_alive());
  EXPECT_FALSE(thread.join(0.0));
  EXPECT_FALSE(thread.join(kInf));

  thread.start();
  entered.wait();
  EXPECT_TRUE(thread.is_alive());
  EXPECT_FALSE(thread.join(0.0));
  EXPECT_FALSE(thread.join(-1.0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(thread.join(0.02));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
  EXPECT_TRUE(thread.is_alive());

  release->set();
  EXPECT_TRUE(thread.join(kInf));
  EXPECT_FALSE(thread.is_alive());
  EXPECT_TRUE(thread.join(0.0));  // an ended thread stays ended
  EXPECT_TRUE(thread.join(1e300));
}

TEST(DaemonThreadTest, StartingTwiceThrows) {
  DaemonThread thread("twice", [] {});
  thread.start();
  EXPECT_THROW(thread.start(), std::logic_error);
  EXPECT_TRUE(thread.join(kInf));
  EXPECT_THROW(thread.start(), std::logic_error);
}

TEST(DaemonThreadTest, NanLimitThrowsNamingTheThread) {
  DaemonThread thread("nan-join", [] {});
  const auto expect_refused = [&thread] {
    try {
      thread.join(std::numeric_limits<double>::quiet_NaN());
      ADD_FAILURE() << "a NaN limit was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("nan-join"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("NaN"), std::string::npos) << e.what();
    }
  };
  expect_refused();
  thread.start();
  expect_refused();
  EXPECT_TRUE(thread.join(kInf));
}

TEST(DaemonThreadTest, AnEmptyBodyEndsAtOnce) {
  DaemonThread thread("empty", nullptr, {.daemon = false});
  thread.start();
  EXPECT_TRUE(thread.join(kInf));
}

struct EscapeCase {
  std::string label;
  std::function<void()> body;
  std::string line;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// What escapes a body ends that thread alone, with exactly one line on standard error; another
// thread running at the time goes on.
TEST_P(EscapeTest, EndsThatThreadAloneWithOneLine) {
  auto release = std::make_shared<StopEvent>();
  std::latch bystander_entered(1);
  DaemonThread bystander("bystander", blocked_until(release, bystander_entered));
  bystander.start();
  bystander_entered.wait();

  DaemonThread failing("cp-sync", GetParam().body);
  StderrCapture capture;
  failing.start();
  EXPECT_TRUE(failing.join(kInf));  // the line is written before the end is marked
  EXPECT_EQ(capture.text(), GetParam().line);
  EXPECT_FALSE(failing.is_alive());

  EXPECT_TRUE(bystander.is_alive());
  release->set();
  EXPECT_TRUE(bystander.join(kInf));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, EscapeTest,
    ::testing::Values(
        EscapeCase{"StdException", [] { throw std::runtime_error("registry unreachable"); },
                   "[thread cp-sync] ended by an uncaught exception: registry unreachable\n"},
        EscapeCase{"EmptyMessage", [] { throw std::runtime_error(""); },
                   "[thread cp-sync] ended by an uncaught exception: \n"},
        EscapeCase{"MessageWithLineBreaks", [] { throw std::runtime_error("first\nsecond\r"); },
                   "[thread cp-sync] ended by an uncaught exception: first\\nsecond\\r\n"},
        EscapeCase{"ThrownInt", [] { throw 7; },
                   "[thread cp-sync] ended by a thrown value that is not a std::exception\n"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.label; });

// pthread_exit unwinds the body with abi::__forced_unwind: it must go through (swallowing it
// aborts the process), the body's locals are destroyed, nothing is reported, and join sees the end.
TEST(DaemonThreadTest, PthreadExitEndsTheThreadAndJoinReportsIt) {
  struct SetOnDestruction {
    bool* flag;
    ~SetOnDestruction() { *flag = true; }
  };
  bool unwound = false;
  DaemonThread thread("exiting", [&unwound] {
    const SetOnDestruction local{&unwound};
    pthread_exit(nullptr);
  });
  StderrCapture capture;
  thread.start();
  EXPECT_TRUE(thread.join(kInf));
  EXPECT_EQ(capture.text(), "");
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(thread.is_alive());
}

// The handle goes away while its body is blocked; the thread then finishes with the state it
// shares, which must still be there (ASan and TSan would see it otherwise).
TEST(DaemonThreadTest, DestroyingTheHandleWhileTheBodyRunsIsSafe) {
  auto release = std::make_shared<StopEvent>();
  auto exited = std::make_shared<std::promise<void>>();
  auto thread_gone = exited->get_future();
  std::latch entered(1);
  {
    DaemonThread thread("orphan", [release, exited, &entered] {
      notify_at_thread_exit(exited);
      entered.count_down();
      release->wait(kInf);
    });
    thread.start();
    entered.wait();
  }
  release->set();
  thread_gone.wait();
  EXPECT_EQ(release.use_count(), 1) << "the thread kept its body after it ended";
}

// An object that owns the handle of a thread whose body holds a share of that object: once the body
// ends the thread lets go of it, so the object is not kept alive by a cycle.
TEST(DaemonThreadTest, AnEndedBodyNoLongerHoldsWhatItCaptured) {
  struct Owner {
    std::vector<DaemonThread> threads;
  };
  auto owner = std::make_shared<Owner>();
  owner->threads.emplace_back("owned", [owner] {});
  owner->threads.front().start();
  EXPECT_TRUE(owner->threads.front().join(kInf));
  EXPECT_EQ(owner.use_count(), 1);
}

TEST(DaemonThreadTest, AMovedHandleKeepsTheThreadAndTheMovedFromOneRefusesToStart) {
  auto release = std::make_shared<StopEvent>();
  DaemonThread original("moved", [release] { release->wait(kInf); }, {.daemon = false});
  original.start();
  DaemonThread moved = std::move(original);
  EXPECT_EQ(moved.name(), "moved");
  EXPECT_FALSE(moved.daemon());
  EXPECT_TRUE(moved.is_alive());

  EXPECT_FALSE(original.is_alive());  // a moved-from handle's documented state
  EXPECT_FALSE(original.join(0.0));
  EXPECT_THROW(original.start(), std::logic_error);

  release->set();
  EXPECT_TRUE(moved.join(kInf));
}

TEST(DaemonThreadTest, TheDaemonFlagIsRecorded) {
  EXPECT_TRUE(DaemonThread("d", nullptr).daemon());  // the default
  EXPECT_TRUE(DaemonThread("d", nullptr, {.daemon = true}).daemon());
  EXPECT_FALSE(DaemonThread("d", nullptr, {.daemon = false}).daemon());
}

}  // namespace
}  // namespace tarnwick_platform
