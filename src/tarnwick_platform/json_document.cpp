#include "tarnwick_platform/json_document.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

namespace tarnwick_platform {
namespace {

using PathStep = std::variant<std::string_view, std::size_t>;

// Formats a path as a JSON pointer, the notation operators can paste into jq or an editor.
std::string json_pointer(const std::vector<PathStep>& path) {
  if (path.empty()) return "the top level";
  std::string out;
  for (const PathStep& step : path) {
    out += '/';
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      out += std::to_string(*index);
      continue;
    }
    for (char c : std::get<std::string_view>(step)) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }
  return out;
}

// Throws JsonError naming the first repeated key found, depth first in document order.
class DuplicateKeyCheck {
 public:
  explicit DuplicateKeyCheck(std::string_view source) : source_(source) {}

  void visit(Value value) {
    simdjson::dom::array array;
    if (value.get_array().get(array) == simdjson::SUCCESS) {
      std::size_t index = 0;
      for (Value item : array) {
        path_.emplace_back(index++);
        visit(item);
        path_.pop_back();
      }
      return;
    }
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return;
    keys_.clear();
    for (auto field : object) keys_.push_back(field.key);
    check_keys();
    for (auto field : object) {
      path_.emplace_back(field.key);
      visit(field.value);
      path_.pop_back();
    }
  }

 private:
  void check_keys() {
    // Records have a handful of keys: comparing pairs beats building a set.
    constexpr std::size_t kSortAbove = 16;
    if (keys_.size() <= kSortAbove) {
      for (std::size_t i = 1; i < keys_.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (keys_[i] == keys_[j]) fail(keys_[i]);
        }
      }
      return;
    }
    std::vector<std::string_view> sorted = keys_;
    std::sort(sorted.begin(), sorted.end());
    auto repeated = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeated == sorted.end()) return;
    // Name the repeat that comes first in the document, as a reader would find it.
    for (std::size_t i = 1; i < keys_.size(); ++i) {
      if (std::count(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(i), keys_[i]) > 0) {
        fail(keys_[i]);
      }
    }
  }

  [[noreturn]] void fail(std::string_view key) const {
    std::string quoted_key = nlohmann::json(std::string(key)).dump();
    throw JsonError(std::string(source_) + ": duplicate key " + quoted_key + " in the object at " +
                    json_pointer(path_));
  }

  std::string_view source_;
  std::vector<PathStep> path_;
  std::vector<std::string_view> keys_;
};

// simdjson reports no position, so a text it refuses is read again by nlohmann::json, which
// does. Only the position and the kind of error are kept: the parser's excerpt of the text
// ("last read: ...") could carry a secret.
[[noreturn]] void throw_syntax_error(std::string_view text, std::string_view source,
                                     simdjson::error_code code) {
  std::string prefix = std::string(source) + ": invalid JSON";
  try {
    [[maybe_unused]] auto ignored = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    std::size_t at = what.find(" at line ");
    std::size_t cut = what.find("; last read:");
    std::string detail = at == std::string::npos ? std::string(": ") + simdjson::error_message(code)
                                                 : what.substr(at, cut - at);
    // nlohmann counts the column of the character it stopped at, 1-based, within its line.
    std::optional<std::size_t> line;
    std::optional<std::size_t> column;
    if (std::size_t l = what.find("line "), c = what.find("column ");
        l != std::string::npos && c != std::string::npos) {
      line = std::stoul(what.substr(l + 5));
      column = std::stoul(what.substr(c + 7));
    }
    throw JsonError(prefix + detail, line, column);
  } catch (const nlohmann::json::exception&) {
    // Fall through to simdjson's own words.
  }
  throw JsonError(prefix + ": " + simdjson::error_message(code));
}

}  // namespace

struct JsonDocument::Parsed {
  simdjson::dom::document document;
};

JsonDocument::JsonDocument(std::unique_ptr<Parsed> parsed) noexcept : parsed_(std::move(parsed)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::parse(std::string_view text, std::string_view source) {
  auto parsed = std::make_unique<Parsed>();
  simdjson::dom::parser parser;
  Value root;
  simdjson::error_code code =
      parser.parse_into_document(parsed->document, text.data(), text.size()).get(root);
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  if (code != simdjson::SUCCESS) throw_syntax_error(text, source, code);
  DuplicateKeyCheck(source).visit(root);
  return JsonDocument(std::move(parsed));
}

Value JsonDocument::root() const noexcept { return parsed_->document.root(); }

}  // namespace tarnwick_platform
