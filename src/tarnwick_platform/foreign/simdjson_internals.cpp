// FOREIGN: reads simdjson's private layout (see simdjson_internals.hpp). Built only when the CMake
// option TARNWICK_SIMDJSON_INTERNALS is on; CMake pins the simdjson versions it was proved on.
#include "tarnwick_platform/foreign/simdjson_internals.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "tarnwick_platform/foreign/unique_keys.hpp"
#include "tarnwick_platform/internal/structural_bound.hpp"

#if !TARNWICK_SIMDJSON_INTERNALS
#error "simdjson_internals.cpp is built only with TARNWICK_SIMDJSON_INTERNALS=1"
#endif

namespace tarnwick_platform::foreign {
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

simdjson::error_code parse_in_stages(simdjson::dom::parser& parser, const char* data,
                                     std::size_t size, bool lean,
                                     const std::shared_ptr<DocumentBufferPool>& pool,
                                     SimdjsonDocument& into) {
  if (lean) {
    std::size_t most = structural_upper_bound(std::string_view(data, size));
    if (parser.allocate(std::max(size, simdjson::dom::MINIMAL_DOCUMENT_CAPACITY)) !=
        simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
    // The worst-case array goes before the bounded one comes: the two never coexist. The first
    // stage writes up to a block's worth of indexes past the last one it keeps.
    auto& indexes = parser.implementation->structural_indexes;
    indexes.reset();
    indexes.reset(new (std::nothrow) std::uint32_t[most + kStructuralSlack]);
    if (!indexes) throw std::bad_alloc();
  } else if (parser.capacity() < size || !parser.implementation) {
    if (parser.allocate(parser_capacity(size)) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  auto* input = reinterpret_cast<const std::uint8_t*>(data);
  simdjson::internal::dom_parser_implementation& stages = *parser.implementation;

  simdjson::error_code code = stages.stage1(input, size, simdjson::stage1_mode::regular);
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  if (code != simdjson::SUCCESS) return code;

  DocumentSize need = document_size(stages, data, size);
  into.tape = pool->take(BufferRole::tape, need.tape_words * sizeof(std::uint64_t));
  into.strings = pool->take(BufferRole::strings, need.string_bytes);
  into.pool = pool;
  into.document.tape.reset(static_cast<std::uint64_t*>(into.tape.data()));
  into.document.string_buf.reset(static_cast<std::uint8_t*>(into.strings.data()));
  into.lent = true;

  code = stages.stage2(into.document);
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  if (code != simdjson::SUCCESS) return code;
  // The bound above is what keeps stage 2 inside the tape; if it ever failed, memory is already
  // corrupt and nothing read from it can be trusted. The root's first word holds the length of
  // the tape.
  std::size_t written = into.document.tape[0] & simdjson::internal::JSON_VALUE_MASK;
  if (written > need.tape_words) std::abort();
  return simdjson::SUCCESS;
}

// The view's two words, as ElementPrefetch reads them.
struct TapeView {
  const simdjson::dom::document* document;
  std::size_t tape_index;
};

TapeView view_of(const simdjson::dom::element& element) {
  TapeView view;
  std::memcpy(&view, &element, sizeof view);
  return view;
}

char tape_type(const simdjson::dom::document& document, std::size_t index) {
  return static_cast<char>(document.tape[index] >> 56);
}

// The check at first use. Each step reads only what the steps before it proved, so that a
// layout it does not vouch for is never followed as a pointer.
bool layout_proved() noexcept {
  try {
    // A text of every kind of tape word: containers, a key and a string, 64-bit numbers (two
    // words each), literals.
    constexpr std::string_view kText =
        R"({"k":[7,-2,2.5,"v",true,null],"z":{"a":1,"b":18446744073709551615}})";
    const simdjson::padded_string text(kText);
    simdjson::dom::parser reference_parser;
    simdjson::dom::document reference;
    simdjson::dom::element root;
    if (reference_parser.parse_into_document(reference, text).get(root) != simdjson::SUCCESS) {
      return false;
    }
    // The element: the document first, then the tape index (the root's word is the second).
    const TapeView root_view = view_of(root);
    if (root_view.document != &reference || root_view.tape_index != 1) return false;
    simdjson::dom::array list;
    if (root["k"].get(list) != simdjson::SUCCESS || list.size() != 6) return false;
    const std::size_t expected_index[] = {4, 6, 8, 10, 11, 12};  // numbers take two words
    const char expected_type[] = {'l', 'l', 'd', '"', 't', 'n'};
    std::size_t i = 0;
    for (simdjson::dom::element item : list) {
      const TapeView view = view_of(item);
      if (view.document != &reference || view.tape_index != expected_index[i]) return false;
      i++;
    }
    // The tape: its length in the root's word, each word's type in its top byte, a number's
    // value in the word after it, a string's length and bytes in the string buffer.
    const std::size_t length = reference.tape[0] & simdjson::internal::JSON_VALUE_MASK;
    if (tape_type(reference, 0) != 'r' || length < 13) return false;
    for (std::size_t k = 0; k < 6; ++k) {
      if (tape_type(reference, expected_index[k]) != expected_type[k]) return false;
    }
    if (reference.tape[5] != 7) return false;
    const std::uint8_t* string =
        reference.string_buf.get() + (reference.tape[10] & simdjson::internal::JSON_VALUE_MASK);
    std::uint32_t string_length;
    std::memcpy(&string_length, string, sizeof string_length);
    if (string_length != 1 || string[4] != 'v' || string[5] != 0) return false;

    // The staged parse: the same tape, word for word, and the same strings.
    simdjson::dom::parser parser;
    SimdjsonDocument staged;
    auto pool = std::make_shared<DocumentBufferPool>();
    if (parse_in_stages(parser, text.data(), text.size(), false, pool, staged) !=
        simdjson::SUCCESS) {
      return false;
    }
    if ((staged.document.tape[0] & simdjson::internal::JSON_VALUE_MASK) != length) return false;
    for (std::size_t k = 0; k < length; ++k) {
      const std::uint64_t mask = simdjson::internal::JSON_VALUE_MASK;
      const bool points_at_a_string = tape_type(reference, k) == '"';
      const std::uint64_t want = points_at_a_string ? reference.tape[k] & ~mask : reference.tape[k];
      const std::uint64_t got =
          points_at_a_string ? staged.document.tape[k] & ~mask : staged.document.tape[k];
      if (want != got) return false;
    }
    if (simdjson::to_string(staged.document.root()) != simdjson::to_string(root)) return false;

    // The tape pass of the key check: a repeat is seen, distinct keys are not taken for one.
    simdjson::dom::document repeated;
    const simdjson::padded_string repeated_text(std::string_view(R"({"a":1,"b":{"c":2,"c":3}})"));
    if (reference_parser.parse_into_document(repeated, repeated_text).error() !=
        simdjson::SUCCESS) {
      return false;
    }
    return tape_keys_unique(reference) && !tape_keys_unique(repeated);
  } catch (...) {
    return false;
  }
}

std::atomic<bool>& engaged_flag() noexcept {
  static std::atomic<bool> flag{layout_proved()};
  return flag;
}

bool layout_proved_once() noexcept {
  static const bool proved = engaged_flag().load();
  return proved;
}

}  // namespace

SimdjsonDocument::~SimdjsonDocument() {
  if (lent) {
    // simdjson's document would delete[] what it points at: these are mappings, not arrays.
    (void)document.tape.release();
    (void)document.string_buf.release();
  }
  if (pool) {
    pool->give_back(BufferRole::tape, std::move(tape));
    pool->give_back(BufferRole::strings, std::move(strings));
  }
}

bool simdjson_internals_engaged() noexcept {
  return engaged_flag().load(std::memory_order_relaxed);
}

void engage_simdjson_internals(bool on) noexcept {
  const bool proved = layout_proved_once();
  engaged_flag().store(on && proved, std::memory_order_relaxed);
}

simdjson::error_code parse_document(simdjson::dom::parser& parser, const char* data,
                                    std::size_t size, bool lean,
                                    const std::shared_ptr<DocumentBufferPool>& pool,
                                    SimdjsonDocument& into) {
  if (!simdjson_internals_engaged()) return parse_document_portably(parser, data, size, into);
  return parse_in_stages(parser, data, size, lean, pool, into);
}

bool keys_plainly_unique(const simdjson::dom::document& document) noexcept {
  return simdjson_internals_engaged() && tape_keys_unique(document);
}

}  // namespace tarnwick_platform::foreign
