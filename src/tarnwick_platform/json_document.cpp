#include "tarnwick_platform/json_document.hpp"

#include <nlohmann/json.hpp>

#include "tarnwick_platform/duplicate_keys.hpp"

namespace tarnwick_platform {
namespace {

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
  refuse_duplicate_keys(root, source);
  return JsonDocument(std::move(parsed));
}

Value JsonDocument::root() const noexcept { return parsed_->document.root(); }

}  // namespace tarnwick_platform
