#include "dispatch/dispatch_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "dispatch/child_processes.hpp"
#include "dispatch/dispatch_guard.hpp"
#include "dispatch/stderr_relay.hpp"
#include "inputs/input_error.hpp"

extern char** environ;

namespace tarnwick_host {
namespace {

using Clock = std::chrono::steady_clock;

// What one turn of the wait reads from the command's stderr before it looks at the clock again.
constexpr std::size_t kReadBytes = 64 * 1024;
// What is read of the stderr pipe once everything the command started is dead: what is left in it.
constexpr std::size_t kMostLeftoverBytes = 1024 * 1024;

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

// Variables the command must not see: secrets, those that tell a process what systemd handed to
// this one (a command that read NOTIFY_SOCKET or LISTEN_FDS would speak for the program), and a
// leader's term inherited from our own environment (the command gets this instance's own).
bool kept_from_command(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view prefix : {"TARNWICK_CREDENTIALS_", "WATCHDOG_", "LISTEN_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : {"TARNWICK_DISPATCH_URL", "PGPASSWORD", "PGPASSFILE",
                                 "NOTIFY_SOCKET", "TARNWICK_LEADER_TERM"}) {
    if (name == exact) return true;
  }
  return false;
}

// With `term` (held by the caller while the command starts), the leader's term, never one
// inherited from our own environment.
std::vector<char*> child_environment(std::string* term) {
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (kept_from_command(*entry)) continue;
    env.push_back(*entry);
  }
  if (term) env.push_back(term->data());
  env.push_back(nullptr);
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The checks posix_spawnp makes when it starts the program, made once at start instead.
void check_program(const std::string& program) {
  auto refuse = [&](const std::string& why) {
    return InputError("--dispatch-command " + program + ": " + why);
  };
  if (program.empty()) throw refuse("the program's name is empty");
  if (program.find('/') != std::string::npos) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0) {
      throw refuse(std::string("cannot be run: ") + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) throw refuse("is not a file");
    if (::access(program.c_str(), X_OK) != 0) throw refuse("is not executable");
    return;
  }
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";  // execvp's default
  while (true) {
    std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    // An empty entry is the current directory, as execvp takes it.
    std::string candidate =
        (directory.empty() ? std::string(".") : std::string(directory)) + "/" + program;
    if (is_executable_file(candidate)) return;
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  throw refuse("no executable file of that name on PATH");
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

std::string signal_text(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

enum class Read { kSome, kNothingNow, kEnd };

// One read of at most `limit` bytes, relayed.
Read read_once(int fd, StderrRelay& relay, std::size_t limit) {
  std::array<char, kReadBytes> buffer;
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), std::min(limit, buffer.size()));
    if (got > 0) {
      relay.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      return Read::kSome;
    }
    if (got == 0) return Read::kEnd;
    if (errno == EINTR) continue;
    // Any other error: treat as closed.
    return errno == EAGAIN || errno == EWOULDBLOCK ? Read::kNothingNow : Read::kEnd;
  }
}

// The running command: on every way out of `run`, its process group is killed while its own
// zombie still holds the group's id (so the id cannot have gone to another group), its guard is
// released (before the reap, for the same reason), then it is reaped, then whatever it left that
// the program adopted.
class Running {
 public:
  explicit Running(pid_t pid) : pid_(pid) {}
  ~Running() {
    if (!reaped_) finish();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Has a guard process kill the group when `lease` lapses while this process cannot.
  void guard_under(std::shared_ptr<const Lease> lease) { guard_.emplace(pid_, std::move(lease)); }

  // Kills what is left and returns the command's wait status, or -1 when it cannot be known.
  int finish() {
    ::kill(-pid_, SIGKILL);
    guard_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
    reaped_ = true;
    kill_all_children();
    return status;
  }

 private:
  pid_t pid_;
  std::optional<DispatchGuard> guard_;
  bool reaped_ = false;
};

enum class Ending { kExited, kTimedOut, kStopped, kLeaseLapsed };

}  // namespace

std::string dispatch_seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

