// The fast path of the repeated-key check: one pass over a parsed document's tape that proves,
// for the documents the registry reads every refresh (lists of records of a handful of keys),
// that no object repeats a key.
//
//   if (!tarnwick_platform::foreign::keys_plainly_unique(document)) {
//     // a repeat, or an object too large to compare pairwise: let the full check decide and
//     // name the place
//   }
//
// The full check walks the document through simdjson's element views and keeps the path of
// every value for its message, which cost as much as the parse itself on a fleet of records; this
// pass reads the tape in order and compares the keys of each object as (length, first bytes)
// before it compares text. It never decides that a document is refused: it only answers "no
// repeat anywhere" or "ask the full check".
//
// Thread-safety: reads only the document; any thread.
//
// FOREIGN: the pass reads simdjson's tape and string buffer (simdjson_internals.hpp); its portable
// twin always answers "ask the full check".
#pragma once

#include <simdjson.h>

namespace tarnwick_platform::foreign {

// Returns true when no object of `document` repeats a key and none has more than 16 keys;
// false otherwise (the full check then decides), and always false when the tricks of
// simdjson_internals.hpp are off. Never throws.
bool keys_plainly_unique(const simdjson::dom::document& document) noexcept;

// The tape pass itself, whether or not the tricks are engaged: keys_plainly_unique's answer when
// they are, and what the check at first use proves. Never throws.
bool tape_keys_unique(const simdjson::dom::document& document) noexcept;

}  // namespace tarnwick_platform::foreign
