#include "tarnwick_platform/cloud.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tarnwick_platform/detail/no_destructor.hpp"

namespace tarnwick_platform::cloud {
namespace {

struct State {
  std::mutex mutex;
  std::vector<std::string> providers;  // registration order, no duplicates
  // Shared so that `sync_all` takes it out under the lock with a pointer copy, and a source that is
  // replaced while it runs stays alive until its run ends.
  std::shared_ptr<const InventorySource> source;
};

// Never destroyed: a daemon loop thread may still call into this module while the process exits.
State& state() {
  static detail::NoDestructor<State> instance;
  return *instance;
}

}  // namespace

std::vector<std::string> providers_with_api() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.providers;
}

void register_provider(std::string provider) {
  if (provider.empty()) {
    throw std::invalid_argument("cloud::register_provider: the provider name is empty");
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (std::find(s.providers.begin(), s.providers.end(), provider) == s.providers.end()) {
    s.providers.push_back(std::move(provider));
  }
}

void unregister_provider(std::string_view provider) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::erase(s.providers, provider);
}

void clear_providers() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.providers.clear();
}

void install_inventory_source(InventorySource source) {
  std::shared_ptr<const InventorySource> installed;
  if (source) {
    installed = std::make_shared<const InventorySource>(std::move(source));
  }
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.source.swap(installed);
  }
  // `installed` now holds the previous source; it is released here, outside the lock, so that its
  // destructor may call back into this module.
}

void sync_all(registry::TrustRegistry& registry) {
  std::shared_ptr<const InventorySource> source;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    source = s.source;
  }
  if (source) {
    (*source)(registry);
  }
}

}  // namespace tarnwick_platform::cloud
