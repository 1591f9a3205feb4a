// FOREIGN: reads simdjson's tape and string buffer (simdjson_internals.hpp).
#include "tarnwick_platform/foreign/unique_keys.hpp"

#include <cstdint>
#include <cstring>

namespace tarnwick_platform::foreign {
namespace {

constexpr std::size_t kMostKeysCompared = 16;

// A key's place in the string buffer: a 4-byte length, the bytes, a NUL. The first eight bytes
// (the length and up to four bytes of text, then the NUL or what follows: the buffer is padded)
// tell almost every pair of different keys apart without a call to memcmp.
struct Key {
  const std::uint8_t* at;
  std::uint64_t head;
};

bool same_key(const Key& a, const Key& b) noexcept {
  if (a.head != b.head) return false;
  std::uint32_t length;
  std::memcpy(&length, a.at, sizeof length);
  return length <= 4 || std::memcmp(a.at + 4, b.at + 4, length) == 0;
}

}  // namespace

bool tape_keys_unique(const simdjson::dom::document& document) noexcept {
  const std::uint64_t* tape = document.tape.get();
  const std::uint8_t* strings = document.string_buf.get();
  const std::size_t length = tape[0] & simdjson::internal::JSON_VALUE_MASK;
  Key keys[kMostKeysCompared];
  for (std::size_t i = 1; i + 1 < length;) {
    const auto type = static_cast<char>(tape[i] >> 56);
    if (type == 'l' || type == 'u' || type == 'd') {
      i += 2;  // a number's second word is its value
      continue;
    }
    if (type != '{') {
      ++i;
      continue;
    }
    // The object's fields: a key word, then a value, whose containers are hopped over through
    // the index of the word after their closing one (the low 32 bits of the opening word).
    std::size_t count = 0;
    bool holds_containers = false;
    std::size_t j = i + 1;
    while (static_cast<char>(tape[j] >> 56) != '}') {
      if (count == kMostKeysCompared) return false;
      Key key;
      key.at = strings + (tape[j] & simdjson::internal::JSON_VALUE_MASK);
      std::memcpy(&key.head, key.at, sizeof key.head);
      std::uint32_t key_length;
      std::memcpy(&key_length, key.at, sizeof key_length);
      if (key_length < 3) {
        // Bytes past the NUL are not the key's: keep only the length, the text and the NUL.
        key.head &= (std::uint64_t{1} << (8 * (4 + key_length + 1))) - 1;
      }
      for (std::size_t k = 0; k < count; ++k) {
        if (same_key(keys[k], key)) return false;
      }
      keys[count++] = key;
      std::size_t value = j + 1;
      const auto value_type = static_cast<char>(tape[value] >> 56);
      if (value_type == '{' || value_type == '[') {
        holds_containers = true;
        j = static_cast<std::uint32_t>(tape[value]);
      } else if (value_type == 'l' || value_type == 'u' || value_type == 'd') {
        j = value + 2;
      } else {
        j = value + 1;
      }
    }
    // A flat object (a record) is done with; one holding containers is walked into next, so
    // that the objects inside it are checked too.
    i = holds_containers ? i + 1 : j + 1;
  }
  return true;
}

}  // namespace tarnwick_platform::foreign
