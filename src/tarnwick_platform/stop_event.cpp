#include "tarnwick_platform/stop_event.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace tarnwick_platform {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline `seconds` from `now`, or nothing when the clock cannot hold it (the wait is then
// unlimited). `seconds` is positive and not NaN here.
std::optional<Clock::time_point> deadline_after(double seconds, Clock::time_point now) {
  // Converting a double that does not fit the clock's integer ticks is undefined behaviour, so
  // compare in seconds first. The margin of one second covers the rounding of the double near the
  // clock's limit (there one unit in the last place is about a microsecond).
  const double headroom_seconds =
      std::chrono::duration<double>(Clock::time_point::max() - now).count();
  if (!(seconds < headroom_seconds - 1.0)) {
    return std::nullopt;
  }
  // Round up, so that a wait never ends before its limit.
  return now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

StopEvent::StopEvent() = default;

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool StopEvent::is_set() const noexcept { return set_.load(std::memory_order_acquire); }

bool StopEvent::wait(double seconds) const {
  if (std::isnan(seconds)) {
    throw std::invalid_argument(
        "StopEvent::wait: the time limit is NaN; give a number of seconds (<= 0 does not wait, "
        "+inf waits until the event is set)");
  }
  if (seconds <= 0.0) {
    return is_set();
  }
  const auto deadline = deadline_after(seconds, Clock::now());
  const auto flag_set = [this] { return set_.load(std::memory_order_acquire); };
  std::unique_lock lock(mutex_);
  if (!deadline) {
    changed_.wait(lock, flag_set);
    return true;
  }
  // libstdc++ waits on CLOCK_MONOTONIC here (pthread_cond_clockwait), so wall-clock changes do
  // not move the deadline.
  return changed_.wait_until(lock, *deadline, flag_set);
}

}  // namespace tarnwick_platform
