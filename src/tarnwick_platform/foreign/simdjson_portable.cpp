// The portable twin of the simdjson seam (simdjson_internals.hpp): simdjson's public API only.
// Always built: the tricks fall back on parse_document_portably when the check at first use does
// not vouch for the layout, and with TARNWICK_SIMDJSON_INTERNALS off (the `portable` preset) this
// file is the whole seam.
#include <algorithm>
#include <new>

#include "tarnwick_platform/foreign/simdjson_internals.hpp"
#include "tarnwick_platform/foreign/unique_keys.hpp"

namespace tarnwick_platform::foreign {

simdjson::error_code parse_document_portably(simdjson::dom::parser& parser, const char* data,
                                             std::size_t size, SimdjsonDocument& into) {
  // The parser's capacity with a little headroom, as the staged parse keeps it, so that a
  // slightly larger refresh does not reallocate.
  if (parser.capacity() < size) {
    const std::size_t capacity =
        std::max<std::size_t>(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, size + size / 16);
    if (parser.allocate(capacity) != simdjson::SUCCESS) throw std::bad_alloc();
  }
  // The text is padded already: no copy (realloc_if_needed = false).
  simdjson::error_code code = parser.parse_into_document(into.document, data, size, false).error();
  if (code == simdjson::MEMALLOC) throw std::bad_alloc();
  return code;
}

#if !TARNWICK_SIMDJSON_INTERNALS

SimdjsonDocument::~SimdjsonDocument() = default;

bool simdjson_internals_engaged() noexcept { return false; }

void engage_simdjson_internals(bool) noexcept {}

simdjson::error_code parse_document(simdjson::dom::parser& parser, const char* data,
                                    std::size_t size, bool /*lean*/,
                                    const std::shared_ptr<DocumentBufferPool>& /*pool*/,
                                    SimdjsonDocument& into) {
  return parse_document_portably(parser, data, size, into);
}

bool keys_plainly_unique(const simdjson::dom::document&) noexcept { return false; }

#endif

}  // namespace tarnwick_platform::foreign
