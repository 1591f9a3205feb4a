/*
 * Turns a stop request from one thread into a readable eventfd, a flag and a reason for the
 * dispatching thread, with one mutex ordering each stop against a Scope's start and end.
 */
#include "dispatch/dispatch_abort.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarnwick_host {

DispatchAbort::DispatchAbort() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make an eventfd");
  }
}

DispatchAbort::~DispatchAbort() { ::close(event_fd_); }

bool DispatchAbort::stop(const std::string& reason) noexcept {
  std::lock_guard lock(mutex_);
  if (!under_way_) return false;
  // A repeated stop still returns true, but the first reason stands.
  if (!stopped_) {
    stopped_ = true;
    try {
      reason_ = reason;
    } catch (...) {
      reason_.clear();  // out of memory: the stop matters more than its words
    }
    std::uint64_t one = 1;
    (void)::write(event_fd_, &one, sizeof one);  // cannot overflow: one write per dispatch
  }
  return true;
}

DispatchAbort::Scope::Scope(DispatchAbort& abort) : abort_(abort) {
  std::lock_guard lock(abort_.mutex_);
  std::uint64_t count;
  // Drains the count an earlier stop left, which would wake this dispatch's poll at once;
  // non-blocking, so the read of a zero counter fails and ends the loop.
  while (::read(abort_.event_fd_, &count, sizeof count) > 0) {
  }
  abort_.under_way_ = true;
  abort_.stopped_ = false;
  abort_.reason_.clear();
}

DispatchAbort::Scope::~Scope() {
  std::lock_guard lock(abort_.mutex_);
  abort_.under_way_ = false;
}

bool DispatchAbort::Scope::stopped() const {
  std::lock_guard lock(abort_.mutex_);
  return abort_.stopped_;
}

std::string DispatchAbort::Scope::reason() const {
  std::lock_guard lock(abort_.mutex_);
  // Empty if stop was given no words or could not copy them.
  return abort_.reason_.empty() ? "stopped from outside" : abort_.reason_;
}

}  // namespace tarnwick_host
