// Telling systemd how `run` stands, for a unit with Type=notify (packaging/systemd/): READY=1
// once the fleet is loaded and the loops run, RELOADING=1 then READY=1 again around a reload
// (SIGHUP), STOPPING=1 at shut-down, and WATCHDOG=1 pings while the service is alive as
// /healthz means it (service_health.hpp: both loop threads run and neither loop is stuck past its
// bound), so that WatchdogSec= restarts a service whose loop has ended or hangs.
//
//   tarnwick_host::SystemdNotifier notifier;          // does nothing outside systemd
//   notifier.ready("32 nodes, tests every 5 s");
//   notifier.start_watchdog([&] { return liveness(state.loops(), threads, bounds, now()).ok; });
//   ...
//   notifier.stopping();                               // also ends the watchdog pings
//
// Outside systemd (no NOTIFY_SOCKET) every call does nothing. The watchdog pings at half the
// interval systemd asks for (WATCHDOG_USEC), from a thread of its own; without a watchdog in the
// unit no thread is started. sd_notify(3) failures are ignored: the service runs on, and
// systemd's own time limits report a silent service.
//
// Thread-safety: call from the controlling thread. The ping thread calls `alive` on its own
// thread; it must not throw.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick_host {

class SystemdNotifier {
 public:
  SystemdNotifier() = default;
  ~SystemdNotifier();  // ends the ping thread
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  // READY=1 with STATUS=`status` (one line; control characters are replaced by spaces).
  void ready(const std::string& status);
  // RELOADING=1 (with the monotonic time systemd asks for), for a reload that ends with ready().
  void reloading();
  // Starts the pings when the unit has a watchdog; each ping first asks `alive`.
  void start_watchdog(std::function<bool()> alive);
  // STOPPING=1 with a status line; the pings end.
  void stopping(const std::string& status);

 private:
  void end_watchdog();

  std::thread pinger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
};

}  // namespace tarnwick_host
