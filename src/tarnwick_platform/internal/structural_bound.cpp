#include "tarnwick_platform/internal/structural_bound.hpp"

#include <cstdint>
#include <cstring>

namespace tarnwick_platform {
namespace {

// 16 bytes at a time through the compiler's portable vector extension: comparisons give 0 or -1
// per byte, so subtracting the masks counts. A byte counter holds at most 255 blocks' worth.
typedef std::uint8_t Bytes __attribute__((vector_size(16)));
constexpr std::size_t kWidth = sizeof(Bytes);
constexpr std::size_t kBlocksPerFlush = 255;

Bytes splat(std::uint8_t c) {
  Bytes v;
  for (std::size_t i = 0; i < kWidth; ++i) v[i] = c;
  return v;
}

// Bytes that end a scalar: operators, white space and quotes, as 0xFF per byte.
inline Bytes breaks(Bytes v, Bytes* op, Bytes* quote) {
  Bytes folded = v | splat(0x20);  // '[' and ']' fold onto '{' and '}'
  *op = (Bytes)((folded == splat('{')) | (folded == splat('}')) | (v == splat(':')) |
                (v == splat(',')));
  *quote = (Bytes)(v == splat('"'));
  Bytes space =
      (Bytes)((v == splat(' ')) | (v == splat('\t')) | (v == splat('\n')) | (v == splat('\r')));
  return *op | *quote | space;
}

bool breaks_scalar(unsigned char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',' || c == '"' ||
         c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t count_tail(const unsigned char* text, std::size_t from, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t i = from; i < size; ++i) {
    bool here = breaks_scalar(text[i]);
    bool before = i == 0 || breaks_scalar(text[i - 1]);
    bool is_op_or_quote =
        here && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r';
    count += is_op_or_quote || (!here && before);
  }
  return count;
}

}  // namespace

std::size_t structural_upper_bound(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (size <= kWidth) return count_tail(bytes, 0, size);
  std::size_t total = count_tail(bytes, 0, 1);
  // Blocks start at byte 1 so that the byte before each one can be loaded from memory.
  std::size_t at = 1;
  while (at + kWidth <= size) {
    Bytes counts = splat(0);
    for (std::size_t block = 0; block < kBlocksPerFlush && at + kWidth <= size; ++block) {
      Bytes here;
      Bytes before;
      std::memcpy(&here, bytes + at, kWidth);
      std::memcpy(&before, bytes + at - 1, kWidth);
      Bytes op;
      Bytes quote;
      Bytes ignored_op;
      Bytes ignored_quote;
      Bytes here_breaks = breaks(here, &op, &quote);
      Bytes before_breaks = breaks(before, &ignored_op, &ignored_quote);
      Bytes scalar_start = ~here_breaks & before_breaks;
      counts -= (Bytes)(op | quote | scalar_start);  // each 0xFF adds one
      at += kWidth;
    }
    for (std::size_t i = 0; i < kWidth; ++i) total += counts[i];
  }
  return total + count_tail(bytes, at, size);
}

}  // namespace tarnwick_platform
