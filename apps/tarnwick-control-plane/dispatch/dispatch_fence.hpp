// What a dispatch carries and obeys when several instances elect a leader (leader_lock.hpp): the
// leader's term, which the test runner sees, and the lease, the instant until which this instance
// has confirmed that it leads.
//
//   std::shared_ptr<tarnwick_host::Lease> lease = tarnwick_host::Lease::create();
//   lease->extend_to(sent_at + std::chrono::seconds(3));   // the leader lock, after a check
//   if (!lease->holds()) kill(-group, SIGKILL);           // a dispatch sink, while it waits
//
// The lease lives in a page of memory shared with the processes this one forks, so that a guard
// process (dispatch_guard.hpp) sees every extension at once, and sees none while this process is
// paused or gone. Its instants are CLOCK_MONOTONIC (std::chrono::steady_clock on Linux), which
// every process of the machine shares.
//
// Thread-safety: every member may be called from any thread (and the word read from another
// process) at any time; nothing waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tarnwick_host {

class Lease {
 public:
  using Clock = std::chrono::steady_clock;

  // A lapsed lease in a shared page of its own. Throws std::system_error when no page can be had.
  static std::shared_ptr<Lease> create();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  void extend_to(Clock::time_point until) noexcept;
  // Lapses at once: leadership is lost or cannot be confirmed.
  void lapse() noexcept;

  Clock::time_point deadline() const noexcept;
  bool holds(Clock::time_point now = Clock::now()) const noexcept { return now < deadline(); }

  // The deadline in nanoseconds of CLOCK_MONOTONIC (0: lapsed), for a forked guard.
  const std::atomic<std::int64_t>& word() const noexcept { return *word_; }

 private:
  explicit Lease(std::atomic<std::int64_t>* word) : word_(word) {}
  std::atomic<std::int64_t>* word_;
};

struct DispatchFence {
  std::int64_t term = 0;               // the leader's term: TARNWICK_LEADER_TERM, a header
  std::shared_ptr<const Lease> lease;  // a dispatch still running when it lapses is ended
};

}  // namespace tarnwick_host
