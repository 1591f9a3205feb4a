// The control plane: keeps the fleet inventory fresh and schedules recurring tests of its nodes.
//
// It reads node and agent records from a trust registry, decides which nodes may be tested now
// (in service, with an agent whose last heartbeat is fresh) and hands the chosen ids, in one call,
// to a dispatch callback. It never runs a test itself. A host uses it like this:
//
//   namespace cp = tarnwick_platform::control_plane;
//   auto config = std::make_shared<cp::ControlPlaneConfig>(cp::_resolve_config(text, source));
//   auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
//   cp::ControlPlaneLoops loops(registry, dispatch, config, {.on_error = report});
//   loops.start();                 // threads "cp-sync" and "cp-scheduler"
//   ...
//   loops.stop({.timeout = 5.0});  // also done by the destructor
//
// Threads: the host's controlling thread runs everything here except the loop bodies, which run on
// "cp-sync" and "cp-scheduler". The component takes no lock; the stop event is its only means of
// coordination. Failures are exceptions; only the loop bodies catch, and only ordinary ones
// (`std::exception`), which they report through `on_error` and survive.
//
// Includes: this header gives the registry's class (trust_registry.hpp) and names `Value` and the
// registry's `RecordList` without defining them, so it does not bring simdjson into the host's
// translation unit. A host that reads records or values itself (`list_nodes()`, `doc.root()`)
// includes registry.hpp, value.hpp or json_document.hpp as well.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_platform/control_plane_config.hpp"
#include "tarnwick_platform/core/loop_lifecycle.hpp"
#include "tarnwick_platform/daemon_thread.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/json_fwd.hpp"
#include "tarnwick_platform/schedule_decision.hpp"
#include "tarnwick_platform/stop_event.hpp"
#include "tarnwick_platform/trust_registry.hpp"

namespace tarnwick_platform::control_plane {

// The UTC time zone; `UTC.now()` reads the wall clock as an instant.
using tarnwick_platform::UTC;

// --- Configuration ------------------------------------------------------------------------------

// ControlPlaneConfig (control_plane_config.hpp): five fields with defaults 3600.0, 21600.0,
// "quick", 1 and 60.0.

// Resolves a raw configuration map into a new ControlPlaneConfig. `raw` null, or a map without
// entries, gives all defaults. Reads exactly the five keys named like the fields, converting each
// present value (see core/config_resolution.hpp for the table); other keys are ignored.
// Throws TypeError when `raw` is not a map or a value is of a kind its field cannot take, and
// ValueError when a value cannot be read (text that is no number, an integer out of 64-bit range).
// The message names the key and quotes the value. Runs on the calling thread; only reads `raw`.
ControlPlaneConfig _resolve_config(const Value* raw = nullptr);

// Parses `json_text` as JsonDocument::parse does (strictly: a repeated key is refused) and
// resolves its top-level value as above. `source` names the text in messages ("config.json").
// Throws JsonError (errors.hpp) when the text does not parse, then as above. Runs on the
// calling thread; keeps nothing of the text.
ControlPlaneConfig _resolve_config(std::string_view json_text, std::string_view source);

// --- Target selection ---------------------------------------------------------------------------

// A value that must be given: an options field of this type has no default, so leaving it out of
// the designated initializers does not compile.
template <class T>
struct Required {
  Required(T v) : value(v) {}  // implicit on purpose: filled by designation, `.x = 60.0`
  T value;
};

struct SelectOptions {
  Required<double> heartbeat_stale_after_seconds;  // largest age that is still fresh
  std::optional<Instant> now = std::nullopt;       // reference instant; absent: UTC.now()
};

// Sorts every node record of `registry` into one list of a new ScheduleDecision, in registry
// order: "decommissioned" lifecycle; else no agent or no usable heartbeat; else age > threshold
// (stale); else eligible. Calls `list_nodes()` once, then `list_agents()` once; the last agent
// record per node id wins; `registry::_parse_timestamp` runs only for nodes that reach the
// heartbeat test. `now`, when given, is used unchanged and the clock is not read; otherwise the
// wall clock is read once for the whole call.
// Throws KeyError for a node or agent record without "node_id", TypeError for one whose "node_id"
// is not text (both messages name "node_id" and the record's index), and whatever the registry
// throws; a bad agent record fails the call before any node is examined. Nothing is caught.
// Runs on the calling thread; only reads the registry.
ScheduleDecision select_test_targets(const registry::TrustRegistry& registry,
                                     const SelectOptions& options);

// --- Scheduling pass ----------------------------------------------------------------------------

// The dispatch callback: the eligible node ids (never empty, registry order), the configured test
// mode and parallelism. Runs synchronously on the thread of the pass.
using DispatchFn = std::function<void(const std::vector<std::string>& node_ids,
                                      const std::string& mode, std::int64_t parallel)>;

struct DispatchOptions {
  std::optional<Instant> now = std::nullopt;  // handed to the selection unchanged
};

// One scheduling pass: selects with `cfg.heartbeat_stale_after_seconds` and, when some node is
// eligible, calls `dispatch_fn` once with all eligible ids, `cfg.test_mode` and
// `cfg.test_parallel` (read only then). Returns the decision whether or not it dispatched.
// Nothing is caught: a failure of the selection ends the pass before the callback; a failure of
// the callback ends it after, and no decision is returned. Runs on the calling thread.
ScheduleDecision dispatch_scheduled_tests(const registry::TrustRegistry& registry,
                                          const DispatchFn& dispatch_fn,
                                          const ControlPlaneConfig& cfg,
                                          const DispatchOptions& options = {});

// --- Background loops ---------------------------------------------------------------------------

// The sync callback: refreshes the registry it is given. Its default is cloud::sync_all.
using SyncFn = std::function<void(registry::TrustRegistry& registry)>;

// The error callback: the loop's name ("sync" or "scheduler") and the caught exception itself.
// May run on both loop threads at the same time. Its default is _default_log_error.
using ErrorFn = std::function<void(const std::string& loop, const std::exception& exc)>;

struct LoopsOptions {
  SyncFn sync_fn = nullptr;    // empty: cloud::sync_all
  ErrorFn on_error = nullptr;  // empty: _default_log_error
};

struct StopOptions {
  double timeout = 5.0;  // seconds, for each join on its own; <= 0: no wait; infinity: no limit
};

// Owns the threads "cp-sync" and "cp-scheduler".
//
//   "cp-sync": at start, and then after every wait of `config->sync_interval_seconds`, calls
//   `sync_fn(*registry)` when some provider of cloud::providers_with_api() has credentials.
//   "cp-scheduler": after every wait of `config->test_interval_seconds` (the first one too), runs
//   dispatch_scheduled_tests(*registry, dispatch_fn, *config).
//   An ordinary exception from `sync_fn` or the pass goes to `on_error("sync"/"scheduler", e)`
//   and the loop goes on; any other failure (of the credentials check, of a wait, of `on_error`
//   itself, a thrown value that is not a std::exception) ends that loop's thread alone, with one
//   line on standard error.
//
// Thread-safety: construct, `start` and `stop` from one controlling thread, one call at a time.
// The loop threads share ownership of everything they use (registry, configuration, callbacks,
// event), so destroying the object while a thread is still busy after a timed-out join is safe.
// The configuration is read without a lock; see ControlPlaneConfig for who may change it.
//
// Pitfalls: the stop event is never cleared: once stopped, the object stays stopped. A second
// `start` without `stop` leaves the first pair running unlisted; it ends with the next `stop`,
// which sets the event all four watch, but is not joined.
class ControlPlaneLoops {
 public:
  // Stores the arguments unchanged (nothing is validated; a null registry or configuration fails
  // only when a loop uses it), replaces an empty sync_fn / on_error with the defaults, creates an
  // unset stop event and an empty thread list. Starts nothing, calls nothing.
  ControlPlaneLoops(std::shared_ptr<registry::TrustRegistry> registry, DispatchFn dispatch_fn,
                    std::shared_ptr<ControlPlaneConfig> config, LoopsOptions options = {});

