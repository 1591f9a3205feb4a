#include "database/registry_records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "database/database_error.hpp"
#include "tarnwick_platform/internal/json_byte_scanner.hpp"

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

std::optional<Field> field_of_column(std::string_view name, RecordKind kind) {
  for (Field field : {Field::node_id, Field::lifecycle, Field::last_heartbeat, Field::attributes}) {
    if (name != field_name(field)) continue;
    if (field == Field::lifecycle && kind != RecordKind::node) return std::nullopt;
    if (field == Field::last_heartbeat && kind != RecordKind::agent) return std::nullopt;
    return field;
  }
  return std::nullopt;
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
    : source_(std::move(source)), max_bytes_(max_bytes), buffer_(buffer), starts_(buffer.starts) {
  starts_[0].clear();
  starts_[1].clear();
}

namespace {

[[noreturn]] void throw_row_error(const std::string& source, RecordKind kind, std::size_t index,
                                  Field field, const std::string& what) {
  throw DatabaseError(source + ": " + (kind == RecordKind::node ? "/nodes/" : "/agents/") +
                      std::to_string(index) + ": column \"" + std::string(field_name(field)) +
                      "\" " + what);
}

// Parses one list's text. Every byte but the attributes' members was written by the builder,
// so a syntax error lies in the attributes of the record it falls in: that record is named.
tarnwick_platform::JsonDocument parse_list(const std::string& source, RecordKind kind,
                                           const RecordsText& text,
                                           const std::vector<std::size_t>& starts) {
  std::string list = kind == RecordKind::node ? "nodes" : "agents";
  try {
    return tarnwick_platform::JsonDocument::parse(std::string_view(text.data(), text.size()),
                                                  source + " /" + list);
  } catch (const tarnwick_platform::JsonError& e) {
    if (!e.line() || !e.column()) throw;
    std::size_t offset = 0;
    for (std::size_t line = 1; line < *e.line() && offset != RecordsText::npos; ++line) {
      offset = text.find('\n', offset);
      if (offset != RecordsText::npos) ++offset;
    }
    if (offset == RecordsText::npos) throw;
    offset += *e.column() - 1;
    auto after = std::upper_bound(starts.begin(), starts.end(), offset);
    if (after == starts.begin()) throw;
    throw_row_error(source, kind, static_cast<std::size_t>(after - starts.begin()) - 1,
                    Field::attributes, "is not valid JSON");
  }
}

}  // namespace

void RegistryRecordsBuilder::begin_list(RecordKind kind) {
  if (in_list_) {
    *text_ += ']';
    // The nodes are complete: parse them while the agents are read.
    nodes_parsed_ = std::async(std::launch::async, parse_list, source_, RecordKind::node,
                               std::cref(buffer_.text[0]), std::cref(starts_[0]));
  }
  text_ = &buffer_.text[kind == RecordKind::node ? 0 : 1];
  text_->clear();
  text_->push_back('[');
  kind_ = kind;
  in_list_ = true;
  index_ = 0;
}

void RegistryRecordsBuilder::begin_record() {
  if (index_ > 0) (*text_) += ',';
  starts_[kind_ == RecordKind::node ? 0 : 1].push_back(text_->size());
  (*text_) += '{';
  have_node_id_ = false;
}

void RegistryRecordsBuilder::fail_row(Field field, const std::string& what) const {
  throw_row_error(source_, kind_, index_, field, what);
}

void RegistryRecordsBuilder::key(Field field) {
  if (text_->back() != '{') (*text_) += ',';
  (*text_) += '"';
  (*text_) += field_name(field);
  (*text_) += "\":";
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
  for (tarnwick_platform::JsonByteScanner scan(text, open); !scan.at_end(); scan.advance()) {
    const char c = scan.byte();
    if ((c == '}' || c == ']') && scan.depth() == 1) {
      close = scan.offset();
      return text.find_first_not_of(" \t\r\n", close + 1) == std::string_view::npos && c == '}';
    }
  }
  return false;
}

// Whether `members` may hold a member named like a column of a record of `kind`: the name
// followed by its closing quote, or any \u escape (which may spell one). Most attributes hold
// neither and are copied whole.
bool may_name_a_column(std::string_view members, RecordKind kind) {
  if (members.find("\\u") != std::string_view::npos) return true;
  if (members.find("node_id\"") != std::string_view::npos) return true;
  return members.find(kind == RecordKind::node ? "lifecycle\"" : "last_heartbeat\"") !=
         std::string_view::npos;
}

}  // namespace

