/*
 * Keeps a leader's deadline as one atomic count of nanoseconds in an anonymous shared mapping, so
 * a process forked after create() sees the stores made here without any message or lock.
 */
#include "dispatch/dispatch_fence.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace tarnwick_host {

std::shared_ptr<Lease> Lease::create() {
  void* page = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    throw std::system_error(errno, std::generic_category(), "cannot map the leader's lease");
  }
  static_assert(std::atomic<std::int64_t>::is_always_lock_free,
                "a lease shared with another process must be lock-free");
  // Starts at 0, which deadline() turns into the clock's epoch, so holds() is false until the
  // first extend_to().
  return std::shared_ptr<Lease>(new Lease(new (page) std::atomic<std::int64_t>(0)));
}

// Unmaps this process's view alone; a forked process keeps its own mapping of the page.
Lease::~Lease() { ::munmap(word_, sizeof(std::atomic<std::int64_t>)); }

void Lease::extend_to(Clock::time_point until) noexcept {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
  word_->store(nanoseconds.count(), std::memory_order_release);
}

void Lease::lapse() noexcept { word_->store(0, std::memory_order_release); }

Lease::Clock::time_point Lease::deadline() const noexcept {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(word_->load(std::memory_order_acquire))));
}

}  // namespace tarnwick_host
