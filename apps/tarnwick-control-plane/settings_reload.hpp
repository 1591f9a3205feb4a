// The settings of `run` as they are read at start and re-read on SIGHUP: the configuration file
// (with the demo fleet's short intervals where it sets none) and the providers' secrets, and the
// text that says what they make the loops do.
//
//   auto in_force = std::make_shared<CurrentSettings>(...);       // from the start-up's reading
//   for (const std::string& line : reload_settings(options, fleet.demo, *in_force)) say(line);
//
// A reload reads everything again and checks it before it changes anything: a configuration or a
// credentials file that cannot be read, is not JSON, or sets a NaN interval leaves the settings
// and the secrets in force as they were, and is reported as one line. What it changes takes
// effect at the loops' next waits (current_settings.hpp). The command line is not re-read: the
// files it names, the providers, the fleet source, the dispatch sink and the listening address
// stay.
//
// Thread-safety: call from the controlling thread while the loops run; the secrets go to the
// process-wide credential store, which the loops read meanwhile.
#pragma once

#include <string>
#include <vector>

#include "commands.hpp"
#include "inputs/config_file.hpp"
#include "inputs/provider_credentials.hpp"
#include "serve/current_settings.hpp"

namespace tarnwick_host {

// Seconds as a person reads them: "2", "0.5", "inf".
std::string seconds_text(double seconds);

// The configuration `run` works by: the file's, with the demo fleet's intervals where the file sets
// none and `demo` holds.
tarnwick_platform::control_plane::ControlPlaneConfig effective_config(const LoadedConfig& loaded,
                                                                      bool demo);

// What the sync loop does, for the start line and the status page: "sync every 2 s (providers with
// credentials: demo)" or "no sync: no provider has credentials (...), so the fleet is read only
// once".
std::string sync_description(bool any_credentials,
                             const tarnwick_platform::control_plane::ControlPlaneConfig& config,
                             const std::vector<ProviderStatus>& providers);

// Re-reads `options`' configuration file and the providers' secrets (environment, credentials
// directory, credentials file) and puts them in force in `in_force`. Returns the lines to report
// (without the program's prefix): the configuration's warnings, then one line saying what is in
// force now, or only one line saying why nothing changed. Never throws: every failure is that
// line.
std::vector<std::string> reload_settings(const RunCommandOptions& options, bool demo,
                                         CurrentSettings& in_force);

}  // namespace tarnwick_host
