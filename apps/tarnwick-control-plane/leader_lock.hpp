// Leader election for several instances that share one PostgreSQL registry: `--leader-lock NAME`.
//
// An instance leads while it holds a session-level advisory lock on a connection of its own
// (pg_try_advisory_lock; the key is a 64-bit FNV-1a hash of NAME, so every instance given the
// same NAME contends for the same lock). `check` runs before every dispatch: a leader proves its
// session is still alive with one round trip, a follower tries the lock again. A lost connection
// means not leading until the lock is held again. The server releases the lock when the leader's
// session ends: at once when its process dies (the kernel closes the socket), or, for a leader
// cut off by the network, when the server's TCP keepalive gives up on it
// (tcp_keepalives_idle/interval/count in postgresql.conf). An isolated leader stops dispatching
// at its next check, which cannot reach the server; `keepalives_*` and `tcp_user_timeout` in the
// connection URI bound how long that check may block.
//
//   auto lock = std::make_shared<tarnwick_host::LeaderLock>(endpoint, "tarnwick", say);
//   lock->check();                        // at start-up, for the start line
//   if (lock->check()) dispatch(...);     // before every dispatch, on "cp-scheduler"
//   std::optional<bool> leading = tarnwick_host::leader_status(lock)();  // for a metric
//
// Every change of state (leading, following, not leading for lack of a connection) is reported
// once through `say`, with the lock's name and the reason; a follower names the leader as its
// session names itself to the server ("tarnwick-control-plane on HOST, pid PID", the lock
// connection's application_name) and the address it comes from.
//
// Thread-safety: `check` may run on any thread (start-up, "cp-scheduler" before a dispatch,
// "cp-sync" after a sync); calls are serialised by a mutex of the lock's own. `leads` may be
// called from any thread at any time and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "postgres_connection.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

class LeaderLock {
 public:
  LeaderLock(PostgresEndpoint endpoint, std::string name,
             std::function<void(const std::string&)> say);

  // Whether this instance holds the lock now; connects and tries the lock when it does not.
  // Never throws for a database failure (that is "not leading", reported once).
  bool check();

  // The state `check` last found. Lock-free.
  bool leads() const noexcept { return leading_.load(std::memory_order_acquire); }

  const std::string& name() const noexcept { return name_; }

  // "leading" / "following" / "not leading (...)", as the start line says it. Reads the state
  // without the mutex: call it only while no other thread may check (at start-up).
  std::string state_text() const;

  // The advisory lock key of `name`.
  static std::int64_t key_of(const std::string& name) noexcept;

 private:
  enum class State { unknown, leading, following, unreachable };
  void become(State next, const std::string& reason);
  // Who holds the lock, as its session names itself: "held by tarnwick-control-plane on b, pid 7
  // from 10.0.0.2".
  std::string holder() const;

  PostgresEndpoint endpoint_;
  std::string name_;
  std::string key_text_;
  std::string instance_name_;
  std::function<void(const std::string&)> say_;
  std::mutex mutex_;  // serialises check(); guards the connection and the state
  PgConnection connection_;
  State state_ = State::unknown;
  std::string reason_;
  std::atomic<bool> leading_{false};
};

// Whether this instance leads: std::nullopt when no leader lock is configured (`lock` null),
// otherwise the lock's last known state. The function may be called from any thread.
using LeaderStatus = std::function<std::optional<bool>()>;
LeaderStatus leader_status(std::shared_ptr<const LeaderLock> lock);

// `dispatch` gated by the lock: called only when `lock->check()` holds; with a null lock,
// `dispatch` itself.
tarnwick_platform::control_plane::DispatchFn dispatch_while_leading(
    std::shared_ptr<LeaderLock> lock, tarnwick_platform::control_plane::DispatchFn dispatch);

// `sync` preceded by `lock->check()`, so that whether this instance leads stays current for
// whoever reports it even while no pass dispatches (a follower may take the lock here; it
// dispatches at its next pass). With a null lock, `sync` itself.
tarnwick_platform::control_plane::SyncFn sync_checking_lead(
    std::shared_ptr<LeaderLock> lock, tarnwick_platform::control_plane::SyncFn sync);

}  // namespace tarnwick_host
