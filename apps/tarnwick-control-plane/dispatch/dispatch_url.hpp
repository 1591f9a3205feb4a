// Hands one dispatch to an HTTP endpoint: a POST of the dispatch JSON, with a time limit.
//
//   auto target =
//   tarnwick_host::DispatchUrl::parse("https://ci:token@ci.example/hooks/tests", 30.0);
//   target.post("{\"node_ids\": [\"fra-01\"], \"mode\": \"quick\", \"parallel\": 1}");
//   target.shown();  // "https://ci.example/hooks/tests": what messages may print
//
// A user name and password in the URL become HTTP basic authentication; a query string is sent as
// written. Neither is ever printed: every message names the URL as `shown()` spells it, without
// the user information and with the query replaced by "?...". HTTPS verifies the server's
// certificate and host name against the system's trust store.
//
// The time limit bounds the whole POST, from the name lookup to the answer's last byte, however
// slowly the server sends. The answer's status decides; its body is read up to 64 KiB and thrown
// away (a longer one is cut there, which a 2xx status still counts as delivered), its headers up
// to 64 KiB in all. Nothing is ever decompressed: no Accept-Encoding is sent and a
// Content-Encoding is not undone. Redirects are not followed (a 3xx is a failure), no proxy of the
// environment is used, and nothing but http and https is spoken. (libcurl: it bounds a whole
// transfer where cpp-httplib bounds each read.)
//
// Thread-safety: `post` may be called from any thread, one call per object at a time (each call
// makes its own connection); `stop_running` from any thread. Make the first DispatchUrl before
// other threads use libcurl: `parse` sets libcurl up.
#pragma once

#include <memory>
#include <string>

#include "dispatch/dispatch_abort.hpp"
#include "dispatch/dispatch_fence.hpp"

namespace tarnwick_host {

class DispatchUrl {
 public:
  // Reads an http:// or https:// URL. Throws InputError ("SOURCE https://host: what is wrong";
  // `source` says where the URL came from, "--dispatch-url" or "TARNWICK_DISPATCH_URL") for
  // anything else; the message names the URL by its scheme and host alone. An '@' after the host
  // is refused: it cannot be told from a password holding an unencoded '/', '?' or '#'.
  // `timeout_seconds` > 0; infinity means no limit.
  static DispatchUrl parse(const std::string& url, double timeout_seconds,
                           const std::string& source = "--dispatch-url");

  // POSTs `body` as application/json. Returns on a 2xx answer; throws DispatchError (from
  // dispatch_command.hpp) for any other status, a network failure (refused, reset, timed out,
  // TLS), an answer whose headers are too large, running out of memory, or a stop by
  // `stop_running`, naming the shown URL. With a `fence` (an elected leader's dispatch) the
  // request carries the header X-Tarnwick-Leader-Term, is not sent when the fence's lease has
  // lapsed already, and is aborted once it lapses.
  void post(const std::string& body, const DispatchFence* fence = nullptr) const;

  // Drops the POST under way, if there is one, and says whether there was; `post` then throws a
  // DispatchError ending with `reason`. Any thread.
  bool stop_running(const std::string& reason) const noexcept { return abort_->stop(reason); }

  const std::string& shown() const noexcept { return shown_; }
  // Whether the URL holds a user name and password or a query, which may be a token.
  bool holds_secrets() const noexcept { return secrets_in_it_; }

 private:
  DispatchUrl() = default;
  void post_once(const std::string& body, const DispatchFence* fence) const;

  std::string scheme_host_port_;  // "http://host:8080", what the client connects to
  std::string path_and_query_;    // "/hooks/tests?token=..."
  std::string user_;
  std::string password_;
  bool has_user_ = false;
  bool secrets_in_it_ = false;
  std::string shown_;
  double timeout_seconds_ = 0.0;
  std::shared_ptr<DispatchAbort> abort_;
};

}  // namespace tarnwick_host
