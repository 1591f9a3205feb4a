/*
 * Decides whether this instance may dispatch by holding a PostgreSQL advisory lock on a session of
 * its own, so dropping connection_ also gives up the lead. check() does the database work under
 * the mutex and hands its outcome to become(), which sets the atomic flag that leads() reads and
 * reports changes. The wrappers at the end connect this to the loops: a dispatch depends on a
 * fresh check, while a sync merely runs one first.
 */
#include "leader_lock.hpp"

#include <unistd.h>

#include <string_view>

namespace tarnwick_host {

namespace {

// "tarnwick-control-plane on HOST, pid PID": how this instance names itself to the others.
std::string this_instance() {
  // The last byte stays zero because gethostname may leave a truncated name unterminated.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return "tarnwick-control-plane on " + std::string(*host ? host : "an unnamed host") + ", pid " +
         std::to_string(getpid());
}

}  // namespace

// Members are initialised in the order the class declares them, so key_text_ can be computed from
// name_, which is already filled by then.
LeaderLock::LeaderLock(PostgresEndpoint endpoint, std::string name,
                       std::function<void(const std::string&)> say)
    : endpoint_(std::move(endpoint)),
      name_(std::move(name)),
      key_text_(std::to_string(key_of(name_))),
      instance_name_(this_instance()),
      say_(std::move(say)) {}

// The multiplication wraps modulo 2^64, and the cast keeps the bits, as the server's key is a
// signed bigint; an empty name gives -3750763034362895579. Instances that computed different keys
// for one name could all lead at once, so the constants and the unsigned bytes must stay as they
// are.
std::int64_t LeaderLock::key_of(const std::string& name) noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(hash);
}

bool LeaderLock::check() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A leader only pings and does not request the lock again, because session-level advisory locks
  // count repeated acquisitions.
  if (connection_ && state_ == State::leading) {
    // Held until the session ends; the round trip proves the session still stands.
    PgResult ping(PQexec(connection_.get(), "SELECT 1"));
    if (PQresultStatus(ping.get()) == PGRES_TUPLES_OK) return true;
    // The error text belongs to the connection, so it is copied before the reset. become() then
    // clears the flag before the reconnection below, which may block; that attempt can still win
    // the lock back within this same call.
    std::string reason = endpoint_.scrub(PQerrorMessage(connection_.get()));
    connection_.reset();
    become(State::unreachable, "lost the connection to the registry: " + reason);
  }
  try {
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
      connection_ = endpoint_.connect();
      // So that the other instances can say who leads (pg_stat_activity shows it to them).
      const char* values[] = {instance_name_.c_str()};
      // The final false makes the name last for the session; with true it would vanish when this
      // statement's transaction ends.
      PgResult named(PQexecParams(connection_.get(),
                                  "SELECT set_config('application_name', $1, false)", 1, nullptr,
                                  values, nullptr, nullptr, 0));
    }
    const char* values[] = {key_text_.c_str()};
    // The try variant returns "t" or "f" at once, where pg_advisory_lock would wait and keep the
    // mutex held.
    PgResult result(PQexecParams(connection_.get(), "SELECT pg_try_advisory_lock($1::bigint)", 1,
                                 nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
      std::string reason = endpoint_.scrub(PQerrorMessage(connection_.get()));
      connection_.reset();
      become(State::unreachable, "cannot try the lock: " + reason);
      return false;
    }
    bool held = std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
    if (held) {
      become(State::leading, "");
    } else if (state_ != State::following) {
      // The leader is looked up only on entering this state, so later checks by a follower cost
      // one query each.
      become(State::following, holder());
    }
    return held;
  } catch (const std::exception& e) {
    connection_.reset();
    become(State::unreachable, e.what());
    return false;
  }
}

// Runs on connection_, so check() calls it with the mutex held and a live session. PostgreSQL
// splits a 64-bit key into classid (high half) and objid (low half), with objsubid 1: key
// 4294967298 is found as classid 1, objid 2. The masks drop the sign bits that shifting a negative
// key brings in.
std::string LeaderLock::holder() const {
  const char* values[] = {key_text_.c_str()};
  PgResult result(
      PQexecParams(connection_.get(),
                   "SELECT a.application_name, coalesce(host(a.client_addr), 'a local socket') "
                   "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                   "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
                   "AND l.classid = (($1::bigint >> 32) & 4294967295)::oid "
                   "AND l.objid = ($1::bigint & 4294967295)::oid",
                   1, nullptr, values, nullptr, nullptr, 0));
  // No row comes back if the leader let go between the failed try and this query.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    return "another instance holds the lock";
  }
  // Another session's name is anyone's text: shown short and without control characters.
  auto shown = [](std::string_view text) {
    std::string out;
    // The cast keeps UTF-8 bytes from 0x80 up, which a signed char would make negative and turn
    // into '?'.
    for (char c : text.substr(0, 80)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return out.empty() ? std::string("an unnamed session") : out;
  };
  return "held by " + shown(PQgetvalue(result.get(), 0, 0)) + " from " +
         shown(PQgetvalue(result.get(), 0, 1));
}

// The flag is stored first, so leads() is already right when say_ runs. An unchanged state keeps
// its earlier reason and stays silent, as does the first result after unknown. say_ is called with
// check()'s mutex held, so it must not call check() itself.
void LeaderLock::become(State next, const std::string& reason) {
  leading_.store(next == State::leading, std::memory_order_release);
  if (next == state_) return;
  bool first = state_ == State::unknown;
  state_ = next;
  reason_ = reason;
  if (!first) say_("leader lock " + name_ + ": " + state_text());
}

std::string LeaderLock::state_text() const {
  switch (state_) {
    case State::leading:
      return "leading (this instance dispatches)";
    case State::following:
      return "following (" + reason_ + "; this instance syncs but does not dispatch)";
    case State::unreachable:
      return "not leading (" + reason_ + ")";
    case State::unknown:
      break;
  }
  return "not checked yet";
}

// The returned function shares ownership of the lock and reads only the flag, so calling it never
// touches the database.
LeaderStatus leader_status(std::shared_ptr<const LeaderLock> lock) {
  return [lock = std::move(lock)]() -> std::optional<bool> {
    if (!lock) return std::nullopt;
    return lock->leads();
  };
}

// A pass that finds this instance not leading drops its dispatch; nothing is queued for later.
tarnwick_platform::control_plane::DispatchFn dispatch_while_leading(
    std::shared_ptr<LeaderLock> lock, tarnwick_platform::control_plane::DispatchFn dispatch) {
  if (!lock) return dispatch;
  return [lock = std::move(lock), dispatch = std::move(dispatch)](
             const std::vector<std::string>& node_ids, const std::string& mode,
             std::int64_t parallel) {
    if (lock->check()) dispatch(node_ids, mode, parallel);
  };
}

tarnwick_platform::control_plane::SyncFn sync_checking_lead(
    std::shared_ptr<LeaderLock> lock, tarnwick_platform::control_plane::SyncFn sync) {
  if (!lock) return sync;
  return [lock = std::move(lock),
          sync = std::move(sync)](tarnwick_platform::registry::TrustRegistry& registry) {
    // The result is ignored on purpose: followers sync too, and the call only refreshes the state.
    lock->check();
    sync(registry);
  };
}

}  // namespace tarnwick_host