DispatchCommand::DispatchCommand(std::vector<std::string> argv, double timeout_seconds)
    : argv_(std::move(argv)),
      timeout_seconds_(timeout_seconds),
      abort_(std::make_shared<DispatchAbort>()) {
  if (argv_.empty()) throw std::invalid_argument("DispatchCommand: no command");
  const std::string& program = argv_.front();
  check_program(program);
  std::size_t slash = program.rfind('/');
  name_ = slash == std::string::npos ? program : program.substr(slash + 1);
}

void DispatchCommand::run(const std::string& input, const DispatchFence* fence) const {
  DispatchAbort::Scope under_way(*abort_);
  std::optional<Clock::time_point> deadline;
  if (std::isfinite(timeout_seconds_)) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(timeout_seconds_));
  }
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
  const std::shared_ptr<const Lease> lease = fence ? fence->lease : nullptr;

  pid_t pid = -1;
  int spawn_error = 0;
  std::optional<Running> running;
  {
    auto spawning = hold_spawning();
    spawn_error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error == 0) {
      running.emplace(pid);
      if (lease) running->guard_under(lease);  // when this throws, `running` kills the command
    }
  }
  if (spawn_error != 0) {
    throw DispatchError("dispatch command \"" + name_ +
                        "\" could not be started: " + std::strerror(spawn_error));
  }
  stdin_read.reset();
  stderr_write.reset();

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
  std::size_t written = 0;
  if (input.empty()) stdin_write.reset();
  Ending ending = Ending::kExited;

  // Each turn handles at most one read's worth of stderr, then looks at the clock: a command that
  // writes without end is still stopped at its deadline.
  while (true) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ending = Ending::kTimedOut;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    if (lease) {
      // Woken at the lease's end; an extension meanwhile moves the next wake-up.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(lease->deadline() - Clock::now());
      if (left.count() <= 0) {
        ending = Ending::kLeaseLapsed;
        break;
      }
      int lease_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
      wait_ms = wait_ms < 0 ? lease_ms : std::min(wait_ms, lease_ms);
    }
    pollfd fds[4] = {{exited.get(), POLLIN, 0},
                     {under_way.fd(), POLLIN, 0},
                     {stderr_read ? stderr_read.get() : -1, POLLIN, 0},
                     {stdin_write ? stdin_write.get() : -1, POLLOUT, 0}};
    int ready = ::poll(fds, 4, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot watch the dispatch command");
    }
    if (fds[1].revents != 0) {
      ending = Ending::kStopped;
      break;
    }
    if (fds[2].revents != 0 && read_once(stderr_read.get(), relay, kReadBytes) == Read::kEnd) {
      stderr_read.reset();
    }
    if (fds[3].revents != 0) {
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

  int status = running->finish();
  // Everything the command started is dead now: the pipe holds the last of what they wrote.
  // Bounded all the same, as a process outside our reach may have been handed the pipe.
  for (std::size_t taken = 0; stderr_read && taken < kMostLeftoverBytes; taken += kReadBytes) {
    if (read_once(stderr_read.get(), relay, kReadBytes) != Read::kSome) break;
  }
  relay.finish();

  const std::string command = "dispatch command \"" + name_ + "\"";
  if (ending == Ending::kTimedOut) {
    throw DispatchError(command + " did not finish within " +
                        dispatch_seconds_text(timeout_seconds_) +
                        " s; it and its process group were killed");
  }
  const std::string leadership_lost =
      "this instance's leadership was lost or could not be confirmed in time";
  if (ending == Ending::kStopped) {
    throw DispatchError(command + " was ended: " + under_way.reason() +
                        "; it and its process group were killed");
  }
  if (ending == Ending::kLeaseLapsed ||
      (status >= 0 && WIFSIGNALED(status) && lease && !lease->holds())) {
    // Killed at the lease's end here, or by the lock's loss or the guard meanwhile.
    throw DispatchError(command + " was ended: " + leadership_lost +
                        "; it and its process group were killed");
  }
  if (status < 0) throw DispatchError(command + ": its exit status is unknown");
  if (WIFSIGNALED(status)) {
    throw DispatchError(command + " was ended by " + signal_text(WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw DispatchError(command + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
}

}  // namespace tarnwick_host