  // Stops as stop() does with its default timeout.
  ~ControlPlaneLoops();

  ControlPlaneLoops(const ControlPlaneLoops&) = delete;
  ControlPlaneLoops& operator=(const ControlPlaneLoops&) = delete;

  // Creates "cp-sync", then "cp-scheduler" (both daemon threads), lists them in that order and
  // starts them in that order; returns without waiting for any pass. Throws std::system_error when
  // a thread cannot be started (the ones started before keep running).
  void start();

  // Sets the stop event, then joins each listed thread with the whole timeout. Returns nothing
  // and does not say whether a join ran out. Throws std::invalid_argument for a NaN timeout (the
  // event is set by then). `_threads()` still lists both threads afterwards.
  void stop(const StopOptions& options = {});

  // The fields, as the constructor stored them.
  const std::shared_ptr<registry::TrustRegistry>& registry() const noexcept;
  const DispatchFn& dispatch_fn() const noexcept;
  const std::shared_ptr<ControlPlaneConfig>& config() const noexcept;
  const SyncFn& sync_fn() const noexcept;
  const ErrorFn& on_error() const noexcept;
  const StopEvent& _stop() const noexcept;
  const std::vector<std::shared_ptr<DaemonThread>>& _threads() const noexcept;

  // The loop bodies, run on the calling thread; `start` runs them on their own threads.
  void _sync_loop();
  void _scheduler_loop();
  // True when cloud::providers_with_api() has a provider for which credentials::has_credentials
  // answers true; walks the providers in order and stops at the first. Catches nothing.
  bool _has_credentials_for_any() const;

 private:
  class Host;
  core::LoopLifecycle<Host> lifecycle_;
};

// Writes "[control-plane:<loop>] error: <exc.what()>\n" to the process's standard error (file
// descriptor 2, as it stands at the call) in one write, so that two loops reporting at once never
// interleave inside a line. Throws std::system_error when the write fails.
void _default_log_error(const std::string& loop, const std::exception& exc);

}  // namespace tarnwick_platform::control_plane
