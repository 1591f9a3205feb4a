// The background loops' timing: how long `stop` takes while both loops wait on the stop event,
// how far after its due time a short interval's turn begins, and what one turn costs with a zero
// interval (the loop host's own work around the callback: the credentials check, the interval
// read, the wait, the guard; a scheduler turn adds a pass over 10 nodes).
//
// Each `stop` sample builds and starts a fresh ControlPlaneLoops, waits (untimed) until both
// threads sit in their wait, and times `stop` alone. The wake-up sample runs the sync loop with a
// 1 ms interval and records when each sync begins and ends: a turn is due one interval after the
// previous turn's work ended (fixed delay), so the lateness of turn k+1 is its start minus
// (end of turn k + interval).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "suites.hpp"
#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/credentials.hpp"

namespace tarnwick_bench {
namespace {

namespace cp = tarnwick_platform::control_plane;
using Clock = std::chrono::steady_clock;

constexpr double kWaitsForever = 1e9;  // an interval only the stop event ends

void give_credentials() {
  tarnwick_platform::cloud::register_provider("bench");
  tarnwick_platform::credentials::set_credentials("bench", "bench-only-placeholder");
}

void BM_stop_two_waiting_loops(benchmark::State& state) {
  give_credentials();
  auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
  auto config = std::make_shared<cp::ControlPlaneConfig>(cp::ControlPlaneConfig{
      .sync_interval_seconds = kWaitsForever, .test_interval_seconds = kWaitsForever});
  cp::DispatchFn dispatch = [](const std::vector<std::string>&, const std::string&, std::int64_t) {
  };
  for (auto _ : state) {
    auto synced = std::make_shared<std::latch>(1);
    cp::ControlPlaneLoops loops(
        registry, dispatch, config,
        {.sync_fn = [synced](tarnwick_platform::registry::TrustRegistry&) { synced->count_down(); },
         .on_error = [](const std::string&, const std::exception&) {}});
    loops.start();
    synced->wait();
    // The sync thread has left its first pass; give both threads time to reach the wait. This is
    // a benchmark, not a test: a pause that is too short only makes the sample pessimistic.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Clock::time_point begin = Clock::now();
    loops.stop();
    Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

void BM_wakeup_lateness(benchmark::State& state) {
  give_credentials();
  constexpr double kInterval = 0.001;
  constexpr std::size_t kTurns = 300;
  auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
  auto config = std::make_shared<cp::ControlPlaneConfig>(cp::ControlPlaneConfig{
      .sync_interval_seconds = kInterval, .test_interval_seconds = kWaitsForever});
  cp::DispatchFn dispatch = [](const std::vector<std::string>&, const std::string&, std::int64_t) {
  };
  std::vector<double> lateness_us;
  for (auto _ : state) {
    struct Turns {
      std::mutex mutex;
      std::condition_variable done;
      std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
    };
    auto turns = std::make_shared<Turns>();
    turns->spans.reserve(kTurns + 8);
    cp::ControlPlaneLoops loops(registry, dispatch, config,
                                {.sync_fn =
                                     [turns](tarnwick_platform::registry::TrustRegistry&) {
                                       Clock::time_point begin = Clock::now();
                                       std::lock_guard lock(turns->mutex);
                                       turns->spans.emplace_back(begin, Clock::now());
                                       if (turns->spans.size() == kTurns) turns->done.notify_all();
                                     },
                                 .on_error = [](const std::string&, const std::exception&) {}});
    loops.start();
    {
      std::unique_lock lock(turns->mutex);
      turns->done.wait(lock, [&] { return turns->spans.size() >= kTurns; });
    }
    loops.stop();
    std::lock_guard lock(turns->mutex);
    for (std::size_t i = 1; i < kTurns; ++i) {
      auto due = turns->spans[i - 1].second + std::chrono::duration<double>(kInterval);
      lateness_us.push_back(
          std::chrono::duration<double, std::micro>(turns->spans[i].first - due).count());
    }
  }
  std::sort(lateness_us.begin(), lateness_us.end());
  auto at = [&](double q) {
    return lateness_us[std::min(
        lateness_us.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(lateness_us.size())))];
  };
  state.counters["late_median_us"] = at(0.5);
  state.counters["late_p99_us"] = at(0.99);
  state.counters["late_max_us"] = lateness_us.back();
}

// ns per turn of one loop with a zero interval, from start until its callback has run kTurns
// times; the other loop waits for the stop.
void BM_turn_zero_interval(benchmark::State& state, bool scheduler) {
  give_credentials();
  constexpr int kTurns = 20000;
  std::string nodes = "[";
  std::string agents = "[";
  for (int i = 0; i < 10; ++i) {
    std::string comma = i == 0 ? "" : ",";
    nodes += comma + R"({"node_id": "n)" + std::to_string(i) + R"("})";
    agents += comma + R"({"node_id": "n)" + std::to_string(i) +
              R"(", "last_heartbeat": "9999-12-31T23:59:59Z"})";
  }
  auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
  registry->replace(nodes + "]", agents + "]");
  auto config = std::make_shared<cp::ControlPlaneConfig>(
      cp::ControlPlaneConfig{.sync_interval_seconds = scheduler ? kWaitsForever : 0.0,
                             .test_interval_seconds = scheduler ? 0.0 : kWaitsForever});
  for (auto _ : state) {
    struct Count {
      std::atomic<int> turns{0};
      std::latch done{1};
      void turn() {
        if (turns.fetch_add(1, std::memory_order_relaxed) + 1 == kTurns) done.count_down();
      }
    };
    auto count = std::make_shared<Count>();
    cp::DispatchFn dispatch = [count, scheduler](const std::vector<std::string>&,
                                                 const std::string&, std::int64_t) {
      if (scheduler) count->turn();
    };
    cp::ControlPlaneLoops loops(
        registry, dispatch, config,
        {.sync_fn =
             [count, scheduler](tarnwick_platform::registry::TrustRegistry&) {
               if (!scheduler) count->turn();
             },
         .on_error = [](const std::string&, const std::exception&) {}});
    Clock::time_point begin = Clock::now();
    loops.start();
    count->done.wait();
    Clock::time_point end = Clock::now();
    loops.stop();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count() / kTurns);
  }
}

}  // namespace

void register_loop_benchmarks() {
  benchmark::RegisterBenchmark("stop_two_waiting_loops", &BM_stop_two_waiting_loops)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(50);
  benchmark::RegisterBenchmark("wakeup_lateness_1ms", &BM_wakeup_lateness)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("sync_turn_zero_interval", &BM_turn_zero_interval, false)
      ->UseManualTime()
      ->Unit(benchmark::kNanosecond)
      ->Iterations(20);
  benchmark::RegisterBenchmark("scheduler_turn_zero_interval", &BM_turn_zero_interval, true)
      ->UseManualTime()
      ->Unit(benchmark::kNanosecond)
      ->Iterations(20);
}

}  // namespace tarnwick_bench
