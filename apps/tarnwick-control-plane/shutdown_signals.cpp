#include "shutdown_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

namespace tarnwick_host {
namespace {

sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_shutdown_signals() {
  sigset_t set = shutdown_set();
  if (int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot block SIGINT and SIGTERM");
  }
}

int wait_for_shutdown_signal() {
  sigset_t set = shutdown_set();
  int signal = 0;
  if (int error = ::sigwait(&set, &signal); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot wait for SIGINT or SIGTERM");
  }
  return signal;
}

void exit_on_next_shutdown_signal() {
  std::thread([] {
    int signal = 0;
    sigset_t set = shutdown_set();
    if (::sigwait(&set, &signal) != 0) return;
    std::string line = std::string("tarnwick-control-plane: ") + signal_name(signal) +
                       " received again, exiting at once\n";
    // write(2) rather than stdio: another thread may hold the stream's lock.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(128 + signal);
  }).detach();
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

}  // namespace tarnwick_host
