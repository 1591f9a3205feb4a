// SIGINT and SIGTERM as the host program's shut-down request, handled without a signal handler.
//
// The signals are blocked in the controlling thread before the first loop thread starts, so that
// every thread inherits the blocked mask and the kernel keeps them pending for `sigwait`; nothing
// ever runs inside a signal handler. Then:
//
//   tarnwick_host::block_shutdown_signals();      // before any thread is created
//   loops.start();
//   int signal = tarnwick_host::wait_for_shutdown_signal();   // blocks the controlling thread
//   tarnwick_host::exit_on_next_shutdown_signal();            // a second signal ends at once
//   loops.stop({.timeout = 5.0});
//
// Thread-safety: call these from the controlling thread. `exit_on_next_shutdown_signal` starts
// one detached thread that only waits for the signal and then calls _exit.
#pragma once

namespace tarnwick_host {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread created after it).
// Throws std::system_error when the mask cannot be changed.
void block_shutdown_signals();

// Waits until SIGINT or SIGTERM is pending and takes it; returns the signal number. The signals
// must be blocked (block_shutdown_signals). Throws std::system_error when sigwait fails.
int wait_for_shutdown_signal();

// Starts a thread that waits for the next SIGINT or SIGTERM, writes one line to standard error
// and ends the process at once with status 128 + the signal number, without stopping anything or
// running any destructor. Throws std::system_error when the thread cannot be created.
void exit_on_next_shutdown_signal();

// "SIGINT", "SIGTERM", or "a signal" for any other.
const char* signal_name(int signal);

}  // namespace tarnwick_host
