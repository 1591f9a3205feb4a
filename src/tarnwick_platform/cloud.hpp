// The cloud module: the catalogue of cloud providers that have an API, and the inventory sync.
//
// The control plane asks it two things: which providers have an API (before each sync, to see
// whether any of them has credentials), and to sync the trust registry (the default sync callback
// of the background loops). This is its least real form: the host fills the catalogue and installs
// the code that actually pulls an inventory into the registry.
//
//   namespace cloud = tarnwick_platform::cloud;
//   cloud::register_provider("aws");
//   cloud::register_provider("gcp");
//   cloud::install_inventory_source([](tarnwick_platform::registry::TrustRegistry& registry) {
//     // read each provider's inventory (credentials::with_secret gives the secret) and refresh
//     // `registry` with it
//   });
//   ...
//   for (const std::string& provider : cloud::providers_with_api()) { ... }
//   cloud::sync_all(registry);  // what the sync loop does by default
//
// Thread-safety: every function may be called from any thread at any time, also while the loops
// run and call `providers_with_api` and `sync_all`. The state is process-wide and lives until the
// process ends: it is never destroyed, so that a loop thread still running while the process exits
// never finds it gone.
//
// Pitfalls:
// - `providers_with_api` returns a snapshot; a provider registered or removed after the call does
//   not show in it.
// - `sync_all` calls the inventory source without holding any lock of this module, so a source may
//   call back into it (even install another source). A source replaced while it runs finishes its
//   run; the next `sync_all` calls the new one.
// - Two `sync_all` calls on different threads run the source at the same time: the source must be
//   safe for that, or the host must not call `sync_all` besides the loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_platform::registry {
class TrustRegistry;
}  // namespace tarnwick_platform::registry

namespace tarnwick_platform::cloud {

// The code that brings the registry up to date with the clouds' inventories. It runs on the thread
// that calls `sync_all` (in the background loops, "cp-sync"); whatever it throws reaches that
// caller unchanged.
using InventorySource = std::function<void(registry::TrustRegistry&)>;

// Returns the providers registered as having an API, in the order of their first registration.
// The vector is a copy: the caller may walk it while others change the catalogue. Throws only
// std::bad_alloc.
std::vector<std::string> providers_with_api();

// Adds `provider` at the end of the catalogue. Registering a provider that is already there
// changes nothing: it keeps its first position. Throws std::invalid_argument when `provider` is
// empty (a provider needs a name to have credentials under).
void register_provider(std::string provider);

// Removes `provider` from the catalogue; nothing happens when it is not there. The providers after
// it keep their order. Throws nothing of its own.
void unregister_provider(std::string_view provider);

// Empties the catalogue. Throws nothing of its own.
void clear_providers();

// Installs `source` as the inventory source, replacing the one installed before; an empty function
// uninstalls. A `sync_all` already running goes on with the source it started with. The source
// replaced is destroyed outside any lock of this module. Throws only std::bad_alloc, and then
// changes nothing.
void install_inventory_source(InventorySource source);

// Calls the installed inventory source with `registry` itself, on the calling thread, and returns
// when it returns. Does nothing when no source is installed. Throws whatever the source throws,
// unchanged. Holds no lock of this module while the source runs.
void sync_all(registry::TrustRegistry& registry);

}  // namespace tarnwick_platform::cloud
