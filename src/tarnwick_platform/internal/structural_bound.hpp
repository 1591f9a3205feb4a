// An upper bound on how many structural indexes simdjson's first stage finds in a text, read in
// one pass over the bytes without knowing where strings begin and end.
//
// simdjson sizes its structural index array for the worst case, one 4-byte index per byte of
// text: for a 260 MB fleet file that is a gigabyte of address space, which a host under
// `ulimit -v` or strict overcommit may not have. JsonParser falls back to an array of this bound
// when the worst case does not fit (json_document.cpp):
//
//   std::size_t most = tarnwick_platform::structural_upper_bound(text);   // ~40% of the text
//
// The first stage marks operators ({ } [ ] : ,), the start of every string (its quote) and the
// start of every other scalar (a byte that is neither an operator nor white space nor a quote,
// after one that is), all outside strings. Counting every operator byte, every quote and every
// such start anywhere in the text, strings included, can only count more.
//
// Thread-safety: a pure function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick_platform {

// Returns a number no smaller than the count of structural indexes simdjson's first stage
// writes for `text`. Never throws; reads only `text`.
std::size_t structural_upper_bound(std::string_view text) noexcept;

}  // namespace tarnwick_platform
