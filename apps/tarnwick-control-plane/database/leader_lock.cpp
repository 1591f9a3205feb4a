#include "database/leader_lock.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnwick_host {

namespace {

using Clock = Lease::Clock;
using Timing = LeaderTiming;

std::string seconds_text(Timing::Duration duration) {
  auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000.0);
}

// "tarnwick-control-plane on HOST, pid PID": how this instance names itself to the others.
std::string this_instance() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return "tarnwick-control-plane on " + std::string(*host ? host : "an unnamed host") + ", pid " +
         std::to_string(getpid());
}

// What the lock's session is told on the server side, so that the server ends it (and frees the
// lock) once it has heard nothing for Timing::kServerGivesUp: a paused or hung instance through
// idle_session_timeout, a vanished one through the keepalives and tcp_user_timeout. Statements
// and lock waits never outlast a check. Whole milliseconds and seconds, as the settings take them.
std::string session_settings() {
  auto gives_up = std::chrono::milliseconds(Timing::kServerGivesUp).count();
  auto bound = std::chrono::milliseconds(Timing::kCheckBound).count();
  constexpr long long kKeepaliveIdle = 2;
  constexpr long long kKeepaliveInterval = 1;
  long long probes = (gives_up / 1000 - kKeepaliveIdle) / kKeepaliveInterval;
  return "SET statement_timeout = " + std::to_string(bound) +
         "; SET lock_timeout = " + std::to_string(bound) +
         "; SET idle_in_transaction_session_timeout = " + std::to_string(2 * bound) +
         "; SET idle_session_timeout = " + std::to_string(gives_up) +
         "; SET tcp_keepalives_idle = " + std::to_string(kKeepaliveIdle) +
         "; SET tcp_keepalives_interval = " + std::to_string(kKeepaliveInterval) +
         "; SET tcp_keepalives_count = " + std::to_string(probes) +
         "; SET tcp_user_timeout = " + std::to_string(gives_up);
}

// The client side of the lock's connection, whatever the operator's URI says: a silent server is
// given up in about the lease's length, and a connection attempt in kConnectTimeout.
std::vector<std::pair<std::string, std::string>> connection_overrides(const std::string& name) {
  auto lease = std::chrono::milliseconds(Timing::kLease).count();
  return {{"keepalives", "1"},
          {"keepalives_idle", "1"},
          {"keepalives_interval", "1"},
          {"keepalives_count", "2"},
          {"tcp_user_timeout", std::to_string(lease)},
          {"connect_timeout",
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(Timing::kConnectTimeout).count())},
          {"application_name", name}};
}

// The terms' table, made by the first instance that needs it, one instance at a time (`%KEY%`:
// an advisory key of the program's own); an existing table needs no right to create one.
constexpr const char* kTermsTable =
    "DO $$BEGIN IF to_regclass('tarnwick_leader_terms') IS NULL THEN "
    "PERFORM pg_advisory_xact_lock(%KEY%); "
    "CREATE TABLE IF NOT EXISTS tarnwick_leader_terms ("
    "lock_name text PRIMARY KEY, term bigint NOT NULL, leader text NOT NULL, "
    "since timestamptz NOT NULL); END IF; END$$";

// Tries the lock and, when it is taken, raises its term in the same statement (one transaction);
// when it is not, names the session that holds it.
constexpr const char* kAcquire =
    "WITH attempt AS MATERIALIZED (SELECT pg_try_advisory_lock($1::bigint) AS held), "
    "raised AS (INSERT INTO tarnwick_leader_terms AS t (lock_name, term, leader, since) "
    "SELECT $2, 1, $3, now() FROM attempt WHERE held "
    "ON CONFLICT (lock_name) DO UPDATE SET term = t.term + 1, leader = excluded.leader, "
    "since = excluded.since RETURNING term) "
    "SELECT attempt.held, (SELECT term FROM raised), holder.pid, holder.application_name, "
    "coalesce(host(holder.client_addr), 'a local socket') "
    "FROM attempt LEFT JOIN LATERAL (SELECT a.pid, a.application_name, a.client_addr "
    "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE NOT attempt.held AND l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = (($1::bigint >> 32) & 4294967295)::oid "
    "AND l.objid = ($1::bigint & 4294967295)::oid LIMIT 1) holder ON true";

// Whether this session still holds the lock.
constexpr const char* kConfirm =
    "SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
    "AND pid = pg_backend_pid() AND classid = (($1::bigint >> 32) & 4294967295)::oid "
    "AND objid = ($1::bigint & 4294967295)::oid";

