#include "dispatch_url.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "dispatch_command.hpp"
#include "input_error.hpp"

namespace tarnwick_host {
namespace {

constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX escapes of the user information, as URLs spell reserved characters in it.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool has_control_or_space(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// httplib's own names for its errors are one word ("Read"); say what happened.
std::string failure_text(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot connect";
    case httplib::Error::ConnectionTimeout:
      return "no connection within the time limit";
    case httplib::Error::Read:
      return "no answer within the time limit, or the connection broke while reading";
    case httplib::Error::Write:
      return "the connection broke while sending";
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification:
      return "the server's certificate is not trusted or does not match its name";
    default:
      return httplib::to_string(error);
  }
}

template <class Client>
void set_timeouts(Client& client, double seconds) {
  if (!std::isfinite(seconds)) seconds = 365.0 * 24 * 3600;
  auto limit =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
}

}  // namespace

// The POST under way, for abort_running on another thread.
struct DispatchUrl::Shared {
  std::mutex mutex;
  httplib::Client* client = nullptr;
  bool aborted = false;
};

DispatchUrl DispatchUrl::parse(const std::string& url, double timeout_seconds) {
  DispatchUrl target;
  target.timeout_seconds_ = timeout_seconds;
  target.shared_ = std::make_shared<Shared>();

  std::size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : lower(url.substr(0, scheme_end));
  std::size_t authority_begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(authority_begin, authority_end - authority_begin);
  std::string rest = url.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));  // a fragment is never sent

  std::string host_port = authority;
  bool userinfo_valid = true;
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    host_port = authority.substr(at + 1);
    std::string userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    auto user = percent_decoded(userinfo.substr(0, colon));
    auto password = percent_decoded(colon == std::string::npos ? "" : userinfo.substr(colon + 1));
    target.has_user_ = true;
    userinfo_valid = user.has_value() && password.has_value();
    if (userinfo_valid) {
      target.user_ = *user;
      target.password_ = *password;
    }
  }

  std::string path = rest.substr(0, rest.find('?'));
  bool has_query = rest.find('?') != std::string::npos;
  if (path.empty()) path = "/";
  target.path_and_query_ = path + (has_query ? rest.substr(rest.find('?')) : "");
  target.shown_ =
      (scheme.empty() ? "" : scheme + "://") + host_port + path + (has_query ? "?..." : "");

  auto refuse = [&](const std::string& why) {
    return InputError("--dispatch-url " + target.shown_ + ": " + why);
  };
  if (scheme != "http" && scheme != "https") {
    throw refuse("must start with http:// or https://");
  }
  if (host_port.empty() || host_port.front() == ':') throw refuse("names no host");
  if (has_control_or_space(url)) throw refuse("holds a space or a control character");
  if (!userinfo_valid) {
    throw refuse("the user information is not valid percent-encoding");
  }
  // The port, when given, must be a number: [v6]:port or host:port.
  std::size_t port_colon = host_port.rfind(':');
  std::size_t bracket = host_port.rfind(']');
  if (port_colon != std::string::npos && (bracket == std::string::npos || port_colon > bracket)) {
    std::string port = host_port.substr(port_colon + 1);
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      throw refuse("the port must be a number from 1 to 65535");
    }
  }
  target.scheme_host_port_ = scheme + "://" + host_port;
  return target;
}

void DispatchUrl::post(const std::string& body, const DispatchFence* fence) const {
  httplib::Client client(scheme_host_port_);
  set_timeouts(client, timeout_seconds_);
  client.enable_server_certificate_verification(true);
  if (std::filesystem::exists(kSystemTrustStore)) client.set_ca_cert_path(kSystemTrustStore);
  if (has_user_) client.set_basic_auth(user_, password_);
  if (!client.is_valid())
    throw DispatchError("POST to " + shown_ + ": cannot make a client for it");

  httplib::Headers headers;
  if (fence) headers.emplace("X-Tarnwick-Leader-Term", std::to_string(fence->term));
  {
    std::lock_guard lock(shared_->mutex);
    shared_->client = &client;
    shared_->aborted = false;
  }
  // The lease lapses before abort_running is called: a loss that came before the registration
  // above, and so found nothing to abort, is seen here.
  if (fence && fence->lease && !fence->lease->holds()) {
    std::lock_guard lock(shared_->mutex);
    shared_->client = nullptr;
    throw DispatchError("POST to " + shown_ +
                        " was aborted: this instance's leadership was lost or could not be "
                        "confirmed in time");
  }
  httplib::Result result = client.Post(path_and_query_, headers, body, "application/json");
  bool aborted = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->client = nullptr;
    aborted = shared_->aborted;
  }
  if (aborted) {
    throw DispatchError("POST to " + shown_ +
                        " was aborted: this instance's leadership was lost or could not be "
                        "confirmed in time");
  }
  if (!result) {
    throw DispatchError("POST to " + shown_ + " failed: " + failure_text(result.error()));
  }
  int status = result->status;
  if (status < 200 || status > 299) {
    throw DispatchError("POST to " + shown_ + " was answered with HTTP status " +
                        std::to_string(status));
  }
}

bool DispatchUrl::abort_running() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->client) return false;
  shared_->aborted = true;
  shared_->client->stop();  // shuts the socket down; the blocked exchange fails at once
  return true;
}

}  // namespace tarnwick_host
