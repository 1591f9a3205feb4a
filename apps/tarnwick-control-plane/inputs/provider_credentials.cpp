#include "inputs/provider_credentials.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "inputs/input_error.hpp"
#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/credentials.hpp"
#include "tarnwick_platform/detail/secret_string.hpp"
#include "tarnwick_platform/duplicate_keys.hpp"
#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_host {
namespace {

using tarnwick_platform::detail::SecretString;

// Puts the secret of `provider` in the credentials directory into `secret` and returns true, or
// returns false when the directory has no file for it (a provider whose name cannot be a file name
// has none). A file read is wiped once its secret is copied.
bool read_directory_secret(const std::string& directory, const std::string& provider,
                           std::uint64_t max_bytes, SecretString& secret) {
  if (provider.find('/') != std::string::npos) return false;
  std::string path = directory + "/" + std::string(kCredentialFilePrefix) + provider;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return false;
  SecretString text{
      read_input_file(path, {.max_bytes = max_bytes, .option = "--max-settings-bytes"})};
  std::string_view value = text.view();
  // A file written with echo or an editor ends in a newline that is no part of the secret.
  if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  secret.assign(value);
  return true;
}

}  // namespace

std::string credentials_variable(const std::string& provider) {
  std::string name = "TARNWICK_CREDENTIALS_";
  for (char c : provider) {
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += c;
    } else {
      name += '_';
    }
  }
  return name;
}

std::vector<ProviderStatus> register_providers(const std::vector<std::string>& providers,
                                               const std::optional<std::string>& credentials_file,
                                               const Environment& environment,
                                               std::uint64_t max_bytes) {
  std::vector<std::string> names;
  for (const std::string& provider : providers) {
    if (provider.empty()) throw InputError("--provider: a provider needs a name");
    if (std::find(names.begin(), names.end(), provider) == names.end()) names.push_back(provider);
  }

  // Each entry: the provider, and the secret once found (moved into the store at the end).
  struct Found {
    ProviderStatus status;
    SecretString secret;
  };
  std::vector<Found> found(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) found[i].status.name = names[i];

  // A key of the file is shown only when it is a provider of the command line: anything else may
  // be a secret typed where a name belongs.
  auto key_text = [&](std::string_view key, std::size_t position) {
    if (std::find(names.begin(), names.end(), key) != names.end()) {
      return "of provider \"" + std::string(key) + "\"";
    }
    return "of entry " + std::to_string(position) + " (its key is not shown: it is no provider " +
           "named with --provider, and could be a secret)";
  };

  if (credentials_file) {
    const std::string& source = *credentials_file;
    SecretString text{
        read_input_file(source, {.max_bytes = max_bytes, .option = "--max-settings-bytes"})};
    std::optional<tarnwick_platform::JsonDocument> document;
    try {
      // The parser's messages name the place of an error, never the text around it.
      document.emplace(tarnwick_platform::JsonDocument::parse(text.view(), source));
    } catch (const tarnwick_platform::DuplicateKeyError& e) {
      // Its message quotes the key and the path to it.
      bool named = std::find(names.begin(), names.end(), e.key()) != names.end();
      throw InputError(source + ": a key is repeated" +
                       (named ? " (provider \"" + e.key() + "\")"
                              : std::string(" (not shown: it is no provider named with "
                                            "--provider, and could be a secret)")));
    } catch (const tarnwick_platform::JsonError& e) {
      throw InputError(e.what());
    } catch (const std::bad_alloc&) {
      throw InputError(source + ": not enough memory to read it");
    }
    simdjson::dom::object entries;
    if (document->root().get_object().get(entries) != simdjson::SUCCESS) {
      throw InputError(source + ": the credentials must be a JSON object of provider names to " +
                       "secrets");
    }
    std::size_t position = 0;
    for (auto entry : entries) {
      ++position;
      std::string_view secret;
      if (entry.value.get_string().get(secret) != simdjson::SUCCESS) {
        throw InputError(source + ": the credentials " + key_text(entry.key, position) +
                         " must be text");
      }
      for (Found& f : found) {
        if (f.status.name == entry.key) {
          f.secret.assign(secret);
          f.status.credentials_from = "credentials file";
        }
      }
    }
  }

  const char* directory = environment ? environment(kCredentialsDirectoryVariable) : nullptr;
  if (directory != nullptr && *directory != '\0') {
    for (Found& f : found) {
      if (read_directory_secret(directory, f.status.name, max_bytes, f.secret)) {
        f.status.credentials_from = "credentials directory";
      }
    }
  }

  for (Found& f : found) {
    const char* value =
        environment ? environment(credentials_variable(f.status.name).c_str()) : nullptr;
    if (value != nullptr) {
      f.secret.assign(value);
      f.status.credentials_from = "environment";
    }
    if (f.secret.empty()) f.status.credentials_from.clear();
  }

  std::vector<ProviderStatus> statuses;
  for (Found& f : found) {
    tarnwick_platform::cloud::register_provider(f.status.name);
    if (!f.secret.empty()) {
      tarnwick_platform::credentials::set_credentials(f.status.name, f.secret.hand_over());
    } else {
      // On a reload: a secret that is gone from every source is gone from the store too.
      tarnwick_platform::credentials::remove_credentials(f.status.name);
    }
    statuses.push_back(f.status);
  }
  return statuses;
}

}  // namespace tarnwick_host
