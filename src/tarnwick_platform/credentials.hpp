// The credentials module: the secrets the platform holds for each cloud provider.
//
// The sync loop asks `has_credentials(provider)` for the providers the cloud module lists, and
// syncs only when one of them has a secret. An inventory source that talks to a cloud uses the
// secret through `with_secret`, which lends it for the duration of one call. This is the store's
// least real form: the host fills it, in memory, and nothing is persisted.
//
//   namespace credentials = tarnwick_platform::credentials;
//   credentials::set_credentials("aws", std::move(secret_from_the_host_vault));
//   if (credentials::has_credentials("aws")) { ... }
//   credentials::with_secret("aws", [&](std::string_view secret) {
//     client.authenticate(secret);  // use it; do not keep, log or print it
//   });
//   credentials::remove_credentials("aws");  // the stored bytes are wiped
//
// Thread-safety: every function may be called from any thread at any time, also while the loops
// run. The store is process-wide and lives until the process ends: it is never destroyed, so that
// a loop thread still running while the process exits never finds it gone.
//
// Secrets:
// - A secret is never logged, printed or written out by this module, and no exception thrown here
//   carries one in its message (provider names may appear there).
// - Its bytes are wiped (explicit_bzero) when it is replaced or removed, as soon as no
//   `with_secret` call is still using it. `set_credentials` takes the caller's string itself (an
//   rvalue: pass it with std::move) and wipes its whole buffer, so no copy is left behind in the
//   moved-from string, short ones included (a plain move would leave a short string's bytes in
//   its in-object buffer). The store then holds the only copy made through this module.
// - Nothing here keeps the memory from being swapped out or dumped with the process; that is the
//   host's business (mlock, core-dump limits).
//
// Pitfalls:
// - `with_secret` lends the secret only for the duration of `use`: a view or pointer kept after
//   `use` returns dangles and reads wiped bytes at best.
// - `use` runs without any lock of this module held, so it may call back into it; the secret it
//   was given stays valid and unchanged for the whole call even if another thread replaces or
//   removes that provider's credentials meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick_platform::credentials {

// Stores `secret` as the credentials of `provider`, replacing (and wiping) any stored before.
// `secret` is copied into the store, then every byte of the caller's string, spare capacity
// included, is zeroed and the string is left empty (it keeps its buffer). An empty secret is
// stored but counts as no credentials. Throws std::invalid_argument when `provider` is empty (the
// message names the problem, never the secret), std::bad_alloc when memory runs out; either way the
// store is unchanged and the caller's string is still wiped.
void set_credentials(std::string provider, std::string&& secret);

// Removes the credentials of `provider` and wipes their bytes; nothing happens when there are
// none. Throws nothing of its own.
void remove_credentials(std::string_view provider);

// Removes and wipes every stored secret. Throws nothing of its own.
void clear_credentials();

// True when a non-empty secret is stored for `provider` (exact, case-sensitive name). Reads only
// the store; never blocks beyond a short lock; throws nothing of its own.
bool has_credentials(const std::string& provider);

// When a non-empty secret is stored for `provider`, calls `use` once with a view of it, on the
// calling thread, and returns true; otherwise returns false without calling `use`. Whatever `use`
// throws propagates unchanged (this module adds no message). No lock is held while `use` runs.
bool with_secret(std::string_view provider,
                 const std::function<void(std::string_view secret)>& use);

}  // namespace tarnwick_platform::credentials
