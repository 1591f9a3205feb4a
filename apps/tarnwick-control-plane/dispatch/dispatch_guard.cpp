#include "dispatch/dispatch_guard.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick_host {
namespace {

std::int64_t monotonic_nanoseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The forked guard. Raw system calls only: the other threads of the process it was forked from
// may have held any lock of the C library or of a sanitizer at the fork.
[[noreturn]] void guard(int socket, pid_t group, const std::atomic<std::int64_t>& lease) {
  // Nothing of the instance stays open here: a database session kept by the guard would keep the
  // server from seeing this instance die.
  if (socket > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(socket - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(socket + 1), ~0u, 0u);
  while (true) {
    std::int64_t left = lease.load(std::memory_order_acquire) - monotonic_nanoseconds();
    if (left <= 0) break;  // the instance has not confirmed its leadership in time
    timespec wait{static_cast<time_t>(left / 1'000'000'000),
                  static_cast<long>(left % 1'000'000'000)};
    pollfd watched{socket, POLLIN, 0};
    long ready = ::syscall(SYS_ppoll, &watched, 1, &wait, nullptr, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline passed: look at the lease again
    char byte = 0;
    long got = ::syscall(SYS_read, socket, &byte, 1);
    if (got == 1) ::syscall(SYS_exit_group, 0);  // released: the command is done
    if (got < 0 && errno == EINTR) continue;
    break;  // end of file: the instance is gone
  }
  ::syscall(SYS_kill, -group, SIGKILL);
  ::syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

}  // namespace

DispatchGuard::DispatchGuard(pid_t group, std::shared_ptr<const Lease> lease)
    : lease_(std::move(lease)) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot guard the dispatch command");
  }
  pid_t pid = ::fork();
  if (pid == 0) guard(ends[1], group, lease_->word());
  int error = errno;
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    throw std::system_error(error, std::generic_category(), "cannot guard the dispatch command");
  }
  guard_ = pid;
  socket_ = ends[0];
}

void DispatchGuard::release() noexcept {
  if (guard_ < 0) return;
  char done = 'd';
  while (::send(socket_, &done, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(socket_);
  int status = 0;
  while (::waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
  }
  guard_ = -1;
  socket_ = -1;
}

}  // namespace tarnwick_host
