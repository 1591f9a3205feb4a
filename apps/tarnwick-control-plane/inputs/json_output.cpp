#include "inputs/json_output.hpp"

#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

namespace tarnwick_host {
namespace {

std::string text_json(const std::string& text) {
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

// Appends `text` as a JSON string. Node ids are printable ASCII all but always, which needs no
// escaping; anything else takes the general path, so the two write the same text.
void append_text_json(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      out += text_json(std::string(text));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// Writes the decision's text through `flush`, which receives the text so far whenever it has
// grown past a chunk, and once more at the end.
//
// Written by hand rather than through nlohmann::ordered_json: a tree of the decision would copy
// every id once more (at 10^6 nodes, tens of megabytes and an allocation per id) only to be
// flattened again, and nlohmann cannot stream a document it does not hold. Each id takes the
// quick path of append_text_json or nlohmann's own string writer, so the text is dump(2)'s;
// tests/json_output_test.cpp checks that byte for byte.
template <class Decision, class Flush>
void write_decision(const Decision& decision, std::string& out, Flush&& flush) {
  constexpr std::size_t kChunk = 1 << 16;
  constexpr std::size_t kAhead = 16;
  auto list = [&](const char* key, const auto& items, const char* after) {
    out += "  \"";
    out += key;
    out += "\": ";
    if (items.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Ids may be views into a large text, far apart: start fetching a few ahead.
        if (i + kAhead < items.size()) __builtin_prefetch(items[i + kAhead].data());
        out += "    ";
        append_text_json(out, items[i]);
        out += i + 1 < items.size() ? ",\n" : "\n";
        if (out.size() >= kChunk) flush();
      }
      out += "  ]";
    }
    out += after;
  };
  out += "{\n";
  list("eligible", decision.eligible, ",\n");
  list("skipped_decommissioned", decision.skipped_decommissioned, ",\n");
  list("skipped_no_heartbeat", decision.skipped_no_heartbeat, ",\n");
  list("skipped_stale", decision.skipped_stale, "\n}");
}

}  // namespace

std::string number_json(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // nlohmann writes the shortest text that reads back to the same double, and keeps ".0".
  return nlohmann::json(value).dump();
}

std::string dispatch_line(const std::vector<std::string>& node_ids, const std::string& mode,
                          std::int64_t parallel) {
  return "{\"node_ids\": " + list_inline(node_ids) + ", \"mode\": " + text_json(mode) +
         ", \"parallel\": " + std::to_string(parallel) + "}";
}

namespace {

void write_piece(std::string_view text, std::FILE* out) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    throw std::system_error(errno, std::generic_category(), "cannot write the decision");
  }
}

void flush_decision(std::FILE* out) {
  if (std::fflush(out) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write the decision");
  }
}

}  // namespace

void write_decision_json(const tarnwick_platform::control_plane::ScheduleDecision& decision,
                         std::FILE* out) {
  std::string chunk;
  auto flush = [&] {
    write_piece(chunk, out);
    chunk.clear();
  };
  write_decision(decision, chunk, flush);
  chunk += '\n';
  flush();
  flush_decision(out);
}

std::string decision_json_text(const DecisionViews& decision) {
  // Room for the ids as they are and their indent, comma and newline, so that the text is not
  // copied as it grows; escaped ids may still grow it.
  std::size_t size = 128;
  for (const auto* list : {&decision.eligible, &decision.skipped_decommissioned,
                           &decision.skipped_no_heartbeat, &decision.skipped_stale}) {
    for (std::string_view id : *list) size += id.size() + 8;
  }
  std::string text;
  text.reserve(size);
  write_decision(decision, text, [] {});
  text += '\n';
  return text;
}

void write_decision_text(std::string_view text, std::FILE* out) {
  write_piece(text, out);
  flush_decision(out);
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
