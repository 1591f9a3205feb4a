#include "shutdown_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "inputs/log_line.hpp"
#include "tarnwick_platform/detail/no_destructor.hpp"

namespace tarnwick_host {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

struct Watch {
  std::mutex mutex;
  std::condition_variable taken;
  bool running = false;
  int first_signal = 0;
  bool reload_asked = false;
  void (*exit_hook)() = nullptr;
};

// Never destroyed: the detached watcher may still use it while static destructors run.
Watch& watch() {
  static tarnwick_platform::detail::NoDestructor<Watch> state;
  return *state;
}

// write(2) rather than stdio: another thread may hold the stream's lock when the process ends.
void write_line(const std::string& text) {
  (void)write_log_line("tarnwick-control-plane: " + text);  // stderr gone: no one left to tell
}

void watch_forever() {
  Watch& state = watch();
  const sigset_t set = stop_set();
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    std::unique_lock lock(state.mutex);
    if (signal == SIGHUP) {
      if (state.first_signal != 0) {
        write_line("SIGHUP received while stopping: no reload");
      } else {
        state.reload_asked = true;
        state.taken.notify_all();
      }
      continue;
    }
    if (!state.running) {
      // Nothing runs yet and nothing was written to standard output: ending here leaves nothing
      // half-done, and waiting for a large input to finish reading would only delay the stop.
      write_line(std::string(signal_name(signal)) +
                 " received during start-up, stopping before anything started");
      write_line("stopped");
      ::_exit(0);
    }
    if (state.first_signal == 0) {
      state.first_signal = signal;
      state.taken.notify_all();
      continue;
    }
    write_line(std::string(signal_name(signal)) + " received again, exiting at once");
    if (state.exit_hook != nullptr) state.exit_hook();
    ::_exit(128 + signal);
  }
}

}  // namespace

void watch_shutdown_signals() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    throw std::system_error(errno, std::generic_category(), "cannot ignore SIGPIPE");
  }
  sigset_t set = stop_set();
  if (int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "cannot block SIGINT, SIGTERM and SIGHUP");
  }
  watch();  // created before the thread that uses it
  std::thread watcher(watch_forever);
  ::pthread_setname_np(watcher.native_handle(), "signals");
  watcher.detach();
}

void begin_running() {
  Watch& state = watch();
  std::lock_guard lock(state.mutex);
  state.running = true;
}

void before_exit_at_once(void (*hook)()) {
  Watch& state = watch();
  std::lock_guard lock(state.mutex);
  state.exit_hook = hook;
}

int wait_for_signal() {
  Watch& state = watch();
  std::unique_lock lock(state.mutex);
  state.taken.wait(lock, [&] { return state.first_signal != 0 || state.reload_asked; });
  if (state.first_signal != 0) return state.first_signal;
  state.reload_asked = false;
  return SIGHUP;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace tarnwick_host