void RegistryRecordsBuilder::append_members_without_columns(std::string_view members) {
  if (!parser_) parser_ = std::make_unique<simdjson::dom::parser>();
  auto not_json = [&] { fail_row(Field::attributes, "is not valid JSON"); };
  auto trimmed = [](std::string_view part) {
    std::size_t first = part.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view();
    return part.substr(first, part.find_last_not_of(" \t\r\n") - first + 1);
  };
  // The members one by one: each ends at a comma outside strings and brackets, the last one at
  // the end, after which `start` lies past the end.
  std::size_t start = 0;
  for (tarnwick_platform::JsonByteScanner scan(members); start <= members.size(); scan.advance()) {
    if (scan.unterminated()) not_json();
    if (!scan.at_end() && (scan.byte() != ',' || scan.depth() > 0)) continue;
    const std::size_t i = scan.offset();
    std::string_view member = trimmed(members.substr(start, i - start));
    start = i + 1;
    // "name" : value. The name is read as JSON reads it, escapes and all.
    std::size_t name_end = member.empty() || member[0] != '"'
                               ? std::string_view::npos
                               : tarnwick_platform::end_of_json_string(member, 0);
    if (name_end == std::string_view::npos) not_json();
    std::string_view name_text = member.substr(0, name_end);
    std::string_view name = name_text.substr(1, name_text.size() - 2);
    std::string decoded;
    if (name.find('\\') != std::string_view::npos) {
      std::string_view value;
      if (parser_->parse(name_text.data(), name_text.size()).get_string().get(value) !=
          simdjson::SUCCESS) {
        not_json();
      }
      decoded = std::string(value);
      name = decoded;
    }
    std::optional<Field> column = field_of_column(name, kind_);
    if (!column || *column == Field::attributes) {
      if (text_->back() != '{') (*text_) += ',';
      (*text_) += member;
      continue;
    }
    // The column decides: the member goes, once it is seen to be JSON like the rest.
    std::string_view rest = trimmed(member.substr(name_end));
    if (rest.empty() || rest[0] != ':') not_json();
    std::string_view value = trimmed(rest.substr(1));
    simdjson::dom::element ignored;
    if (value.empty() ||
        parser_->parse(value.data(), value.size()).get(ignored) != simdjson::SUCCESS) {
      not_json();
    }
  }
}

void RegistryRecordsBuilder::text_field(Field field, std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) fail_row(field, "is not UTF-8 text");
  if (field == Field::attributes) {
    std::size_t open = 0;
    std::size_t close = 0;
    if (!find_object_bounds(text, open, close)) fail_row(field, "is not a JSON object");
    std::string_view members = text.substr(open + 1, close - open - 1);
    if (members.find_first_not_of(" \t\r\n") == std::string_view::npos) return;  // {}
    if (may_name_a_column(members, kind_)) {
      append_members_without_columns(members);
      return;
    }
    if (text_->back() != '{') (*text_) += ',';
    (*text_) += members;
    return;
  }
  key(field);
  append_json_string(*text_, text);
}

void RegistryRecordsBuilder::integer_field(Field field, std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  if (field == Field::last_heartbeat) {
    key(field);
    (*text_) += text;
  } else if (field == Field::attributes) {
    fail_row(field, "is a number, not a JSON object");
  } else {
    key(field);
    append_json_string(*text_, text);
  }
}

void RegistryRecordsBuilder::real_field(Field field, double value) {
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string_view text(digits, static_cast<std::size_t>(end - digits));
  if (field == Field::last_heartbeat) {
    key(field);
    if (std::isfinite(value)) {
      (*text_) += text;
    } else {
      (*text_) += "null";  // JSON has no spelling for it; either way it is no heartbeat
    }
  } else if (field == Field::attributes) {
    fail_row(field, "is a number, not a JSON object");
  } else {
    key(field);
    append_json_string(*text_, text);
  }
}

void RegistryRecordsBuilder::null_field(Field field) {
  if (field == Field::node_id) fail_row(field, "is null");
}

void RegistryRecordsBuilder::end_record() {
  if (!have_node_id_) fail_row(Field::node_id, "is missing");
  (*text_) += '}';
  ++index_;
  if (buffer_.text[0].size() + buffer_.text[1].size() > max_bytes_) {
    throw DatabaseError(source_ + ": the records make more than " + std::to_string(max_bytes_) +
                        " bytes of JSON (--max-fleet-bytes)");
  }
}

RegistryRefresh RegistryRecordsBuilder::finish() {
  if (!in_list_) begin_list(RecordKind::node);
  if (kind_ == RecordKind::node) begin_list(RecordKind::agent);
  *text_ += ']';
  tarnwick_platform::JsonDocument agents =
      parse_list(source_, RecordKind::agent, buffer_.text[1], starts_[1]);
  return RegistryRefresh{.nodes = nodes_parsed_.get(),
                         .agents = std::move(agents),
                         .node_count = starts_[0].size(),
                         .agent_count = starts_[1].size()};
}

void install_refresh(tarnwick_platform::registry::TrustRegistry& registry,
                     RegistryRefresh refresh) {
  registry.replace(std::move(refresh.nodes), std::move(refresh.agents));
}

}  // namespace tarnwick_host
