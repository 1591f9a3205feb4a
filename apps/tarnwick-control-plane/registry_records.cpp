#include "registry_records.hpp"

#include <algorithm>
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

template <class Text>
void append_json_string(Text& out, std::string_view text) {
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

template void append_json_string(std::string&, std::string_view);
template void append_json_string(RecordsText&, std::string_view);

RegistryRecordsBuilder::RegistryRecordsBuilder(std::string source, RecordsBuffer& buffer,
                                               std::uint64_t max_bytes)
    : source_(std::move(source)),
      max_bytes_(max_bytes),
      text_(buffer.text),
      starts_(buffer.starts) {
  text_.assign("{\"nodes\":");
  starts_[0].clear();
  starts_[1].clear();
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
  starts_[kind_ == RecordKind::node ? 0 : 1].push_back(text_.size());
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

namespace {

// Finds the object that `text` must be, as far as strings and brackets go: the first character
// after white space opens it, and the bracket that closes it is the last one before trailing
// white space. Strings are followed exactly as a JSON reader follows them (a backslash escapes
// the next character), so whatever reads the whole document finds the same boundaries: the
// members between `open` and `close` can never end their record or start another. The syntax
// inside is checked by the reading of the whole document.
bool find_object_bounds(std::string_view text, std::size_t& open, std::size_t& close) {
  open = text.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || text[open] != '{') return false;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        close = i;
        return text.find_first_not_of(" \t\r\n", close + 1) == std::string_view::npos && c == '}';
      }
    }
  }
  return false;
}

}  // namespace

void RegistryRecordsBuilder::text_field(Field field, std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) fail_row(field, "is not UTF-8 text");
  if (field == Field::attributes) {
    std::size_t open = 0;
    std::size_t close = 0;
    if (!find_object_bounds(text, open, close)) fail_row(field, "is not a JSON object");
    std::string_view members = text.substr(open + 1, close - open - 1);
    if (members.find_first_not_of(" \t\r\n") == std::string_view::npos) return;  // {}
    if (text_.back() != '{') text_ += ',';
    text_ += members;
    return;
  }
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
  if (text_.size() > max_bytes_) {
    throw InputError(source_ + ": the records make more than " + std::to_string(max_bytes_) +
                     " bytes of JSON (--max-fleet-bytes)");
  }
}

FleetSnapshot RegistryRecordsBuilder::finish() {
  if (!in_list_) begin_list(RecordKind::node);
  if (kind_ == RecordKind::node) begin_list(RecordKind::agent);
  text_ += "]}";
  std::shared_ptr<const tarnwick_platform::JsonDocument> document;
  try {
    document = std::make_shared<const tarnwick_platform::JsonDocument>(
        tarnwick_platform::JsonDocument::parse(std::string_view(text_.data(), text_.size()),
                                               source_));
  } catch (const tarnwick_platform::JsonError& e) {
    // Every byte but the attributes' members is written here, so a syntax error lies in the
    // attributes of the record it falls in: name that record.
    if (!e.line() || !e.column()) throw;
    std::size_t offset = 0;
    for (std::size_t line = 1; line < *e.line() && offset != RecordsText::npos; ++line) {
      offset = text_.find('\n', offset);
      if (offset != RecordsText::npos) ++offset;
    }
    if (offset == RecordsText::npos) throw;
    offset += *e.column() - 1;
    bool in_agents = !starts_[1].empty() && offset >= starts_[1].front();
    const std::vector<std::size_t>& starts = starts_[in_agents ? 1 : 0];
    auto after = std::upper_bound(starts.begin(), starts.end(), offset);
    if (after == starts.begin()) throw;
    kind_ = in_agents ? RecordKind::agent : RecordKind::node;
    index_ = static_cast<std::size_t>(after - starts.begin()) - 1;
    fail_row(Field::attributes, "is not valid JSON");
  }
  // The records are known to be objects with a text node_id: the builder wrote them so.
  tarnwick_platform::Value root = document->root();
  FleetSnapshot fleet;
  fleet.nodes = root["nodes"].value_unsafe();
  fleet.agents = root["agents"].value_unsafe();
  fleet.node_count = starts_[0].size();
  fleet.agent_count = starts_[1].size();
  fleet.document = std::move(document);
  return fleet;
}

}  // namespace tarnwick_host
