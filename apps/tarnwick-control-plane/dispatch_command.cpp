#include "dispatch_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "dispatch_guard.hpp"
#include "log_line.hpp"
#include "tarnwick_platform/detail/stderr_line.hpp"

extern char** environ;

namespace tarnwick_host {
namespace {

using Clock = std::chrono::steady_clock;

// Longer stderr lines are cut into pieces of this size, each a line of its own.
constexpr std::size_t kLinePieceBytes = 4096;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("cannot create a pipe for the dispatch command");
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_errno("cannot set up a pipe for the dispatch command");
  }
}

// Our environment without the provider secrets; with `term` (held by the caller while the
// command starts), the leader's term, never one inherited from our own environment.
std::vector<char*> child_environment(std::string* term) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    if (variable.starts_with("TARNWICK_CREDENTIALS_")) continue;
    if (variable.starts_with("TARNWICK_LEADER_TERM=")) continue;
    env.push_back(*entry);
  }
  if (term) env.push_back(term->data());
  env.push_back(nullptr);
  return env;
}

// Blocks SIGPIPE on this thread for its lifetime, so that a write to a pipe whose reader has gone
// fails with EPIPE instead of ending the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_only_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Copies the command's standard error to ours, one prefixed line per write(2) so that lines from
// different threads never interleave.
class StderrRelay {
 public:
  explicit StderrRelay(std::string prefix) : prefix_(std::move(prefix)) {}

  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        flush_line();
      } else {
        append_escaped(c);
        if (line_.size() >= kLinePieceBytes) flush_line();
      }
    }
  }

  void finish() {
    if (!line_.empty()) flush_line();
  }

 private:
  void append_escaped(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\t' || (byte >= 0x20 && byte != 0x7f)) {
      line_ += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line_ += escaped;
    }
  }

  void flush_line() {
    // Our own stderr gone: nothing better to do with the line.
    (void)write_log_line(prefix_ + line_);
    line_.clear();
  }

  std::string prefix_;
  std::string line_;
};

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string signal_text(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Reads what the pipe has now; returns false at end of file.
bool drain(int fd, StderrRelay& relay) {
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      relay.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // any other error: treat as closed
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// The running command, known to `kill_running` from another thread until it is reaped; killed and
// reaped on every way out of `run`, so that no command outlives a failed dispatch.
class DispatchCommand::Running {
 public:
  Running(Shared& shared, pid_t pid) : shared_(shared), pid_(pid) {
    std::lock_guard lock(shared_.mutex);
    shared_.group = pid;
  }
  ~Running() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      reap();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // Waits for the command; returns its wait status, or -1 when it cannot be known.
  int reap() {
    {
      // Forgotten first: once reaped, its pid may be reused.
      std::lock_guard lock(shared_.mutex);
      shared_.group = 0;
    }
    reaped_ = true;
    return tarnwick_host::reap(pid_);
  }

 private:
  Shared& shared_;
  pid_t pid_;
  bool reaped_ = false;
};

bool DispatchCommand::kill_running() const noexcept {
  std::lock_guard lock(shared_->mutex);
  if (shared_->group <= 0) return false;
  ::kill(-shared_->group, SIGKILL);
  return true;
}

DispatchCommand::DispatchCommand(std::vector<std::string> argv, double timeout_seconds)
    : argv_(std::move(argv)),
      timeout_seconds_(timeout_seconds),
      shared_(std::make_shared<Shared>()) {
  if (argv_.empty()) throw std::invalid_argument("DispatchCommand: no command");
  const std::string& program = argv_.front();
  std::size_t slash = program.rfind('/');
  name_ = slash == std::string::npos ? program : program.substr(slash + 1);
}

void DispatchCommand::run(const std::string& input, const DispatchFence* fence) const {
  auto [stdin_read, stdin_write] = make_pipe();
  auto [stderr_read, stderr_write] = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_write.get(), STDERR_FILENO);

  // Own process group (a timeout kills the whole group); the signal mask and dispositions of a
  // fresh process, not those of the scheduler thread, which blocks the shutdown signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> args;
  for (const std::string& arg : argv_) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::string term_variable =
      fence ? "TARNWICK_LEADER_TERM=" + std::to_string(fence->term) : std::string();
  std::vector<char*> env = child_environment(fence ? &term_variable : nullptr);

  pid_t pid = -1;
  int spawn_error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    throw DispatchError("dispatch command \"" + name_ +
                        "\" could not be started: " + std::strerror(spawn_error));
  }
  Running running(*shared_, pid);
  stdin_read.reset();
  stderr_write.reset();
  // Declared after `running`, so that every way out releases the guard before the reap.
  std::optional<DispatchGuard> guard;
  if (fence && fence->lease) guard.emplace(pid, fence->lease);

  // A pidfd tells when the command itself has exited, even while something it started still
  // holds its stderr open.
  // (Called through syscall(2): glibc 2.36's <sys/pidfd.h> does not declare it for C++.)
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    int error = errno;
    throw std::system_error(error, std::generic_category(), "cannot watch the dispatch command");
  }
  set_nonblocking(stdin_write.get());
  set_nonblocking(stderr_read.get());

  StderrRelay relay("[dispatch:" + name_ + "] ");
  SigpipeBlocked no_sigpipe;
  std::optional<Clock::time_point> deadline;
  if (std::isfinite(timeout_seconds_)) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(timeout_seconds_));
  }
  std::size_t written = 0;
  if (input.empty()) stdin_write.reset();
  bool timed_out = false;
  bool lease_lapsed = false;

  while (true) {
    pollfd fds[3] = {{exited.get(), POLLIN, 0},
                     {stderr_read ? stderr_read.get() : -1, POLLIN, 0},
                     {stdin_write ? stdin_write.get() : -1, POLLOUT, 0}};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    if (fence && fence->lease) {
      // Woken at the lease's end; an extension meanwhile moves the next wake-up.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(fence->lease->deadline() - Clock::now());
      if (left.count() <= 0) {
        lease_lapsed = true;
        break;
      }
      int lease_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      wait_ms = wait_ms < 0 ? lease_ms : std::min(wait_ms, lease_ms);
    }
    int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot watch the dispatch command");
    }
    if (fds[1].revents != 0 && !drain(stderr_read.get(), relay)) stderr_read.reset();
    if (fds[2].revents != 0) {
      while (written < input.size()) {
        ssize_t n = ::write(stdin_write.get(), input.data() + written, input.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      // Done, or the command closed its input (EPIPE): its exit status decides the outcome.
      if (written == input.size() || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        stdin_write.reset();
      }
    }
    if (fds[0].revents != 0) break;
  }

  const std::string ended_with_leadership =
      "dispatch command \"" + name_ +
      "\" was ended: this instance's leadership was lost or could not be confirmed in time; it "
      "and its process group were killed";
  if (lease_lapsed) {
    running.kill_group();
    guard.reset();
    running.reap();
    if (stderr_read) drain(stderr_read.get(), relay);
    relay.finish();
    throw DispatchError(ended_with_leadership);
  }
  if (timed_out) {
    running.kill_group();
    guard.reset();
    running.reap();
    if (stderr_read) drain(stderr_read.get(), relay);
    relay.finish();
    throw DispatchError("dispatch command \"" + name_ + "\" did not finish within " +
                        seconds_text(timeout_seconds_) +
                        " s; it and its process group were killed");
  }

  guard.reset();
  int status = running.reap();
  // What it wrote before exiting; whatever it left running may keep the pipe open, so read only
  // what is there now.
  if (stderr_read) drain(stderr_read.get(), relay);
  relay.finish();
  if (status < 0) {
    throw DispatchError("dispatch command \"" + name_ + "\": its exit status is unknown");
  }
  if (WIFSIGNALED(status) && fence && fence->lease && !fence->lease->holds()) {
    throw DispatchError(ended_with_leadership);  // killed by the lock's loss or by the guard
  }
  if (WIFSIGNALED(status)) {
    throw DispatchError("dispatch command \"" + name_ + "\" was ended by " +
                        signal_text(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw DispatchError("dispatch command \"" + name_ + "\" exited with status " +
                        std::to_string(WEXITSTATUS(status)));
  }
}

}  // namespace tarnwick_host