// Another session's name is anyone's text: shown short and without control characters.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 80)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return out.empty() ? std::string("an unnamed session") : out;
}

}  // namespace

// The lock's connection, every statement of which has a deadline: sent without blocking, its
// answer awaited with poll(2) next to the lock's stop descriptor.
class LeaderLock::Session {
 public:
  struct Answer {
    PgResult result;
    std::string error;  // set when it failed
    bool timed_out = false;
    bool stopped = false;
    bool ok() const { return error.empty() && !timed_out && !stopped; }
  };

  Session(const PostgresEndpoint& endpoint, PgConnection connection)
      : endpoint_(endpoint), connection_(std::move(connection)) {
    // Server notices ("already exists, skipping") are nothing for the operator here.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    PQsetnonblocking(connection_.get(), 1);
  }

  PGconn* get() const { return connection_.get(); }

  // This session has taken the lock (a session-level lock is held until the session ends).
  bool holds_lock = false;

  // Runs `sql` with `values` as text parameters (none: `sql` may hold several statements, of the
  // program's own text). `on_slow` is called once at `slow_at` if no answer has come.
  Answer ask(const char* sql, const std::vector<std::string>& values, Clock::time_point slow_at,
             Clock::time_point give_up, int stop_fd, const std::function<void()>& on_slow) {
    Answer answer;
    std::vector<const char*> pointers;
    for (const std::string& v : values) pointers.push_back(v.c_str());
    int sent = values.empty() ? PQsendQuery(get(), sql)
                              : PQsendQueryParams(get(), sql, static_cast<int>(pointers.size()),
                                                  nullptr, pointers.data(), nullptr, nullptr, 0);
    if (!sent) {
      answer.error = endpoint_.scrub(PQerrorMessage(get()));
      return answer;
    }
    bool slow_reported = false;
    bool flushed = false;
    while (true) {
      if (!flushed) {
        int flush = PQflush(get());
        if (flush < 0) {
          answer.error = endpoint_.scrub(PQerrorMessage(get()));
          return answer;
        }
        flushed = flush == 0;
      }
      if (flushed) {
        if (!PQconsumeInput(get())) {
          answer.error = endpoint_.scrub(PQerrorMessage(get()));
          return answer;
        }
        if (!PQisBusy(get())) break;
      }
      Clock::time_point now = Clock::now();
      if (now >= give_up) {
        answer.timed_out = true;
        return answer;
      }
      if (!slow_reported && now >= slow_at) {
        slow_reported = true;
        on_slow();
      }
      Clock::time_point wake = slow_reported ? give_up : std::min(slow_at, give_up);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      pollfd fds[2] = {
          {PQsocket(get()), static_cast<short>(flushed ? POLLIN : POLLIN | POLLOUT), 0},
          {stop_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 1)));
      if (ready < 0 && errno != EINTR) {
        answer.error = std::string("cannot wait for the server: ") + std::strerror(errno);
        return answer;
      }
      if (ready > 0 && fds[1].revents != 0) {
        answer.stopped = true;
        return answer;
      }
    }
    // Every result of the statements; the last one is the answer, the first error the failure.
    while (PGresult* next = PQgetResult(get())) {
      PgResult result(next);
      ExecStatusType status = PQresultStatus(result.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && answer.error.empty()) {
        answer.error = endpoint_.scrub(PQresultErrorMessage(result.get()));
      }
      answer.result = std::move(result);
    }
    if (PQstatus(get()) == CONNECTION_BAD && answer.error.empty()) {
      answer.error = endpoint_.scrub(PQerrorMessage(get()));
    }
    return answer;
  }

  // Reads what the server sent while no statement was under way; returns the reason when that
  // ended the session (pg_terminate_backend, a shut-down, idle_session_timeout), else empty.
  std::string read_unasked() {
    if (!PQconsumeInput(get()) || PQstatus(get()) == CONNECTION_BAD) {
      std::string reason = said_.empty() ? endpoint_.scrub(PQerrorMessage(get())) : said_;
      return reason.empty() ? std::string("the server closed the session") : reason;
    }
    PQisBusy(get());  // parses what came
    while (PGresult* stray = PQgetResult(get())) {
      // The server says why before it closes ("terminating connection due to ...").
      if (*PQresultErrorMessage(stray)) said_ = endpoint_.scrub(PQresultErrorMessage(stray));
      PQclear(stray);
    }
    if (PQstatus(get()) == CONNECTION_BAD)
      return said_.empty() ? endpoint_.scrub(PQerrorMessage(get())) : said_;
    return {};
  }

 private:
  const PostgresEndpoint& endpoint_;
  PgConnection connection_;
  std::string said_;  // the server's last unasked error
};

