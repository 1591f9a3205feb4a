#include "tarnwick_platform/control_plane.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/core/config_resolution.hpp"
#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/detail/stderr_line.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/internal/loop_host.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/json_selection/registry_selection.hpp"
#include "tarnwick_platform/one_line.hpp"
#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform::control_plane {

ControlPlaneConfig _resolve_config(const Value* raw) { return core::resolve_config(raw); }

ControlPlaneConfig _resolve_config(std::string_view json_text, std::string_view source) {
  const JsonDocument raw = JsonDocument::parse(json_text, source);
  const Value root = raw.root();
  return core::resolve_config(&root);
}

ScheduleDecision select_test_targets(const registry::TrustRegistry& registry,
                                     const SelectOptions& options) {
  double threshold = options.heartbeat_stale_after_seconds.value;
  Instant moment = options.now ? *options.now : UTC.now();
  return json_selection::select_test_targets(registry, threshold, moment);
}

ScheduleDecision dispatch_scheduled_tests(const registry::TrustRegistry& registry,
                                          const DispatchFn& dispatch_fn,
                                          const ControlPlaneConfig& cfg,
                                          const DispatchOptions& options) {
  return core::run_scheduling_pass(
      cfg,
      [&](double threshold) {
        return select_test_targets(
            registry, {.heartbeat_stale_after_seconds = threshold, .now = options.now});
      },
      dispatch_fn);
}

// Everything the loop threads use, shared between the object and its threads: the loop host
// every C++ owner of the loops runs on (internal/loop_host.hpp), with the library's defaults in
// place of empty callbacks, and the configuration as given.
class ControlPlaneLoops::Host : public internal::LoopHost {
 public:
  Host(std::shared_ptr<registry::TrustRegistry> registry_in, DispatchFn dispatch_in,
       std::shared_ptr<ControlPlaneConfig> config_in, LoopsOptions options)
      : LoopHost({.owner = "ControlPlaneLoops",
                  .registry = std::move(registry_in),
                  .dispatch_fn = std::move(dispatch_in),
                  .sync_fn = options.sync_fn ? std::move(options.sync_fn) : SyncFn(cloud::sync_all),
                  .on_error =
                      options.on_error ? std::move(options.on_error) : ErrorFn(_default_log_error),
                  .config = shared_config_of(config_in.get())}),
        shared_config(std::move(config_in)) {}

  const std::shared_ptr<ControlPlaneConfig> shared_config;

 private:
  // The record itself at every read, so that a field changed on its loop's thread takes effect
  // at once. The pointer handed out owns nothing (no count to move at each turn): `shared_config`
  // keeps the record alive for as long as this host, whose threads are the only readers. A null
  // one is stored as given and fails here, as an ordinary exception, when a loop first uses it.
  static internal::ConfigSource shared_config_of(const ControlPlaneConfig* config) {
    return [config]() -> std::shared_ptr<const ControlPlaneConfig> {
      if (config == nullptr) {
        throw std::invalid_argument("ControlPlaneLoops: the configuration is null");
      }
      return std::shared_ptr<const ControlPlaneConfig>(std::shared_ptr<void>(), config);
    };
  }
};

ControlPlaneLoops::ControlPlaneLoops(std::shared_ptr<registry::TrustRegistry> registry,
                                     DispatchFn dispatch_fn,
                                     std::shared_ptr<ControlPlaneConfig> config,
                                     LoopsOptions options)
    : lifecycle_(std::make_shared<Host>(std::move(registry), std::move(dispatch_fn),
                                        std::move(config), std::move(options))) {}

ControlPlaneLoops::~ControlPlaneLoops() {
  try {
    stop();
  } catch (...) {
    // A destructor must not throw; the threads hold what they use, so leaving them is safe.
  }
}

void ControlPlaneLoops::start() { lifecycle_.start(); }

void ControlPlaneLoops::stop(const StopOptions& options) {
  lifecycle_.host().request_stop();  // ends the waits in progress, then as LoopLifecycle::stop
  lifecycle_.stop(options.timeout);
}

const std::shared_ptr<registry::TrustRegistry>& ControlPlaneLoops::registry() const noexcept {
  return lifecycle_.host().registry;
}
const DispatchFn& ControlPlaneLoops::dispatch_fn() const noexcept {
  return lifecycle_.host().dispatch_fn;
}
const std::shared_ptr<ControlPlaneConfig>& ControlPlaneLoops::config() const noexcept {
  return lifecycle_.host().shared_config;
}
const SyncFn& ControlPlaneLoops::sync_fn() const noexcept { return lifecycle_.host().sync_fn; }
const ErrorFn& ControlPlaneLoops::on_error() const noexcept { return lifecycle_.host().on_error; }
const StopEvent& ControlPlaneLoops::_stop() const noexcept {
  return lifecycle_.host().stop_event();
}
const std::vector<std::shared_ptr<DaemonThread>>& ControlPlaneLoops::_threads() const noexcept {
  return lifecycle_.threads();
}

void ControlPlaneLoops::_sync_loop() { core::sync_loop(lifecycle_.host()); }
void ControlPlaneLoops::_scheduler_loop() { core::scheduler_loop(lifecycle_.host()); }
bool ControlPlaneLoops::_has_credentials_for_any() const { return Host::has_credentials_for_any(); }

void _default_log_error(const std::string& loop, const std::exception& exc) {
  std::string line = "[control-plane:";
  line += loop;
  line += "] error: ";
  append_escaped(line, exc.what());  // one line, whatever the message holds
  line += '\n';
  if (const int error = detail::write_to_stderr(line)) {
    throw std::system_error(error, std::generic_category(),
                            "cannot write the error report to standard error");
  }
}

}  // namespace tarnwick_platform::control_plane
