#include "tarnwick_platform/credentials.hpp"

#include <string.h>  // explicit_bzero

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tarnwick_platform::credentials {
namespace {

// Overwrites every byte the string owns, its spare capacity included, where the compiler may not
// drop the writes as dead.
void wipe(std::string& text) noexcept {
  text.resize(text.capacity());  // within capacity: no reallocation, no copy left behind
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// The bytes of one secret, in a buffer of its own that is never reallocated, wiped when the last
// owner lets go. Deliberately offers no way to print or stream it.
class SecretBytes {
 public:
  explicit SecretBytes(std::string_view secret)
      : size_(secret.size()), bytes_(std::make_unique<char[]>(size_ == 0 ? 1 : size_)) {
    secret.copy(bytes_.get(), size_);
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { explicit_bzero(bytes_.get(), size_); }

  std::string_view view() const noexcept { return {bytes_.get(), size_}; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

struct State {
  std::mutex mutex;
  // Shared so that `with_secret` can lend a secret without holding the lock or copying its bytes.
  std::map<std::string, std::shared_ptr<const SecretBytes>, std::less<>> secrets;
};

// Deliberately leaked: a daemon loop thread may still ask for credentials while the process exits
// and runs static destructors, so the store must outlive them all.
State& state() {
  static State* const instance = new State;
  return *instance;
}

// Wipes a string argument on every way out of the function that received it.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(text_); }

 private:
  std::string& text_;
};

}  // namespace

void set_credentials(std::string provider, std::string&& secret) {
  const WipeOnExit wipe_argument(secret);
  if (provider.empty()) {
    throw std::invalid_argument("credentials::set_credentials: the provider name is empty");
  }
  auto stored = std::make_shared<const SecretBytes>(secret);
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Swapping leaves the replaced secret in `stored`, to be released (and wiped) after the lock.
  s.secrets.try_emplace(std::move(provider)).first->second.swap(stored);
}

void remove_credentials(std::string_view provider) {
  std::shared_ptr<const SecretBytes> removed;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto where = s.secrets.find(provider); where != s.secrets.end()) {
    removed = std::move(where->second);
    s.secrets.erase(where);
  }
}

void clear_credentials() {
  std::map<std::string, std::shared_ptr<const SecretBytes>, std::less<>> removed;
  State& s = state();
  std::lock_guard lock(s.mutex);
  removed.swap(s.secrets);
}

bool has_credentials(const std::string& provider) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto where = s.secrets.find(provider);
  return where != s.secrets.end() && !where->second->empty();
}

bool with_secret(std::string_view provider,
                 const std::function<void(std::string_view secret)>& use) {
  std::shared_ptr<const SecretBytes> secret;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (const auto where = s.secrets.find(provider); where != s.secrets.end()) {
      secret = where->second;
    }
  }
  if (!secret || secret->empty()) {
    return false;
  }
  use(secret->view());
  return true;
}

}  // namespace tarnwick_platform::credentials