LeaderLock::LeaderLock(PostgresEndpoint endpoint, std::string name,
                       std::function<void(const std::string&)> say)
    : endpoint_(std::move(endpoint)),
      name_(std::move(name)),
      instance_name_(this_instance()),
      say_(std::move(say)),
      lease_(Lease::create()) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the leader lock's event");
  }
}

LeaderLock::~LeaderLock() {
  stop();
  ::close(stop_fd_);
}

std::int64_t LeaderLock::key_of(const std::string& name) noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(hash);
}

void LeaderLock::check_once() { tick(); }

void LeaderLock::start(std::function<void()> on_lost) {
  on_lost_ = std::move(on_lost);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "cp-leader");
    run();
  });
}

void LeaderLock::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (session_) {
    session_.reset();  // the server frees the lock as the session ends
    become(Leadership::kNotLeading, "this instance is stopping");
  }
}

void LeaderLock::run() {
  while (true) {
    Clock::time_point started = Clock::now();
    tick();
    Clock::time_point next = started + Timing::kConfirmEvery;
    // Between checks: the stop, or the server closing the session (seen at once).
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      if (left <= 0) break;
      pollfd fds[2] = {{stop_fd_, POLLIN, 0},
                       {session_ ? PQsocket(session_->get()) : -1, POLLIN, 0}};
      int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        std::string ended = session_->read_unasked();
        if (!ended.empty()) {
          session_.reset();
          become(Leadership::kNotLeading, "the server ended the lock's session: " + ended);
          break;  // connect again at once
        }
      }
    }
  }
}

void LeaderLock::tick() {
  if (!session_) {
    try {
      PgConnection connection = endpoint_.connect(connection_overrides(instance_name_));
      auto session = std::make_unique<Session>(endpoint_, std::move(connection));
      Clock::time_point now = Clock::now();
      auto setup = [&](const char* sql, const std::vector<std::string>& values) {
        Session::Answer answer =
            session->ask(sql, values, now + Timing::kLease, now + Timing::kLease, stop_fd_, [] {});
        if (answer.stopped) return false;
        if (answer.timed_out) throw std::runtime_error("no answer within the lease's length");
        if (!answer.ok()) throw std::runtime_error(answer.error);
        return true;
      };
      if (!setup(session_settings().c_str(), {})) return;
      std::string terms_table = kTermsTable;
      terms_table.replace(terms_table.find("%KEY%"), 5, std::to_string(key_of(name_ + "/terms")));
      if (!setup(terms_table.c_str(), {})) return;
      session_ = std::move(session);
    } catch (const std::exception& e) {
      become(Leadership::kNotLeading, std::string("cannot set up the lock's session: ") + e.what());
      return;
    }
  }

  // A session that holds the lock confirms it; trying it again would take it a second time.
  bool leading = session_->holds_lock;
  std::string key_text = std::to_string(key_of(name_));
  // An unanswered check is waited for (the state "unknown", the lease lapsed) until the server
  // would have ended the session anyway; then the connection is given up.
  Clock::time_point sent = Clock::now();
  Clock::time_point give_up = sent + Timing::kServerGivesUp;
  auto slow = [&] {
    become(Leadership::kUnknown,
           "the lock check has had no answer for " + seconds_text(Timing::kCheckBound) + " s");
  };
  Session::Answer answer =
      leading
          ? session_->ask(kConfirm, {key_text}, sent + Timing::kCheckBound, give_up, stop_fd_, slow)
          : session_->ask(kAcquire, {key_text, name_, instance_name_}, sent + Timing::kCheckBound,
                          give_up, stop_fd_, slow);
  if (answer.stopped) return;
  if (answer.timed_out) {
    session_.reset();
    become(Leadership::kNotLeading, "the lock check had no answer within " +
                                        seconds_text(Timing::kServerGivesUp) +
                                        " s; connecting again");
    return;
  }
  if (!answer.ok()) {
    // A failure after the lock was taken must not leave it held without a term: the session goes.
    session_.reset();
    become(Leadership::kNotLeading, std::string(leading ? "lost the connection to the registry: "
                                                        : "cannot try the lock: ") +
                                        answer.error);
    return;
  }
  const PGresult* result = answer.result.get();
  if (leading) {
    if (PQntuples(result) != 1) {
      session_.reset();
      become(Leadership::kNotLeading, "this session no longer holds the lock");
      return;
    }
    lease_->extend_to(sent + Timing::kLease);
    become(Leadership::kLeading, "");
    return;
  }
  if (PQntuples(result) != 1) {
    session_.reset();
    become(Leadership::kNotLeading, "the lock's answer was not understood");
    return;
  }
  if (std::string_view(PQgetvalue(result, 0, 0)) == "t") {
    session_->holds_lock = true;
    std::int64_t term = std::stoll(PQgetvalue(result, 0, 1));
    {
      std::lock_guard hold(mutex_);
      term_ = term;
      // Whoever led before may go on until its lease ends, which is no later than this.
      dispatch_from_ = Clock::now() + Timing::kLease;
    }
    lease_->extend_to(sent + Timing::kLease);
    become(Leadership::kLeading, "");
    return;
  }
  std::string holder_name = PQgetisnull(result, 0, 3) ? "" : PQgetvalue(result, 0, 3);
  std::string holder_pid = PQgetisnull(result, 0, 2) ? "" : PQgetvalue(result, 0, 2);
  if (!holder_pid.empty() && holder_name == instance_name_ &&
      holder_pid != std::to_string(PQbackendPID(session_->get()))) {
    // This instance's own earlier session, left over from a connection it has given up: it can
    // never confirm anything again, and would keep every instance from leading until the server
    // gives up on it.
    Clock::time_point now = Clock::now();
    Session::Answer ended =
        session_->ask("SELECT pg_terminate_backend($1::int)", {holder_pid},
                      now + Timing::kCheckBound, now + Timing::kLease, stop_fd_, [] {});
    if (ended.ok() && holder_pid != stale_session_ended_) {
      stale_session_ended_ = holder_pid;  // said once, however long it takes to go
      say_("leader lock " + name_ + ": ended this instance's own earlier session (server pid " +
           holder_pid + "), which still held the lock");
    }
    become(Leadership::kFollowing, "held by this instance's own earlier session, now ended");
    return;
  }
  std::string holder = holder_pid.empty() ? "another instance holds the lock"
                                          : "held by " + shown(holder_name) + " from " +
                                                shown(PQgetvalue(result, 0, 4));
  become(Leadership::kFollowing, holder);
}

