// StopEvent: a one-way, thread-safe flag that threads wait on with a time limit.
//
// The background loops pace themselves with it: each turn waits on the event for the loop's
// interval, and the turn's work follows only when the wait ran out. Whoever wants the loops to end
// sets the event once; every waiter wakes at once and every later wait returns at once.
//
//   tarnwick_platform::StopEvent stop;
//   // loop thread:
//   while (!stop.wait(interval_seconds)) {
//     do_one_turn();
//   }
//   // controlling thread, at shut-down:
//   stop.set();
//
// Thread-safety: every member may be called from any number of threads at the same time. `set()`
// happens-before every `wait()` or `is_set()` that observes the flag set, so whatever the setting
// thread wrote before `set()` is visible to a waiter that returns true.
//
// Pitfalls:
// - The event is never cleared. An object that must run again after a stop needs a new event.
// - A wait measures its limit on the steady clock: moving the wall clock neither cuts a wait short
//   nor stretches it. A wait may last a little longer than its limit (scheduling), never shorter.
// - A limit of zero or less does not wait at all; it only reports the current state. That is how
//   an interval of zero makes a loop run its turns back to back.
// - NaN is refused with std::invalid_argument rather than guessed at, so a bad interval fails the
//   wait (and with it the loop) loudly instead of spinning or hanging.
// - The event is neither copyable nor movable: waiters hold a reference to it. Share it through a
//   std::shared_ptr when its owner may go away before the waiters do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarnwick_platform {

class StopEvent {
 public:
  // Creates an unset event. Throws only what std::mutex/std::condition_variable construction may.
  StopEvent();

  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Sets the flag and wakes every thread blocked in `wait`. Idempotent: a second call changes
  // nothing. Runs on the calling thread; touches only this event. Throws std::system_error only if
  // the mutex cannot be locked, which a correct program never sees.
  void set();

  // True once `set()` has been called. Never blocks, never throws.
  bool is_set() const noexcept;

  // Waits until the event is set or `seconds` have passed on the steady clock, whichever comes
  // first. Returns true when the event is set (already at the call, or during the wait, which then
  // ends at once), false when the limit passed with the event unset.
  //  - seconds <= 0 (also -inf): does not block; returns is_set().
  //  - +inf, or a limit so large that the steady clock cannot represent its deadline: waits until
  //    the event is set, however long that takes, and then returns true.
  //  - NaN: throws std::invalid_argument saying that the limit is NaN.
  // Blocks the calling thread only; touches only this event.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Written only under `mutex_` (so that no waiter can miss the wake-up); read without it by
  // `is_set`.
  std::atomic<bool> set_{false};
};

}  // namespace tarnwick_platform
