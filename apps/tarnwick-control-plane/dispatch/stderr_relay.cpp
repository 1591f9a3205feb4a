#include "dispatch/stderr_relay.hpp"

#include <cstdint>
#include <cstdio>

#include "inputs/log_line.hpp"

namespace tarnwick_host {
namespace {

// Longer lines are cut into pieces of about this size, each a line of its own.
constexpr std::size_t kLinePieceBytes = 4096;

void append_byte_escape(std::string& out, unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  out += text;
}

bool reorders_text(std::uint32_t code_point) {
  return (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

// How many bytes a character that starts with `lead` has (2 to 4); 0 when no character starts so.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// Whether `byte` may follow the bytes of `pending` (Unicode's table of well-formed UTF-8, which
// leaves out overlong forms, surrogates and code points past U+10FFFF).
bool continues(const unsigned char* pending, std::size_t size, unsigned char byte) {
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (size == 1) {
    switch (pending[0]) {
      case 0xe0:
        low = 0xa0;
        break;
      case 0xed:
        high = 0x9f;
        break;
      case 0xf0:
        low = 0x90;
        break;
      case 0xf4:
        high = 0x8f;
        break;
      default:
        break;
    }
  }
  return byte >= low && byte <= high;
}

}  // namespace

void StderrRelay::feed(std::string_view bytes) {
  for (char c : bytes) take(static_cast<unsigned char>(c));
}

void StderrRelay::finish() {
  spill_pending();
  if (!line_.empty()) flush_line();
}

void StderrRelay::take(unsigned char byte) {
  if (pending_size_ > 0) {
    if (continues(pending_, pending_size_, byte)) {
      pending_[pending_size_++] = byte;
      if (pending_size_ == pending_needed_) take_complete_character();
      return;
    }
    spill_pending();  // then `byte` starts afresh
  }
  if (byte == '\n') {
    flush_line();
  } else if (byte == '\t' || (byte >= 0x20 && byte < 0x7f)) {
    line_ += static_cast<char>(byte);
  } else if (std::size_t length = sequence_length(byte); length > 0) {
    pending_[0] = byte;
    pending_size_ = 1;
    pending_needed_ = length;
    return;  // no cut inside a character
  } else {
    append_byte_escape(line_, byte);  // C0, DEL, or a byte no character starts with
  }
  if (line_.size() >= kLinePieceBytes) flush_line();
}

void StderrRelay::take_complete_character() {
  std::uint32_t code_point = pending_[0] & (0xff >> (pending_needed_ + 1));
  for (std::size_t i = 1; i < pending_size_; ++i)
    code_point = code_point << 6 | (pending_[i] & 0x3f);
  if (code_point <= 0x9f || reorders_text(code_point)) {
    char text[12];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code_point));
    line_ += text;
  } else {
    line_.append(reinterpret_cast<const char*>(pending_), pending_size_);
  }
  pending_size_ = 0;
  if (line_.size() >= kLinePieceBytes) flush_line();
}

// The bytes of a character that did not complete, each escaped.
void StderrRelay::spill_pending() {
  for (std::size_t i = 0; i < pending_size_; ++i) append_byte_escape(line_, pending_[i]);
  pending_size_ = 0;
}

void StderrRelay::flush_line() {
  // Our own stderr gone: nothing better to do with the line.
  (void)write_log_line(prefix_ + line_);
  line_.clear();
}

}  // namespace tarnwick_host
