// `config`: the effective configuration.
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "inputs/config_file.hpp"
#include "inputs/json_output.hpp"

namespace tarnwick_host {

int config_command(const ConfigCommandOptions& options) {
  // Loading and formatting finish before the write, so refused settings print nothing.
  std::string text =
      config_json(load_config(options.config_path, options.max_settings_bytes).config) + "\n";
  // run_cli flushes and checks standard output afterwards.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace tarnwick_host
