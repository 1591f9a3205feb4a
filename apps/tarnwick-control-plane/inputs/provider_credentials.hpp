// Cloud providers and their credentials, as the host program's command line gives them.
//
// `--provider NAME` (repeatable) registers a provider with an API in the cloud module's catalogue.
// Its secret comes from the first of these that has one:
//
// 1. the environment variable TARNWICK_CREDENTIALS_<NAME> (the name in upper case, every character
//    other than A-Z and 0-9 written as `_`);
// 2. the file `provider_<NAME>` in the directory $CREDENTIALS_DIRECTORY names (systemd's
//    credentials: `LoadCredential=provider:/etc/tarnwick/credentials` hands each file of that
//    directory over as `provider_<file name>`); the file holds the secret alone, one final newline
//    dropped;
// 3. the `--credentials FILE` JSON object that maps provider names to secrets:
//
//   {"aws": "AKIA...", "gcp": "ya29..."}
//
// The environment wins, as a deployment's environment usually overrides a file. A provider without
// a secret is registered all the same: the sync loop then finds no credentials for it. Entries of
// the file for providers that are not named are ignored.
//
//   auto statuses = tarnwick_host::register_providers({"aws"}, "creds.json", std::getenv);
//
// Secrets: a secret is handed to the credentials module (which wipes the copies it is given) and
// is never printed, logged or put into a message; errors name the file and a provider of the
// command line only. The
// file's text is wiped once it has been read.
//
// Thread-safety: changes the process-wide catalogue and credential store, which the loops may read
// meanwhile (both are safe for that); call it from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/input_file.hpp"

namespace tarnwick_host {

// How a named provider came out.
struct ProviderStatus {
  std::string name;
  // Where its secret came from: "environment", "credentials directory", "credentials file", or
  // empty for none.
  std::string credentials_from;
};

// The environment variable that holds `provider`'s secret.
std::string credentials_variable(const std::string& provider);

// The environment variable that names systemd's credentials directory, and the start of the name
// of a provider's file in it.
inline constexpr const char* kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view kCredentialFilePrefix = "provider_";

// Looks up an environment variable; returns null when it is not set (std::getenv fits).
using Environment = std::function<const char*(const char* name)>;

// Checks everything first, then registers each provider in order and stores the secrets found;
// a provider with no secret has any stored before removed (so that calling it again re-reads the
// secrets, as a reload does). Returns one status per distinct provider, in order. Throws
// InputError, before anything is registered or changed, for an empty provider name ("--provider:
// ..."), an unreadable credentials file or provider file of the credentials directory (at most
// `max_bytes`, the limit --max-settings-bytes sets), a credentials file that is not a JSON object,
// a repeated key, or an entry whose value is not text. Such a message names the file and, when the
// key is a provider named on the command line, that provider; it never quotes anything else of the
// file, keys included, since a secret may stand where a key belongs.
std::vector<ProviderStatus> register_providers(const std::vector<std::string>& providers,
                                               const std::optional<std::string>& credentials_file,
                                               const Environment& environment,
                                               std::uint64_t max_bytes = kDefaultSettingsBytes);

}  // namespace tarnwick_host
