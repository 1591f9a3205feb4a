// The one seam over simdjson's private layout. FOREIGN: the code behind this header (and
// unique_keys.cpp beside it) is the only code of the library that reads what simdjson marks as
// its own (the parser's stages and structural index array, a document's tape and string buffer,
// the words of a dom::element); CI keeps those names out of every other file.
//
// Three tricks live here, each worth its cost on the refresh and the selection:
//   - the staged parse: simdjson's first stage, then a tape and string buffer sized from its
//     structural indexes (not simdjson's worst case) and taken from a pool, then the second stage;
//     under memory pressure, an index array trimmed to a bound of the text;
//   - the element peek: a record's place on its tape, read from the view's two words, prefetched
//     by the selection's walk;
//   - the tape pass of keys_plainly_unique (unique_keys.hpp).
//
// Each has a portable twin written with simdjson's public API only (simdjson_portable.cpp): a
// parse into a document of simdjson's own allocation, no prefetch, "ask the full check". The
// build chooses with the CMake option TARNWICK_SIMDJSON_INTERNALS (ON by default; the
// `portable` preset turns it off and the whole suite runs on the twins). When the option is on,
// a check at first use parses a known text both ways and proves the layout (the element's field
// order and tape index, the tape's words, the staged parse's result); if anything differs, the
// tricks stay off for the process and the twins answer instead.
//
//   foreign::SimdjsonDocument parsed;
//   simdjson::error_code code = foreign::parse_document(parser, padded, size, false, pool, parsed);
//   foreign::ElementPrefetch prefetch;   // once per walk
//   prefetch(record);                    // a no-op unless the peek is engaged
//
// Thread-safety: every function may be called from any thread; a parser and a SimdjsonDocument
// are used by one thread at a time.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "tarnwick_platform/internal/document_buffers.hpp"

#ifndef TARNWICK_SIMDJSON_INTERNALS
#define TARNWICK_SIMDJSON_INTERNALS 0
#endif

namespace tarnwick_platform::foreign {

// A parsed document and the memory it lives in: buffers lent by a pool (the staged parse) or
// simdjson's own allocation (the twin). Gives lent buffers back to their pool when destroyed.
struct SimdjsonDocument {
  std::shared_ptr<DocumentBufferPool> pool;
  PageBuffer tape;
  PageBuffer strings;
  simdjson::dom::document document;
  bool lent = false;  // whether `document` views `tape` and `strings` (which it must not free)

  SimdjsonDocument() = default;
  SimdjsonDocument(const SimdjsonDocument&) = delete;
  SimdjsonDocument& operator=(const SimdjsonDocument&) = delete;
  ~SimdjsonDocument();
};

// Returns true when this build reads simdjson's private layout, the check at first use proved
// it and engage_simdjson_internals(false) has not turned it off. The first call runs the check
// (a few microseconds); later calls read a flag. Never throws.
bool simdjson_internals_engaged() noexcept;

// Turns the tricks off (false) or back on (true; only where built and proved) for the whole
// process, so that a benchmark can measure what they are worth. A document already parsed keeps
// the memory it was parsed into. Never throws.
void engage_simdjson_internals(bool on) noexcept;

// Parses `size` bytes at `data`, followed by simdjson::SIMDJSON_PADDING readable bytes, into
// `into`, with `parser`'s buffers. `lean` asks for a structural index array bounded from the
// text instead of simdjson's worst case (the retry after std::bad_alloc; the twin ignores it).
// Returns simdjson's error code (SUCCESS, or why the text was refused); throws std::bad_alloc
// when memory runs out.
simdjson::error_code parse_document(simdjson::dom::parser& parser, const char* data,
                                    std::size_t size, bool lean,
                                    const std::shared_ptr<DocumentBufferPool>& pool,
                                    SimdjsonDocument& into);

// The twin of parse_document, simdjson's public API only: a parse into a document of
// simdjson's own allocation. parse_document's answer whenever the tricks are off.
simdjson::error_code parse_document_portably(simdjson::dom::parser& parser, const char* data,
                                             std::size_t size, SimdjsonDocument& into);

// The element peek: starts fetching the tape words of a record the walk is about to read.
// Construct one per walk (it reads simdjson_internals_engaged() once); calling it is a no-op in
// the portable build or when the tricks are off.
class ElementPrefetch {
 public:
  ElementPrefetch() noexcept : engaged_(simdjson_internals_engaged()) {}

  void operator()(const simdjson::dom::element& element) const noexcept {
#if TARNWICK_SIMDJSON_INTERNALS
    if (!engaged_) return;
    // simdjson has no public way to name a view's place in memory: the view is two words, the
    // document and the tape index, in that order (proved at first use).
    struct TapeView {
      const simdjson::dom::document* document;
      std::size_t tape_index;
    };
    static_assert(sizeof(simdjson::dom::element) == sizeof(TapeView) &&
                  std::is_trivially_copyable_v<simdjson::dom::element>);
    TapeView view;
    std::memcpy(&view, &element, sizeof view);
    const std::uint64_t* words = view.document->tape.get() + view.tape_index;
    __builtin_prefetch(words);
    __builtin_prefetch(words + 8);
#else
    (void)element;
#endif
  }

 private:
  [[maybe_unused]] bool engaged_;
};

}  // namespace tarnwick_platform::foreign
