// The host program's three commands, once the command line (cli.hpp) has read their options.
//
// - run_command: the host's start-up, running and shut-down. Resolves the configuration, builds
//   the registry (fleet file or demo fleet), registers the providers and their credentials,
//   constructs ControlPlaneLoops and starts it, hands every dispatch to its sink (JSON lines on
//   standard output by default; dispatch_sink.hpp), re-reads its settings on SIGHUP and stops on
//   SIGINT or SIGTERM.
// - select_command: one selection on a fleet, printed as a JSON object.
// - config_command: the effective configuration, printed as a JSON object.
// - registry_command: creates, fills or updates a database registry (registry_database.hpp).
//
// Every input is read and checked before anything starts, and a refusal is an InputError
// (input_error.hpp), or a DatabaseError for a registry's (database_error.hpp): nothing is ever
// half-started. Each returns the process's exit status on
// success (0); failures are thrown for the command line to turn into a status.
//
// Thread-safety: call from the controlling thread only, once per process (run_command changes
// the signal mask and the process-wide provider catalogue and credential store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatch_sink.hpp"
#include "fleet/fleet_inputs.hpp"
#include "inputs/input_file.hpp"
#include "serve/service_health.hpp"

namespace tarnwick_host {

struct RunCommandOptions {
  FleetInputs inputs;
  std::vector<std::string> providers;           // --provider NAME, repeatable
  std::optional<std::string> credentials_path;  // --credentials FILE
  double stop_timeout_seconds = 5.0;            // --stop-timeout SECONDS, for each loop
  DispatchSinkOptions dispatch;                 // --dispatch-command / --dispatch-url
  std::optional<std::string> leader_lock;       // --leader-lock NAME, with a PostgreSQL registry
  std::optional<std::string> listen;            // --listen ADDR:PORT (status_server.hpp)
  HealthOptions health;  // --sync-stuck-after, --pass-stuck-after, --ready-within-syncs
};

struct SelectCommandOptions {
  FleetInputs inputs;
  std::optional<std::string> now;  // --now TIMESTAMP (RFC 3339); absent: the current time
};

struct ConfigCommandOptions {
  std::optional<std::string> config_path;
  std::uint64_t max_settings_bytes = kDefaultSettingsBytes;  // --max-settings-bytes
};

// `registry init | import --fleet FILE | heartbeat NODE_ID [--at T] | check`.
struct RegistryCommandOptions {
  enum class Action { init, import, heartbeat, check };
  Action action = Action::init;
  std::string registry_url;                            // --registry URL
  std::string fleet_path;                              // import: --fleet FILE
  std::string node_id;                                 // heartbeat: NODE_ID
  std::optional<std::string> at;                       // heartbeat: --at TIMESTAMP; absent: now
  std::optional<std::string> nodes_query;              // check: --nodes-query SQL
  std::optional<std::string> agents_query;             // check: --agents-query SQL
  int repeat = 1;                                      // check: --repeat N, reads in a row
  std::uint64_t max_fleet_bytes = kDefaultFleetBytes;  // check: --max-fleet-bytes BYTES
};

// Runs until SIGINT or SIGTERM; returns 0 after the loops are stopped. SIGHUP re-reads the
// configuration and the secrets (settings_reload.hpp). A signal during
// start-up ends the process at once with status 0, a second signal during the stop with status
// 128 + signal number (shutdown_signals.hpp); neither returns.
int run_command(const RunCommandOptions& options);

// Writes the decision to standard output; returns 0.
int select_command(const SelectCommandOptions& options);

// Writes the configuration to standard output; returns 0.
int config_command(const ConfigCommandOptions& options);

// Changes the database registry as asked and writes one line saying what it did to standard
// output; returns 0.
int registry_command(const RegistryCommandOptions& options);

}  // namespace tarnwick_host
