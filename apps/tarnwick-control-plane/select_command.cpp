// `select`: one selection on a fleet.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.hpp"
#include "fleet/direct_select.hpp"
#include "fleet/fleet_source.hpp"
#include "inputs/config_file.hpp"
#include "inputs/input_error.hpp"
#include "inputs/json_output.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/one_line.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;

int select_command(const SelectCommandOptions& options) {
  tarnwick_platform::Instant now = tarnwick_platform::UTC.now();
  if (options.now) {
    std::optional<tarnwick_platform::Instant> parsed =
        tarnwick_platform::rfc3339::parse(*options.now);
    if (!parsed) {
      throw InputError("--now: " + tarnwick_platform::cut_quoted("\"" + *options.now + "\"") +
                       " is not an RFC 3339 date-time such as 2026-12-31T04:24:37Z");
    }
    now = *parsed;
  }
  LoadedConfig loaded = load_config(options.inputs.config_path, options.inputs.max_settings_bytes);
  const FleetInputs& inputs = options.inputs;
  if (inputs.fleet_path && !inputs.registry_url && !inputs.nodes_query && !inputs.agents_query) {
    // A fleet file read once: straight from its text when it is plain, else the usual way below.
    if (std::optional<DirectDecision> decision =
            select_fleet_file_directly(*inputs.fleet_path, inputs.max_fleet_bytes,
                                       loaded.config.heartbeat_stale_after_seconds, now)) {
      // The ids are views into the mapped file, whose lease holds its writers off only for the
      // kernel's lease-break time; after that a truncation would fault the mapping. So the text
      // is taken out first and the file let go before a slow reader of stdout can matter.
      std::string text = decision_json_text(decision->lists);
      decision.reset();
      write_decision_text(text, stdout);
      return 0;
    }
  }
  tarnwick_platform::registry::TrustRegistry registry;
  open_fleet(options.inputs, registry, now);
  // One selection and no refresh: the parser's working memory is of no further use.
  registry.parser().release_memory();

  cp::ScheduleDecision decision = cp::select_test_targets(
      registry,
      {.heartbeat_stale_after_seconds = loaded.config.heartbeat_stale_after_seconds, .now = now});
  write_decision_json(decision, stdout);
  return 0;
}

}  // namespace tarnwick_host
