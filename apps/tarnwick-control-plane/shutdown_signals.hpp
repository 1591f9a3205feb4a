// The signals of `run`, taken by one thread of their own from the program's first instruction on,
// never inside a signal handler.
//
// - SIGINT and SIGTERM ask the program to stop. During start-up, while the inputs are still being
//   read and nothing runs yet, one ends the process at once with the usual lines and status 0.
//   Once running, the first is handed to the controlling thread, which stops the loops; a second
//   one ends the process at once with status 128 + the signal number, once the hook given to
//   before_exit_at_once (what the program must not leave behind, such as a dispatch command's
//   processes) has run.
// - SIGHUP asks for a reload, as daemons take it: it is handed to the controlling thread, which
//   re-reads the settings. Hang-ups that come before it has taken the last one count once; one
//   that comes during start-up is kept for when the program runs; one during the stop is ignored.
// - SIGPIPE is ignored, so that a write to a closed pipe fails with EPIPE and is reported like
//   any other failed write instead of killing the process silently.
//
//   tarnwick_host::watch_shutdown_signals();   // first, before any other thread exists
//   ... read the inputs, build the loops ...
//   tarnwick_host::begin_running();            // from here a signal no longer exits at once
//   loops.start();
//   int signal;
//   while ((signal = tarnwick_host::wait_for_signal()) == SIGHUP) reload();
//   loops.stop({.timeout = 5.0});
//
// The three signals are blocked in the calling thread before the watching thread is created, so
// every thread created later inherits the blocked mask and the kernel keeps them for the watcher.
//
// Thread-safety: call these from the controlling thread, `watch_shutdown_signals` once. The
// watching thread is detached and its state is never destroyed, so it may outlive `main`.
#pragma once

namespace tarnwick_host {

// Ignores SIGPIPE, blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the watching
// thread (named "signals"). Throws std::system_error when the mask, the disposition or the thread
// cannot be set up.
void watch_shutdown_signals();

// Ends start-up: a signal from now on is kept for wait_for_shutdown_signal instead of ending the
// process. Call before the first loop thread starts.
void begin_running();

// Runs `hook` on the watching thread when a second signal is about to end the process, before
// it ends. The hook must not wait for the other threads: they go on running meanwhile. Call
// before begin_running; a later call replaces the hook.
void before_exit_at_once(void (*hook)());

// Blocks until a stop signal was taken (or one already was) and returns its number, or until a
// reload was asked for since the last call and returns SIGHUP; a stop signal comes first.
int wait_for_signal();

// "SIGINT", "SIGTERM", "SIGHUP", or "a signal" for any other.
const char* signal_name(int signal);

}  // namespace tarnwick_host
