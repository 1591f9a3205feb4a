// Keeping a secret's bytes from lingering in memory: `wipe` for a string one is handed,
// `WipeOnExit` for a string argument, `SecretString` for a secret one holds.
//
//   void store(std::string&& secret) {
//     const detail::WipeOnExit wipe_argument(secret);  // the caller's bytes go, however we leave
//     // A copy, wiped when it goes:
//     auto kept = std::make_shared<const detail::SecretString>(secret);
//     ...
//   }
//
// The writes go through explicit_bzero, which the compiler may not drop as dead stores. A
// SecretString offers no way to print or stream it, and cannot be copied (a copy would be one more
// place to wipe).
//
// Thread-safety: as std::string (one object, one thread at a time, or only const use).
#pragma once

#include <string.h>  // explicit_bzero

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick_platform::detail {

// Overwrites every byte `text` owns with zeros, its spare capacity included, and leaves it empty
// with its buffer kept. Never throws, never allocates.
inline void wipe(std::string& text) noexcept {
  text.resize(text.capacity());  // within capacity: no reallocation, no copy left behind
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// Wipes a string it does not own on every way out of the scope that holds the guard.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

// The text of one secret, wiped when it is replaced and when the object goes.
class SecretString {
 public:
  SecretString() noexcept = default;
  // Copies `text`. Throws std::bad_alloc.
  explicit SecretString(std::string_view text) : text_(text) {}
  // Takes the buffer of `text` and wipes whatever stays behind in it (a short string keeps its
  // bytes inside the string object itself, which moving does not clear). Never throws.
  explicit SecretString(std::string&& text) noexcept : text_(std::move(text)) { wipe(text); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(text_); }

  // Wipes the current text, then copies `text` in. Throws std::bad_alloc.
  void assign(std::string_view text) {
    wipe(text_);
    text_.assign(text);
  }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // This object's own string, for a receiver that takes a string rvalue (credentials'
  // set_credentials): no copy is made, and whatever the receiver leaves in it is still wiped when
  // this object goes.
  std::string&& hand_over() noexcept { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace tarnwick_platform::detail
