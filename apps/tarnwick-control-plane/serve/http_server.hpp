// A small HTTP/1.1 server for a few GET endpoints that no client can block: one event thread
// (Boost.Asio) reads every request and writes every answer, and answers that take long to make
// are made on a pool of their own, so that a quick endpoint (a health probe) answers at once
// whatever the other clients do.
//
//   tarnwick_host::HttpServer server(
//       "127.0.0.1", 9464,                        // binds now: a refusal throws HttpBindError
//       [](const tarnwick_host::HttpRequest& request) {
//         if (request.path == "/healthz") return tarnwick_host::HttpRoute::quick([] {
//           return tarnwick_host::HttpAnswer{200, "text/plain; charset=utf-8", "ok\n"};
//         });
//         ...
//       });
//   server.start();   // the event thread and the pool start
//   server.port();    // the port bound (useful with port 0)
//   server.stop();    // closes every connection at once, joins the threads
//
// What every connection is held to (HttpLimits, defaults below):
// - A connection with nothing to read is closed after `idle_timeout` (a new one as a kept-alive
//   one); a request must be read whole within `request_deadline` of its first byte; an answer
//   must be taken by the client within `write_deadline`. Nothing a client does resets these.
// - The header block is at most `max_header_bytes` and `max_header_fields` fields (431 and the
//   connection closed otherwise); a body at most `max_body_bytes` (413), read and dropped.
// - At most `max_connections` at once. One more evicts the connection that has waited longest
//   for its request (idle or still sending it), so that a new client always gets in; an accept
//   that finds the process out of descriptors evicts one as well and retries shortly after.
//   connection_cap_for() derives the cap from the descriptor limit, keeping a reserve for the
//   rest of the process.
// - Pipelined requests are answered one after the other, in order; a request whose answer is
//   still being made holds the ones behind it.
// - Range is not implemented: a Range header is ignored and the whole answer sent (200).
// - Nagle is off and header and body go out in one write; the listen backlog is SOMAXCONN;
//   SO_REUSEPORT is never set, so a port another socket listens on is refused.
// - A slow answer (`HttpRoute::slow`) is made on the pool; while `max_slow_pending` of them are
//   being made or wait, another gets 503 with Retry-After.
// - GET and HEAD are handed to the router; HEAD gets GET's headers without the body. Other
//   methods too (the router decides, usually 404). A request that cannot be read gets 400.
//
// Thread-safety: construct, `start` and `stop` on one controlling thread. The router and quick
// answers run on the event thread and must not block; slow answers run on a pool thread. Both
// kinds of thread are created by `start` and inherit the caller's signal mask.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick_host {

struct HttpLimits {
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds write_deadline{10000};
  std::size_t max_header_bytes = 8192;
  std::size_t max_header_fields = 100;
  std::size_t max_body_bytes = 4096;
  std::size_t max_connections = 1024;
  std::size_t max_slow_pending = 8;
  std::size_t slow_threads = 2;
};

// The connection cap for a process whose soft descriptor limit is `soft_limit` with `open_now`
// descriptors open: what is left after a reserve of a quarter of the limit (at least 128) for
// everything else the process opens (database connections, dispatch pipes, files), and never
// fewer than 4. A pure function.
std::size_t connection_cap_for(std::size_t soft_limit, std::size_t open_now);

// The cap for this process now: connection_cap_for(soft RLIMIT_NOFILE, descriptors open).
std::size_t connection_cap_for_this_process();

struct HttpRequest {
  std::string_view method;  // as sent: "GET", "HEAD", "POST", ...
  std::string_view path;    // the request target up to any '?'
  bool head = false;        // method is HEAD: the answer's body is not sent
  std::string_view query;   // what follows the '?', as sent (not decoded); empty without one
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

// What the router says about one request: the function that makes its answer, and where it runs.
struct HttpRoute {
  std::function<HttpAnswer()> answer;
  bool slow = false;  // made on the pool instead of the event thread

  static HttpRoute quick(std::function<HttpAnswer()> answer) { return {std::move(answer), false}; }
  static HttpRoute on_pool(std::function<HttpAnswer()> answer) { return {std::move(answer), true}; }
};

// Called on the event thread for every request that was read whole.
using HttpRouter = std::function<HttpRoute(const HttpRequest&)>;

// A listening socket that cannot be had; what() is the system's reason, port_in_use() says
// whether another socket has the port.
class HttpBindError : public std::runtime_error {
 public:
  HttpBindError(const std::string& what, bool port_in_use)
      : std::runtime_error(what), port_in_use_(port_in_use) {}
  bool port_in_use() const noexcept { return port_in_use_; }

 private:
  bool port_in_use_;
};

class HttpServer {
 public:
  // Resolves `host` (an address or a name; the first address found is taken), binds and listens.
  // Throws HttpBindError when the address cannot be resolved, bound or listened on.
  HttpServer(const std::string& host, int port, HttpRouter router, HttpLimits limits = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the event thread ("http-events") and the pool ("http-pages"). Call once.
  void start();
  // Closes the listening socket and every connection without waiting for any client, lets an
  // answer being made on the pool finish (its time is the answer's, never a client's), joins
  // every thread. Idempotent.
  void stop();

  int port() const noexcept;
  const HttpLimits& limits() const noexcept;

  class Impl;  // http_server.cpp's own

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick_host
