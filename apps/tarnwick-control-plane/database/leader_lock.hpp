// Leader election for several instances that share one PostgreSQL registry: `--leader-lock NAME`.
//
// An instance leads while it holds a session-level advisory lock on a connection of its own
// (pg_try_advisory_lock; the key is a 64-bit FNV-1a hash of NAME, so every instance given the
// same NAME contends for the same lock). A thread of the lock's own, "cp-leader", confirms the
// lock every second (a follower tries to take it). An instance dispatches only while it *knows*
// it leads:
//
// - Each confirmation extends a lease (dispatch_fence.hpp) to 3 s after the check was sent. The
//   server frees the lock of a session it no longer hears from after 6 s at the earliest (the
//   program sets idle_session_timeout, tcp_keepalives_* and tcp_user_timeout on the lock's own
//   session), so a leader that is cut off, paused or hung has stopped dispatching before anyone
//   else can take the lock. A dispatch still running when the lease lapses is ended: by this
//   instance, or by the guard process of a command when this instance cannot act.
// - A check unanswered for 1 s makes the state "unknown" (never "leading"), and the lease lapses
//   at once; a check unanswered until the lease's end drops the connection. The client side of
//   the connection has TCP keepalives, tcp_user_timeout and connect_timeout of its own, whatever
//   the URI says.
// - The server closing the session (pg_terminate_backend, a restart) is seen while the thread
//   waits, and leadership ends at once.
// - A new leader waits out the lease of the one before (3 s after taking the lock) before it
//   dispatches, however the lock came free.
// - Each acquisition raises the lock's term in the table tarnwick_leader_terms, in the statement
//   that takes the lock; every dispatch carries it (DispatchFence), so a test runner can refuse
//   a dispatch whose term is lower than one it has seen.
// - A follower that finds a session of its own instance (same application_name, another backend)
//   holding the lock ends that session (pg_terminate_backend) instead of following itself.
//
//   auto lock = std::make_shared<tarnwick_host::LeaderLock>(endpoint, "tarnwick", say);
//   lock->check_once();                       // at start-up, for the start line
//   lock->start([&] { sink.abandon(); });     // "cp-leader"; the callback ends a dispatch
//   if (auto fence = lock->fence()) dispatch(..., *fence);
//   lock->stop();                             // releases the lock
//
// Every change of state (leading, following, not leading for lack of a connection, unknown) is
// reported once through `say`, with the lock's name and the reason; a follower names the leader
// as its session names itself to the server ("tarnwick-control-plane on HOST, pid PID", the
// lock connection's application_name) and the address it comes from.
//
// Thread-safety: `check_once` before `start` only; afterwards only "cp-leader" touches the
// connection. `fence`, `may_dispatch`, `status` and `name` may be called from any thread and never
// wait for the database. `start` and `stop` from the controlling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "database/postgres_connection.hpp"
#include "dispatch/dispatch_fence.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// The bounds of the election, fixed so that they hold together (README: "Running two instances").
struct LeaderTiming {
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kConfirmEvery{1000};   // one check per second
  static constexpr Duration kCheckBound{1000};     // unanswered this long: "unknown"
  static constexpr Duration kLease{3000};          // from a confirmation's sending
  static constexpr Duration kServerGivesUp{6000};  // silence after which the server ends us
  static constexpr Duration kConnectTimeout{2000};
  static_assert(kConfirmEvery + kCheckBound < kLease, "a healthy leader must never lapse");
  static_assert(kLease < kServerGivesUp, "the lease must end before the lock can come free");
};

// What the instance knows about its leadership.
enum class Leadership {
  kLeading,     // confirmed within the lease
  kFollowing,   // another session holds the lock
  kNotLeading,  // no connection, or the lock cannot be tried
  kUnknown,     // a check has been unanswered longer than its bound
};

struct LeaderStatusView {
  Leadership state = Leadership::kNotLeading;
  std::string text;  // "leading (this instance dispatches)", as the lines say it
};

class LeaderLock {
 public:
  LeaderLock(PostgresEndpoint endpoint, std::string name,
             std::function<void(const std::string&)> say);
  ~LeaderLock();  // stops as stop() does
  LeaderLock(const LeaderLock&) = delete;
  LeaderLock& operator=(const LeaderLock&) = delete;

  // One check on the calling thread, before `start`: connects and tries the lock. Never throws
  // for a database failure (that is "not leading"). Bounded by the timing above.
  void check_once();

  // Starts "cp-leader"; `on_lost` is called on it whenever leadership ends or cannot be
  // confirmed (to end a dispatch under way). Call once.
  void start(std::function<void()> on_lost);
  // Ends the thread and closes the connection, which frees the lock at once. Idempotent.
  void stop();

  // The term and lease for a dispatch that starts now, or nullopt when this instance may not
  // dispatch (not leading, lease lapsed, or still waiting out its predecessor's lease).
  std::optional<DispatchFence> fence() const;
  bool may_dispatch() const { return fence().has_value(); }

  LeaderStatusView status() const;
  const std::string& name() const noexcept { return name_; }

  // The advisory lock key of `name`.
  static std::int64_t key_of(const std::string& name) noexcept;

  class Session;

 private:
  void run();
  void tick();
  void become(Leadership next, const std::string& reason);
  std::string state_text_locked() const;

  const PostgresEndpoint endpoint_;
  const std::string name_;
  const std::string instance_name_;
  const std::function<void(const std::string&)> say_;
  const std::shared_ptr<Lease> lease_;
  std::unique_ptr<Session> session_;  // "cp-leader" only (check_once before)
  std::function<void()> on_lost_;
  std::string stale_session_ended_;  // "cp-leader" only: the server pid last ended
  int stop_fd_ = -1;                 // eventfd: readable once stop() asks
  std::thread thread_;

  mutable std::mutex mutex_;  // guards what follows; never held during a round trip
  Leadership state_ = Leadership::kNotLeading;
  bool reported_ = false;  // the first state goes on the start line, not on a line of its own
  std::string reason_;
  std::int64_t term_ = 0;
  Lease::Clock::time_point dispatch_from_{};
};

// Whether this instance leads, for the metrics and the status page: nullopt without a lock.
using LeaderStatus = std::function<std::optional<LeaderStatusView>()>;
LeaderStatus leader_status(std::shared_ptr<const LeaderLock> lock);

// `dispatch` gated by the lock: called only while `lock->may_dispatch()`; with a null lock,
// `dispatch` itself. A pass of a follower dispatches nothing and succeeds.
tarnwick_platform::control_plane::DispatchFn dispatch_while_leading(
    std::shared_ptr<const LeaderLock> lock, tarnwick_platform::control_plane::DispatchFn dispatch);

}  // namespace tarnwick_host
