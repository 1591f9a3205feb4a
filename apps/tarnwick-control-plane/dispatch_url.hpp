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
// The time limit bounds the connection, and each read and each write of the exchange; a server
// that keeps trickling bytes can hold a POST longer.
//
// Thread-safety: `post` may be called from any thread, one call per object at a time (each call
// makes its own connection).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dispatch_fence.hpp"

namespace tarnwick_host {

class DispatchUrl {
 public:
  // Reads an http:// or https:// URL. Throws InputError ("--dispatch-url ...: what is wrong")
  // for anything else; the message shows the URL without its secrets. `timeout_seconds` > 0;
  // infinity means no limit.
  static DispatchUrl parse(const std::string& url, double timeout_seconds);

  // POSTs `body` as application/json. Returns on a 2xx answer; throws DispatchError (from
  // dispatch_command.hpp) for any other status or a network failure (refused, reset, timed out,
  // TLS), naming the shown URL. With a `fence` (an elected leader's dispatch) the request carries
  // the header X-Tarnwick-Leader-Term, and fails without waiting further once `abort_running`
  // has ended it.
  void post(const std::string& body, const DispatchFence* fence = nullptr) const;

  // Ends the POST under way, if there is one (its connection is shut down, so that `post` fails
  // at once), and says whether there was. For the leader lock when leadership is lost. Any thread.
  bool abort_running() const;

  const std::string& shown() const noexcept { return shown_; }

 private:
  DispatchUrl() = default;

  std::string scheme_host_port_;  // "http://host:8080", what the client connects to
  std::string path_and_query_;    // "/hooks/tests?token=..."
  std::string user_;
  std::string password_;
  bool has_user_ = false;
  std::string shown_;
  double timeout_seconds_ = 0.0;

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick_host