void LeaderLock::become(Leadership next, const std::string& reason) {
  std::string line;
  bool lost = false;
  {
    std::lock_guard hold(mutex_);
    if (next != Leadership::kLeading) lease_->lapse();
    lost = state_ == Leadership::kLeading && next != Leadership::kLeading;
    bool changed = next != state_ || !reported_;
    state_ = next;
    reason_ = reason;
    if (changed) {
      if (reported_) line = "leader lock " + name_ + ": " + state_text_locked();
      reported_ = true;
    }
  }
  if (lost && on_lost_) on_lost_();
  if (!line.empty()) say_(line);
}

std::optional<DispatchFence> LeaderLock::fence() const {
  std::lock_guard hold(mutex_);
  Clock::time_point now = Clock::now();
  if (state_ != Leadership::kLeading || !lease_->holds(now) || now < dispatch_from_) {
    return std::nullopt;
  }
  return DispatchFence{term_, lease_};
}

LeaderStatusView LeaderLock::status() const {
  std::lock_guard hold(mutex_);
  return {state_, state_text_locked()};
}

std::string LeaderLock::state_text_locked() const {
  switch (state_) {
    case Leadership::kLeading:
      return "leading (term " + std::to_string(term_) + "; this instance dispatches)";
    case Leadership::kFollowing:
      return "following (" + reason_ + "; this instance syncs but does not dispatch)";
    case Leadership::kUnknown:
      return "unknown (" + reason_ + "; this instance does not dispatch until it has one)";
    case Leadership::kNotLeading:
      break;
  }
  return "not leading (" + reason_ + ")";
}

LeaderStatus leader_status(std::shared_ptr<const LeaderLock> lock) {
  return [lock = std::move(lock)]() -> std::optional<LeaderStatusView> {
    if (!lock) return std::nullopt;
    return lock->status();
  };
}

tarnwick_platform::control_plane::DispatchFn dispatch_while_leading(
    std::shared_ptr<const LeaderLock> lock, tarnwick_platform::control_plane::DispatchFn dispatch) {
  if (!lock) return dispatch;
  return [lock = std::move(lock), dispatch = std::move(dispatch)](
             const std::vector<std::string>& node_ids, const std::string& mode,
             std::int64_t parallel) {
    if (lock->may_dispatch()) dispatch(node_ids, mode, parallel);
  };
}

}  // namespace tarnwick_host
