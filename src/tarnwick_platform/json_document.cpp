#include "tarnwick_platform/json_document.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tarnwick_platform/duplicate_keys.hpp"
#include "tarnwick_platform/foreign/simdjson_internals.hpp"
#include "tarnwick_platform/foreign/unique_keys.hpp"
#include "tarnwick_platform/internal/document_buffers.hpp"
#include "tarnwick_platform/internal/json_leniency.hpp"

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

// Thrown by the parse of a text that holds integers beyond 64 bits: the same text with those
// integers written as floating-point literals, to be parsed instead.
struct WidenedText {
  std::string text;
};

// Skips a leading byte order mark and, when the text holds integers beyond 64 bits, parses it
// once more with them widened (json_leniency.hpp). `parse_padded` is the parser's own.
template <class ParsePadded>
JsonDocument parse_leniently(std::string_view text, bool padded, std::string_view source,
                             ParsePadded&& parse_padded) {
  // Past the mark, a padded text keeps its padding: it lies after the end.
  text = without_byte_order_mark(text);
  try {
    return parse_padded(text.data(), text.size(), padded, source);
  } catch (const WidenedText& widened) {
    try {
      return parse_padded(widened.text.data(), widened.text.size(), false, source);
    } catch (const DuplicateKeyError&) {
      throw;
    } catch (const JsonError&) {
      // Another fault: say where it is in the text as written.
      throw_syntax_error(text, source, simdjson::NUMBER_ERROR);
    }
  }
}

}  // namespace

// A parsed document and the memory it lives in (foreign/simdjson_internals.hpp).
struct JsonDocument::Parsed : foreign::SimdjsonDocument {};

JsonDocument::JsonDocument(std::unique_ptr<Parsed> parsed) noexcept : parsed_(std::move(parsed)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::parse(std::string_view text, std::string_view source) {
  return JsonParser().parse(text, source);
}

Value JsonDocument::root() const noexcept { return parsed_->document.root(); }

struct JsonParser::State {
  std::mutex busy;
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> padded;  // a copy of an unpadded text, with simdjson's padding
  std::size_t padded_capacity = 0;
  std::shared_ptr<DocumentBufferPool> pool = std::make_shared<DocumentBufferPool>();
};

JsonParser::JsonParser() : state_(std::make_unique<State>()) {}
JsonParser::~JsonParser() = default;

JsonDocument JsonParser::parse(std::string_view text, std::string_view source) {
  return parse_leniently(text, false, source,
                         [this](auto... args) { return parse_padded(args...); });
}

JsonDocument JsonParser::parse_in_place(const simdjson::padded_string& text,
                                        std::string_view source) {
  return parse_leniently(std::string_view(text.data(), text.size()), true, source,
                         [this](auto... args) { return parse_padded(args...); });
}

void JsonParser::release_memory() noexcept {
  std::lock_guard lock(state_->busy);
  state_->parser = simdjson::dom::parser();
  state_->padded.reset();
  state_->padded_capacity = 0;
  state_->pool->clear();
}

JsonDocument JsonParser::parse_padded(const char* data, std::size_t size, bool padded,
                                      std::string_view source) {
  std::unique_lock lock(state_->busy, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread is parsing with this parser's buffers: a parser of its own beats waiting.
    JsonParser own;
    return own.parse_padded(data, size, padded, source);
  }
  State& state = *state_;
  const std::string_view text(data, size);
  if (size > simdjson::SIMDJSON_MAXSIZE_BYTES) {
    throw JsonError(std::string(source) + ": the text is too large to read (" +
                    std::to_string(size) + " bytes; the limit is 4 GiB)");
  }
  if (!padded) {
    if (!state.padded || state.padded_capacity < size) {
      state.padded.reset();
      state.padded_capacity = 0;
      state.padded.reset(new char[size + size / 16 + simdjson::SIMDJSON_PADDING]);
      state.padded_capacity = size + size / 16;
    }
    if (size > 0) std::memcpy(state.padded.get(), data, size);  // an empty text may have no data
    std::memset(state.padded.get() + size, 0, simdjson::SIMDJSON_PADDING);
    data = state.padded.get();
  }
  try {
    return parse_prepared(state, text, data, false, source);
  } catch (const std::bad_alloc&) {
    // Below: everything kept for later is given up first.
  }
  // simdjson's worst case (4 bytes of structural index per byte of text) did not fit beside the
  // document: parse once more with an index array of a bound computed from the text, which for
  // record lists is under half of that. The array is allocated at its worst case for a moment
  // first, as simdjson sizes it, while nothing else is held.
  state.parser = simdjson::dom::parser();
  state.pool->clear();
  JsonDocument document = parse_prepared(state, text, data, true, source);
  // The trimmed array must never meet a larger text: the next parse starts afresh.
  state.parser = simdjson::dom::parser();
  return document;
}

JsonDocument JsonParser::parse_prepared(State& state, std::string_view text, const char* data,
                                        bool lean, std::string_view source) {
  auto parsed = std::make_unique<JsonDocument::Parsed>();
  simdjson::error_code code =
      foreign::parse_document(state.parser, data, text.size(), lean, state.pool, *parsed);
  if (code == simdjson::NUMBER_ERROR) {
    // Perhaps an integer beyond 64 bits, which Python's json reads: parse it again as a double.
    if (std::optional<std::string> widened = widen_big_integers(text)) {
      throw WidenedText{std::move(*widened)};
    }
  }
  if (code != simdjson::SUCCESS) throw_syntax_error(text, source, code);

  if (!foreign::keys_plainly_unique(parsed->document)) {
    refuse_duplicate_keys(parsed->document.root(), source);
  }
  return JsonDocument(std::move(parsed));
}

}  // namespace tarnwick_platform
