/*
 * Builds the run settings from the configuration file and the provider credentials, and describes
 * them in text. On a reload, the configuration is loaded and checked first, then the providers are
 * registered, then the report is composed, and only then are the new settings swapped into the
 * shared CurrentSettings. An exception along the way becomes the single line returned to the
 * caller.
 */
#include "settings_reload.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fleet/demo_fleet.hpp"
#include "inputs/loop_settings.hpp"
#include "serve/service_loops.hpp"

namespace tarnwick_host {
namespace {

namespace cp = tarnwick_platform::control_plane;

// Splits the names by whether a credential source was found, keeping their order. With a and b
// having one and c none: "providers with credentials: a, b; without: c". An empty group is left
// out, and an empty list gives an empty string.
std::string providers_text(const std::vector<ProviderStatus>& providers) {
  std::string with;
  std::string without;
  for (const ProviderStatus& p : providers) {
    std::string& list = p.credentials_from.empty() ? without : with;
    if (!list.empty()) list += ", ";
    list += p.name;
  }
  std::string out;
  if (!with.empty()) out += "providers with credentials: " + with;
  if (!without.empty()) out += (out.empty() ? "" : "; ") + std::string("without: ") + without;
  return out;
}

}  // namespace

std::string seconds_text(double seconds) {
  // Whole numbers are printed without an exponent, where %g would turn 1000000 into "1e+06". The
  // finite and size tests come before the cast because converting an out-of-range double to an
  // integer is undefined. Infinity and 0.5 take the %g path.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return std::to_string(static_cast<long long>(seconds));
  }
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

cp::ControlPlaneConfig effective_config(const LoadedConfig& loaded, bool demo) {
  cp::ControlPlaneConfig config = loaded.config;
  if (demo) {
    // Asks whether the file sets the key instead of comparing values, so a file that spells out
    // the default interval still overrides the demo's.
    if (!loaded.sets("sync_interval_seconds")) {
      config.sync_interval_seconds = DemoFleet::kSyncIntervalSeconds;
    }
    if (!loaded.sets("test_interval_seconds")) {
      config.test_interval_seconds = DemoFleet::kTestIntervalSeconds;
    }
  }
  return config;
}

std::string sync_description(bool any_credentials, const cp::ControlPlaneConfig& config,
                             const std::vector<ProviderStatus>& providers) {
  if (any_credentials) {
    return "sync every " + seconds_text(config.sync_interval_seconds) + " s (" +
           providers_text(providers) + ")";
  }
  // An empty provider list would leave the parentheses blank, so the reader gets a hint on how to
  // name one.
  std::string why = providers.empty() ? "name one with --provider" : providers_text(providers);
  return "no sync: no provider has credentials (" + why + "), so the fleet is read only once";
}

std::vector<std::string> reload_settings(const RunCommandOptions& options, bool demo,
                                         CurrentSettings& in_force) {
  const std::string source =
      options.inputs.config_path ? *options.inputs.config_path : "the default configuration";
  std::vector<std::string> lines;
  try {
    // Both files are read and checked before anything changes; the secrets are stored last of
    // all, by a call that checks everything before it stores anything.
    cp::ControlPlaneConfig config = effective_config(
        load_config(options.inputs.config_path, options.inputs.max_settings_bytes), demo);
    // Runs before register_providers, so a configuration refused here leaves the stored secrets
    // untouched.
    lines = check_loop_settings(config, source);
    std::vector<ProviderStatus> providers =
        register_providers(options.providers, options.credentials_path, std::getenv,
                           options.inputs.max_settings_bytes);
    // The demo provider is not among the command's options, so it is put at the front of the list
    // by hand with "demo" as its source.
    if (demo) providers.insert(providers.begin(), {DemoFleet::kProvider, "demo"});
    // Must follow register_providers, so that the credential check sees the secrets just read.
    std::string sync = sync_description(ServiceLoops::has_credentials_for_any(), config, providers);
    // Composed before the swap below, which moves both config and sync away.
    std::string summary = "SIGHUP: settings re-read from " + source + " and the credentials; " +
                          sync + "; tests every " + seconds_text(config.test_interval_seconds) +
                          " s, heartbeats stale after " +
                          seconds_text(config.heartbeat_stale_after_seconds) +
                          " s; in force from the loops' next waits";
    in_force.replace(RunSettings{std::move(config), std::move(sync)});
    lines.push_back(std::move(summary));
  } catch (const std::exception& e) {
    // Replaces the whole list, dropping configuration warnings already collected, since they
    // describe settings that did not come into force.
    lines = {std::string("SIGHUP: nothing changed, the settings in force stay: ") + e.what()};
  }
  return lines;
}

}  // namespace tarnwick_host
