// The settings `run` works by, which a reload (SIGHUP) replaces while the loops run: the control
// plane's configuration and the description of what the sync loop does.
//
//   auto in_force = std::make_shared<CurrentSettings>(RunSettings{config, "sync every 2 s"});
//   std::shared_ptr<const RunSettings> now = in_force->get();   // one consistent copy
//   in_force->replace(RunSettings{new_config, new_description});
//
// A reader keeps the copy it got for as long as it needs it (a whole scheduling pass, one wait),
// so a replacement takes effect at the reader's next `get`: for the loops, at their next wait.
//
// Thread-safety: every member may be called from any thread at any time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

struct RunSettings {
  tarnwick_platform::control_plane::ControlPlaneConfig config;
  std::string sync_description;  // "sync every 2 s (providers with credentials: demo)"; no secret
};

class CurrentSettings {
 public:
  explicit CurrentSettings(RunSettings initial)
      : current_(std::make_shared<const RunSettings>(std::move(initial))) {}

  // The settings in force now; never null. Throws nothing.
  std::shared_ptr<const RunSettings> get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // Puts `next` in force for every later `get`. Throws std::bad_alloc, leaving the old in force.
  void replace(RunSettings next) {
    auto replacement = std::make_shared<const RunSettings>(std::move(next));
    std::lock_guard lock(mutex_);
    current_.swap(replacement);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const RunSettings> current_;
};

}  // namespace tarnwick_host
