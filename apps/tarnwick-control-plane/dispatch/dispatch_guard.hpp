// A process of its own that ends a dispatch command when this process no longer can: the
// command's process group is killed (SIGKILL) when the lease (dispatch_fence.hpp) lapses without
// being extended, which is what a paused or hung instance looks like, or at once when this
// process dies (its end of a socket pair closes).
//
//   Running command = spawn(...);                    // its own process group
//   tarnwick_host::DispatchGuard guard(command.pid(), fence.lease);
//   ... wait for the command ...
//   guard.release();                                 // before the command is reaped
//
// A dispatch command runs in a process group of its own, so a signal that pauses or kills this
// process leaves the command running; while the instance cannot act, its lease runs out and the
// guard acts for it, so that no test run outlives the leadership it was started under.
//
// The guard is forked without exec: it calls only async-signal-safe system calls and closes every
// descriptor but its socket first, so it holds no database session or
// listening socket of this process. It keeps the forking thread's signal mask, so the shutdown
// signals (blocked on the loop threads) leave it alone; it ends with its socket.
//
// Thread-safety: one guard per command; construct, release and destroy on one thread.
#pragma once

#include <sys/types.h>

#include <memory>

#include "dispatch/dispatch_fence.hpp"

namespace tarnwick_host {

class DispatchGuard {
 public:
  // Starts guarding process group `group` under `lease`. Throws std::system_error when the socket
  // or the process cannot be made (the caller then kills the command itself).
  DispatchGuard(pid_t group, std::shared_ptr<const Lease> lease);
  ~DispatchGuard() { release(); }
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;

  // Tells the guard to leave the group alone and reaps it. Call it before the command is reaped,
  // so that the guard can never signal a process group whose id has been reused. Idempotent.
  void release() noexcept;

 private:
  std::shared_ptr<const Lease> lease_;  // kept mapped while the guard reads it
  pid_t guard_ = -1;
  int socket_ = -1;  // our end; the guard reads end of file when we go
};

}  // namespace tarnwick_host
