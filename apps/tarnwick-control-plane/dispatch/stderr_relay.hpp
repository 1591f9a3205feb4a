// Copies a dispatch command's standard error to ours as lines that are safe to show: each line
// prefixed ("[dispatch:run-tests] ") and written with its time by log_line.hpp in one write(2),
// so that lines of different threads never interleave, and nothing in it can act on a terminal
// or a log viewer.
//
//   tarnwick_host::StderrRelay relay("[dispatch:run-tests] ");
//   relay.feed(bytes_read);   // any pieces: a character cut between two reads stays whole
//   relay.finish();           // at the end: the last line, if it had no newline
//
// Escaped: the C0 controls but tab, and DEL, as \xNN (a carriage return too, which would hide
// what came before it); the C1 controls (U+0080 to U+009F, which some terminals obey) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069, which
// reorder what is shown) as \uNNNN; each byte that is not part of valid UTF-8 (overlong forms and
// surrogates included) as \xNN. A line longer than about 4 KiB goes out in pieces, each a line.
//
// Thread-safety: one object per command; not shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick_host {

class StderrRelay {
 public:
  explicit StderrRelay(std::string prefix) : prefix_(std::move(prefix)) {}

  void feed(std::string_view bytes);
  void finish();

 private:
  void take(unsigned char byte);
  void take_complete_character();
  void spill_pending();
  void flush_line();

  std::string prefix_;
  std::string line_;
  unsigned char pending_[4] = {};  // the bytes of a character not yet complete
  std::size_t pending_size_ = 0;
  std::size_t pending_needed_ = 0;
};

}  // namespace tarnwick_host
