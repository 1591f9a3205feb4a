/*
 * Sends the service's state changes to systemd through sd_notify and runs an optional watchdog
 * thread. That thread alternates between asking a callback whether the service is alive and
 * sleeping on a condition variable, which shutdown wakes through a shared flag.
 */
#include "serve/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tarnwick_host {
namespace {

// A newline would otherwise begin a new assignment in the newline-separated sd_notify message.
std::string one_line(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

SystemdNotifier::~SystemdNotifier() { end_watchdog(); }

void SystemdNotifier::ready(const std::string& status) {
  (void)sd_notify(0, ("READY=1\nSTATUS=" + one_line(status)).c_str());
}

void SystemdNotifier::reloading() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                       static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  (void)sd_notify(
      0, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\nSTATUS=reloading the settings")
             .c_str());
}

void SystemdNotifier::start_watchdog(std::function<bool()> alive) {
  std::uint64_t interval_usec = 0;
  if (sd_watchdog_enabled(0, &interval_usec) <= 0 || interval_usec == 0) return;
  // Half the interval leaves room for a late ping: 30,000,000 µs gives one every 15 s.
  auto period = std::chrono::microseconds(interval_usec / 2);
  pinger_ = std::thread([this, period, alive = std::move(alive)] {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      // A false answer only skips this ping; the next round asks again. The mutex is held during
      // the call, so end_watchdog waits for it to return.
      if (alive()) (void)sd_notify(0, "WATCHDOG=1");
      wake_.wait_for(lock, period, [this] { return ending_; });
    }
  });
}

void SystemdNotifier::stopping(const std::string& status) {
  end_watchdog();
  (void)sd_notify(0, ("STOPPING=1\nSTATUS=" + one_line(status)).c_str());
}

void SystemdNotifier::end_watchdog() {
  {
    // Set under the mutex so that the wake-up cannot fall between the pinger's check of the flag
    // and its sleep.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (pinger_.joinable()) pinger_.join();
}

}  // namespace tarnwick_host
