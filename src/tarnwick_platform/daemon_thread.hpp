// DaemonThread: a named, detached thread whose end can be awaited with a time limit.
//
// The background loops each run on one. The handle is created with a name and a body, started
// once, and later joined with a limit: a join that runs out leaves the thread running, and
// destroying the handle never waits for the thread either.
//
//   auto body = [loops] { loops->sync_loop(); };  // `loops`: a std::shared_ptr
//   tarnwick_platform::DaemonThread sync("cp-sync", body, {.daemon = true});
//   sync.start();            // the body now runs on a thread the OS calls "cp-sync"
//   ...
//   stop_event.set();        // ask the body to end (the body's own business)
//   if (!sync.join(5.0)) {
//     // still busy after five seconds; it goes on and ends on its own
//   }
//
// What "daemon" means here: every DaemonThread is detached, so the process's exit never waits for
// any of them, whatever the `daemon` option says. The option is recorded and reported by `daemon()`
// so that a host that has the notion (the Python binding shows it as `Thread.daemon`) can show it;
// it changes nothing in how the thread runs. A thread still running when the process exits is ended
// by the OS wherever it is, possibly while static destructors run: anything process-wide that a
// body touches must outlive them (detail/no_destructor.hpp keeps such state alive to the end).
//
// Thread-safety: `start`, `join`, `is_alive`, `name` and `daemon` may be called from any thread,
// also at the same time; a concurrent second `start` loses with std::logic_error. Destroying or
// moving the handle must not race with other calls on the same handle (as for any object).
//
// The body runs on the new thread. Whatever escapes it ends that thread alone:
// - a std::exception: one line "[thread <name>] ended by an uncaught exception: <what()>" goes
//   to standard error, and the thread ends;
// - any other thrown value: one line "[thread <name>] ended by a thrown value that is not a
//   std::exception" is written, and the thread ends;
// - abi::__forced_unwind (pthread_exit, cancellation) is let through, as the C++ runtime requires;
//   the thread ends as pthread_exit asked.
// Line breaks in the name or the message are written as \n and \r, so the report stays one line.
// The process and every other thread go on. In every case `join` reports the end.
//
// Pitfalls:
// - The body owns what it captures; it is destroyed on the new thread when the body ends, before
//   `join` reports the end. Capture shared ownership (std::shared_ptr) of anything the body uses,
//   never a reference to an object that the host may destroy while the thread runs: a join that
//   ran out does not stop the thread.
// - The thread keeps its own share of the handle's state, so destroying the handle (or the object
//   that owns it) while the thread runs is safe. The state lets go of the body as the thread takes
//   it, so a body holding a share of the object that owns this handle makes no lasting cycle.
// - Linux keeps 15 bytes of a thread's name; a longer name is cut there (at a UTF-8 character
//   boundary) for the OS, while `name()` and the error line keep the whole name.
// - Nothing can stop a body from outside. Give the body a way to be told (a StopEvent).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick_platform {

// Names the calling thread in the operating system (pthread_setname_np), as `start` names a
// DaemonThread's thread: cut to the 15 bytes Linux keeps, at a UTF-8 character boundary. The name
// is informative only, so a refusal is ignored. Never throws, allocates nothing; any thread.
void name_this_thread_in_os(std::string_view name) noexcept;

// How a DaemonThread is described to its host, named at the call:
// `DaemonThread("cp-sync", body, {.daemon = true})`.
struct DaemonThreadOptions {
  // Recorded and reported by `daemon()` only (see the head of this file); it changes nothing in
  // how the thread runs.
  bool daemon = true;
};

class DaemonThread {
 public:
  // Records the name, the body and the options. Starts nothing and calls nothing. An empty body is
  // allowed: the thread then ends at once.
  DaemonThread(std::string name, std::function<void()> body, DaemonThreadOptions options = {});

  // Movable, so that handles can live in containers; a moved-from handle reports that it was never
  // started and refuses `start` with std::logic_error.
  DaemonThread(DaemonThread&&) noexcept;
  DaemonThread& operator=(DaemonThread&&) noexcept;
  DaemonThread(const DaemonThread&) = delete;
  DaemonThread& operator=(const DaemonThread&) = delete;

  // Never joins and never blocks: a running thread goes on, holding its own share of the state.
  ~DaemonThread();

  // Starts the body on a new detached thread and returns without waiting for it to begin. On the
  // new thread the OS name is set first (pthread_setname_np; a failure there is ignored, as the
  // name is only informative), then the body runs.
  // Throws std::logic_error when the thread was started before (or the handle was moved from), and
  // std::system_error when the OS refuses to create a thread; after the latter nothing runs and
  // `start` may be tried again.
  void start();

  // Waits until the body has ended or `seconds` have passed on the steady clock. Returns true when
  // the body has ended (at once if it already had), false when the limit passed first or the
  // thread was never started (then at once, whatever the limit).
  //  - seconds <= 0: does not wait; reports whether the body has ended.
  //  - +inf, or a limit too large for the steady clock: waits without limit.
  //  - NaN: throws std::invalid_argument naming the thread.
  // Blocks the calling thread only. Unlike std::thread::join, it does not release the thread: a
  // detached thread frees its own resources when it ends.
  bool join(double seconds);

  // True when the thread was started and its body has not yet ended. Never blocks, never throws.
  bool is_alive() const noexcept;

  // The name as given, not truncated.
  const std::string& name() const noexcept;

  // The `daemon` option as given (see the head of this file for what it means).
  bool daemon() const noexcept;

 private:
  struct State;

  std::string name_;
  bool daemon_;
  std::shared_ptr<State> state_;  // shared with the running thread
};

}  // namespace tarnwick_platform
