#include "tarnwick_platform/json_document.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tarnwick_platform/duplicate_keys.hpp"
#include "tarnwick_platform/foreign/unique_keys.hpp"
#include "tarnwick_platform/internal/document_buffers.hpp"
#include "tarnwick_platform/internal/json_leniency.hpp"
#include "tarnwick_platform/internal/structural_bound.hpp"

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

// A parsed document's tape and strings, in buffers that go back to the pool they came from.
struct JsonDocument::Parsed {
  std::shared_ptr<DocumentBufferPool> pool;
  PageBuffer tape;
  PageBuffer strings;
  simdjson::dom::document document;  // views `tape` and `strings`; owns neither

  ~Parsed() {
    // simdjson's document would delete[] what it points at: these are mappings, not arrays.
    (void)document.tape.release();
    (void)document.string_buf.release();
    if (pool) {
      pool->give_back(BufferRole::tape, std::move(tape));
      pool->give_back(BufferRole::strings, std::move(strings));
    }
  }
};

JsonDocument::JsonDocument(std::unique_ptr<Parsed> parsed) noexcept : parsed_(std::move(parsed)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::parse(std::string_view text, std::string_view source) {
  return JsonParser().parse(text, source);
}

Value JsonDocument::root() const noexcept { return parsed_->document.root(); }

namespace {

// What the second stage of the parse will write, bounded from the first stage's structural
// indexes, so that a document is given what it needs instead of simdjson's worst case (8 bytes
// of tape and 1.7 bytes of strings per byte of text).
struct DocumentSize {
  std::size_t tape_words = 0;
  std::size_t string_bytes = 0;
};

// Tape words written per structural, by its first character: containers, strings, literals 1,
// numbers 2, separators none. A character that starts no valid value gets 2, the most any
// structural writes, so that even a text that stage 2 refuses never overruns the tape.
constexpr std::array<std::uint8_t, 256> kTapeWords = [] {
  std::array<std::uint8_t, 256> words{};
  for (auto& w : words) w = 2;
  for (unsigned char c : std::string_view("{}[]\"tfn")) words[c] = 1;
  words[':'] = 0;
  words[','] = 0;
  return words;
}();

DocumentSize document_size(const simdjson::internal::dom_parser_implementation& stage1,
                           const char* text, std::size_t size) {
  const std::uint32_t* at = stage1.structural_indexes.get();
  const std::size_t count = stage1.n_structural_indexes;
  DocumentSize need;
  need.tape_words = 2;  // the root's opening and closing words
  // A string's stored form (a 4-byte length, the unescaped bytes, a NUL) is never longer than the
  // distance to the next structural plus 3: escapes only shrink. Four structurals a step, each
  // into its own sums, keep the loads of the text's bytes independent of one another: this runs
  // at the speed of memory, about that of the first stage, instead of two and a half times slower.
  auto string_bytes = [](unsigned char c, std::uint32_t here, std::uint32_t next) -> std::size_t {
    return c == '"' ? next - here + 5 : 0;
  };
  std::size_t words[4] = {0, 0, 0, 0};
  std::size_t quoted[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 5 <= count; i += 4) {
    for (std::size_t k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[at[i + k]]);
      words[k] += kTapeWords[c];
      quoted[k] += string_bytes(c, at[i + k], at[i + k + 1]);
    }
  }
  for (; i < count; ++i) {
    auto c = static_cast<unsigned char>(text[at[i]]);
    words[0] += kTapeWords[c];
    // The last structural's successor is the end of the text.
    std::uint32_t next = i + 1 < count ? at[i + 1] : static_cast<std::uint32_t>(size);
    quoted[0] += string_bytes(c, at[i], next);
  }
  need.tape_words += words[0] + words[1] + words[2] + words[3];
  std::size_t all_quoted = quoted[0] + quoted[1] + quoted[2] + quoted[3];
  // simdjson copies strings in blocks and may write up to its padding past the last one.
  need.string_bytes = all_quoted + simdjson::SIMDJSON_PADDING + 64;
  return need;
}

// Room past the bound for the indexes simdjson's first stage writes ahead of those it keeps (it
// writes a 64-byte block's worth at a time).
constexpr std::size_t kStructuralSlack = 128;

// simdjson's parser needs a capacity of at least the text's length; a little headroom saves a
// reallocation when the next refresh is a little larger.
std::size_t parser_capacity(std::size_t size) {
  return std::max<std::size_t>(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, size + size / 16);
}

}  // namespace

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
  const std::size_t size = text.size();
  if (lean) {
    std::size_t most = structural_upper_bound(std::string_view(data, size));
    if (state.parser.allocate(std::max(size, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY)) !=
        simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
    // The worst-case array goes before the bounded one comes: the two never coexist. The first
    // stage writes up to a block's worth of indexes past the last one it keeps.
    auto& indexes = state.parser.implementation->structural_indexes;
    indexes.reset();
    indexes.reset(new (std::nothrow) std::uint32_t[most + kStructuralSlack]);
    if (!indexes) throw std::bad_alloc();
  } else if (state.parser.capacity() < size || !state.parser.implementation) {
    if (state.parser.allocate(parser_capacity(size)) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  auto* input = reinterpret_cast<const std::uint8_t*>(data);
  simdjson::internal::dom_parser_implementation& stages = *state.parser.implementation;

  simdjson::error_code code = stages.stage1(input, size, simdjson::stage1_mode::regular);
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  if (code != simdjson::SUCCESS) throw_syntax_error(text, source, code);

  DocumentSize need = document_size(stages, data, size);
  auto parsed = std::make_unique<JsonDocument::Parsed>();
  parsed->tape = state.pool->take(BufferRole::tape, need.tape_words * sizeof(std::uint64_t));
  parsed->strings = state.pool->take(BufferRole::strings, need.string_bytes);
  parsed->pool = state.pool;
  parsed->document.tape.reset(static_cast<std::uint64_t*>(parsed->tape.data()));
  parsed->document.string_buf.reset(static_cast<std::uint8_t*>(parsed->strings.data()));

  code = stages.stage2(parsed->document);
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  if (code == simdjson::NUMBER_ERROR) {
    // Perhaps an integer beyond 64 bits, which Python's json reads: parse it again as a double.
    if (std::optional<std::string> widened = widen_big_integers(text)) {
      throw WidenedText{std::move(*widened)};
    }
  }
  if (code != simdjson::SUCCESS) throw_syntax_error(text, source, code);
  // The bound above is what keeps stage 2 inside the tape; if it ever failed, memory is already
  // corrupt and nothing read from it can be trusted. The root's first word holds the length of
  // the tape.
  std::size_t written = parsed->document.tape[0] & simdjson::internal::JSON_VALUE_MASK;
  if (written > need.tape_words) std::abort();

  if (!keys_plainly_unique(parsed->document)) {
    refuse_duplicate_keys(parsed->document.root(), source);
  }
  return JsonDocument(std::move(parsed));
}

}  // namespace tarnwick_platform
