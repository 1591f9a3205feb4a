#include "tarnwick_platform/credentials.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tarnwick_platform/detail/no_destructor.hpp"
#include "tarnwick_platform/detail/secret_string.hpp"

namespace tarnwick_platform::credentials {
namespace {

struct State {
  std::mutex mutex;
  // Shared so that `with_secret` can lend a secret without holding the lock or copying its bytes.
  std::map<std::string, std::shared_ptr<const detail::SecretString>, std::less<>> secrets;
};

// Never destroyed: a daemon loop thread may still ask for credentials while the process exits.
State& state() {
  static detail::NoDestructor<State> instance;
  return *instance;
}

}  // namespace

void set_credentials(std::string provider, std::string&& secret) {
  const detail::WipeOnExit wipe_argument(secret);
  if (provider.empty()) {
    throw std::invalid_argument("credentials::set_credentials: the provider name is empty");
  }
  auto stored = std::make_shared<const detail::SecretString>(secret);
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Swapping leaves the replaced secret in `stored`, to be released (and wiped) after the lock.
  s.secrets.try_emplace(std::move(provider)).first->second.swap(stored);
}

void remove_credentials(std::string_view provider) {
  std::shared_ptr<const detail::SecretString> removed;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (const auto where = s.secrets.find(provider); where != s.secrets.end()) {
    removed = std::move(where->second);
    s.secrets.erase(where);
  }
}

void clear_credentials() {
  std::map<std::string, std::shared_ptr<const detail::SecretString>, std::less<>> removed;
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
  std::shared_ptr<const detail::SecretString> secret;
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
