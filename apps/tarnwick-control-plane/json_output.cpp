/*
 * Lays out JSON text by hand, so that key order and spacing are fixed here, and leaves string
 * escaping and the digits of finite numbers to nlohmann. A dispatch becomes a single line, while a
 * decision or a configuration becomes an object indented over several lines. No result ends in a
 * newline.
 */
#include "json_output.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tarnwick_host {
namespace {

std::string text_json(const std::string& text) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would make dump
  // throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string list_inline(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += text_json(items[i]);
  }
  return out + "]";
}

// The indents suit a value one level deep: items get four spaces and the closing bracket two, in
// line with the key that holds the list.
std::string list_indented(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += "    " + text_json(items[i]);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  return out + "  ]";
}

}  // namespace

// Non-finite values must be caught before nlohmann sees them, since its dump writes them as null.
// An interval of 30 comes out as 30.0.
std::string number_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // nlohmann writes the shortest text that reads back to the same double, and keeps ".0".
  return nlohmann::json(value).dump();
}

std::string dispatch_line(const std::vector<std::string>& node_ids, const std::string& mode,
                          std::int64_t parallel) {
  // Nodes n1 and n2 with mode "full" and parallel 2 give {"node_ids": ["n1", "n2"], "mode":
  // "full", "parallel": 2}.
  return "{\"node_ids\": " + list_inline(node_ids) + ", \"mode\": " + text_json(mode) +
         ", \"parallel\": " + std::to_string(parallel) + "}";
}

std::string decision_json(const tarnwick_platform::control_plane::ScheduleDecision& decision) {
  return "{\n  \"eligible\": " + list_indented(decision.eligible) +
         ",\n  \"skipped_decommissioned\": " + list_indented(decision.skipped_decommissioned) +
         ",\n  \"skipped_no_heartbeat\": " + list_indented(decision.skipped_no_heartbeat) +
         ",\n  \"skipped_stale\": " + list_indented(decision.skipped_stale) + "\n}";
}

std::string config_json(const tarnwick_platform::control_plane::ControlPlaneConfig& config) {
  return "{\n  \"sync_interval_seconds\": " + number_json(config.sync_interval_seconds) +
         ",\n  \"test_interval_seconds\": " + number_json(config.test_interval_seconds) +
         ",\n  \"test_mode\": " + text_json(config.test_mode) +
         ",\n  \"test_parallel\": " + std::to_string(config.test_parallel) +
         ",\n  \"heartbeat_stale_after_seconds\": " +
         number_json(config.heartbeat_stale_after_seconds) + "\n}";
}

}  // namespace tarnwick_host
