/*
 * Turns JSON text into a resolved configuration and keeps the parsed document beside it.
 * load_config reads the file within its byte limit and hands the text to resolve_config_text,
 * which parses it, checks the root's type and then resolves the settings. Parse, type and value
 * errors leave as InputError.
 */
#include "inputs/config_file.hpp"

#include <new>

#include "inputs/input_error.hpp"
#include "inputs/nonfinite_json.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_host {

namespace cp = tarnwick_platform::control_plane;
using tarnwick_platform::Value;

// A key whose value is null still counts as set: only the lookup's success is tested.
bool LoadedConfig::sets(std::string_view key) const {
  if (!document) return false;
  Value ignored;
  return document->root().get_object().at_key(key).get(ignored) == simdjson::SUCCESS;
}

LoadedConfig resolve_config_text(std::string_view text, std::string_view source) {
  std::string prefix = std::string(source) + ": ";
  LoadedConfig loaded;
  try {
    loaded.document = std::make_shared<const tarnwick_platform::JsonDocument>(
        parse_json_allowing_nonfinite(text, source));
  } catch (const tarnwick_platform::JsonError& e) {
    throw InputError(e.what());  // already names the source and the place
  }
  Value root = loaded.document->root();
  if (root.is_null()) {
    // Without a document, sets() answers false for every key; config keeps its defaults.
    loaded.document.reset();
    return loaded;
  }
  if (!root.is_object()) {
    throw InputError(prefix + "the configuration must be a JSON object of settings, not " +
                     (root.is_array() ? std::string("a list") : "a single value"));
  }
  try {
    loaded.config = cp::_resolve_config(&root);
  } catch (const tarnwick_platform::TypeError& e) {
    throw InputError(prefix + e.what());
  } catch (const tarnwick_platform::ValueError& e) {
    throw InputError(prefix + e.what());
  }
  return loaded;
}

LoadedConfig load_config(const std::optional<std::string>& path, std::uint64_t max_bytes) {
  if (!path) return {};
  std::string text =
      read_input_file(*path, {.max_bytes = max_bytes, .option = "--max-settings-bytes"});
  try {
    return resolve_config_text(text, *path);
  } catch (const std::bad_alloc&) {
    // read_input_file converts its own memory failures, so this covers parsing and resolving.
    throw InputError(*path + ": not enough memory to read it (" + bytes_text(text.size()) + ")");
  }
}

}  // namespace tarnwick_host
