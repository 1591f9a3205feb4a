#include "registry_records.hpp"

#include <charconv>
#include <cmath>

#include "input_error.hpp"

namespace tarnwick_host {

std::string_view field_name(Field field) {
  switch (field) {
    case Field::node_id:
      return "node_id";
    case Field::lifecycle:
      return "lifecycle";
    case Field::last_heartbeat:
      return "last_heartbeat";
    case Field::attributes:
      return "attributes";
  }
  return "?";
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

RegistryRecordsBuilder::RegistryRecordsBuilder(std::string source) : source_(std::move(source)) {
  text_ = "{\"nodes\":";
}

void RegistryRecordsBuilder::begin_list(RecordKind kind) {
  if (in_list_) text_ += "],\"agents\":";
  text_ += '[';
  kind_ = kind;
  in_list_ = true;
  index_ = 0;
}

void RegistryRecordsBuilder::begin_record() {
  if (index_ > 0) text_ += ',';
  text_ += '{';
  have_node_id_ = false;
}

std::string RegistryRecordsBuilder::place() const {
  return std::string(kind_ == RecordKind::node ? "/nodes/" : "/agents/") + std::to_string(index_);
}

void RegistryRecordsBuilder::fail_row(Field field, const std::string& what) const {
  throw InputError(source_ + ": " + place() + ": column \"" + std::string(field_name(field)) +
                   "\" " + what);
}

void RegistryRecordsBuilder::key(Field field) {
  if (text_.back() != '{') text_ += ',';
  text_ += '"';
  text_ += field_name(field);
  text_ += "\":";
  if (field == Field::node_id) have_node_id_ = true;
}

void RegistryRecordsBuilder::text_field(Field field, std::string_view text) {
  if (field == Field::attributes) {
    // Parsed on its own first: only a complete object may lend its members to the record.
    attributes_buffer_.assign(text);
    attributes_buffer_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element parsed;
    if (attributes_parser_.parse(attributes_buffer_.data(), text.size(), false).get(parsed) !=
            simdjson::SUCCESS ||
        !parsed.is_object()) {
      fail_row(field, "is not a JSON object");
    }
    std::string_view members = text;
    members.remove_prefix(members.find('{') + 1);
    members.remove_suffix(members.size() - members.rfind('}'));
    if (members.find_first_not_of(" \t\r\n") == std::string_view::npos) return;  // {}
    if (text_.back() != '{') text_ += ',';
    text_ += members;
    return;
  }
  if (!simdjson::validate_utf8(text.data(), text.size())) fail_row(field, "is not UTF-8 text");
  key(field);
  append_json_string(text_, text);
}

void RegistryRecordsBuilder::integer_field(Field field, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  if (field == Field::last_heartbeat) {
    key(field);
    text_ += text;
  } else if (field == Field::attributes) {
    fail_row(field, "is a number, not a JSON object");
  } else {
    key(field);
    append_json_string(text_, text);
  }
}

void RegistryRecordsBuilder::real_field(Field field, double value) {
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  if (field == Field::last_heartbeat) {
    key(field);
    if (std::isfinite(value)) {
      text_ += text;
    } else {
      text_ += "null";  // JSON has no spelling for it; either way it is no heartbeat
    }
  } else if (field == Field::attributes) {
    fail_row(field, "is a number, not a JSON object");
  } else {
    key(field);
    append_json_string(text_, text);
  }
}

void RegistryRecordsBuilder::null_field(Field field) {
  if (field == Field::node_id) fail_row(field, "is null");
}

void RegistryRecordsBuilder::end_record() {
  if (!have_node_id_) fail_row(Field::node_id, "is missing");
  text_ += '}';
  ++index_;
}

FleetSnapshot RegistryRecordsBuilder::finish() {
  if (!in_list_) begin_list(RecordKind::node);
  if (kind_ == RecordKind::node) begin_list(RecordKind::agent);
  text_ += "]}";
  return read_fleet_text(text_, source_);
}

}  // namespace tarnwick_host
