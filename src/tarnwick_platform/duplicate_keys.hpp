// The repeated-key check of `JsonDocument::parse`: finds an object key that appears twice in one
// object and names it with its JSON pointer. Objects are visited depth first in document order,
// an object's own keys before the objects inside it; within an object the repeat named is the
// first one in the text.
//
//   tarnwick_platform::refuse_duplicate_keys(document.root(), "fleet.json");  // throws JsonError
//
// The check runs over every object of every document the library reads, so its cost must stay
// proportional to the document whatever its shape: small objects (records) compare their keys
// pairwise, large ones sort (key, position) pairs once. Sorting rather than hashing keeps the
// worst case at n log n key comparisons even for keys crafted to collide in a hash table.
#pragma once

#include <string>
#include <string_view>

#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform {

// A JsonError for a repeated key. `key()` is the key itself, for a reader whose keys may be
// secrets (a credentials file) and that words its own message without them.
class DuplicateKeyError : public JsonError {
 public:
  DuplicateKeyError(const std::string& message, std::string_view key)
      : JsonError(message), key_(key) {}
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Throws DuplicateKeyError "SOURCE: duplicate key "K" in the object at POINTER" for the first
// repeat in the order above; returns when no object under `root` repeats a key. Throws
// std::bad_alloc when memory runs out. Any thread; reads only the document.
void refuse_duplicate_keys(Value root, std::string_view source);

}  // namespace tarnwick_platform
