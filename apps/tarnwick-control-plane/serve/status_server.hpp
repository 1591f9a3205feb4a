// `--listen ADDR:PORT`: the HTTP endpoints for operators and monitoring, served by HttpServer
// (http_server.hpp: one event thread, deadlines and caps that no client can get past).
//
//   GET /metrics        the Prometheus text format (metrics_text.hpp)
//   GET /healthz        200 "ok" while the service is alive: both loop threads run and neither
//                       loop's turn is stuck; else 503 naming why (service_health.hpp)
//   GET /readyz         200 "ready" while the fleet in use is fresh; else 503 saying how old
//   GET /               the status page (status_page.hpp); ?refresh=SECONDS reloads it
//   GET /decision.json  the last pass's decision, whole, as `select` writes one
//
//   tarnwick_host::StatusServer server(tarnwick_host::parse_listen_address("127.0.0.1:9464"),
//                                      sources);   // binds now: a refusal is an InputError
//   server.start();                                // serves on threads of its own
//   server.url();                                  // "http://127.0.0.1:9464/"
//   server.stop();
//
// Only GET (and HEAD) of these five paths is answered; anything else gets 404, a request that
// cannot be read 400, one whose header block or body is over HttpServer's limits 431 or 413.
// /healthz and /readyz are answered on the event thread itself, so no other request delays them;
// /metrics, the page and the decision are made on the server's pool. The number of connections
// is capped below the process's descriptor limit (connection_cap_for_this_process at
// construction).
//
// Thread-safety: construct, `start` and `stop` on the controlling thread; the handlers run on
// the server's own threads, which inherit the caller's signal mask.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "serve/metrics_text.hpp"
#include "serve/service_state.hpp"
#include "serve/status_page.hpp"

namespace tarnwick_host {

class HttpServer;

struct ListenAddress {
  std::string host;  // as bound: "127.0.0.1", "::1", "0.0.0.0"
  int port = 0;      // 0: any free port
};

// Reads "ADDR:PORT", "[V6ADDR]:PORT", ":PORT" or "PORT" (ADDR defaults to 127.0.0.1). Throws
// InputError naming --listen for anything else.
ListenAddress parse_listen_address(const std::string& text);

struct StatusSources {
  std::shared_ptr<const ServiceState> state;
  std::function<LiveFacts()> live;  // called on a server thread for every request
  StatusPageContext page;
};

class StatusServer {
 public:
  // Binds the socket. Throws InputError ("--listen ADDR:PORT: cannot listen: REASON"; a port
  // that another socket listens on is named as in use).
  StatusServer(const ListenAddress& address, StatusSources sources);
  ~StatusServer();  // stops
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  void start();
  // Closes every connection without waiting for any client and joins the server threads (an
  // answer being made finishes first). Idempotent.
  void stop();

  // "http://127.0.0.1:9464/", with the port actually bound.
  const std::string& url() const noexcept { return url_; }
  // Whether the bound address is a loopback one (127.0.0.0/8, ::1 or "localhost").
  bool loopback() const noexcept { return loopback_; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::string url_;
  bool loopback_ = false;
};

}  // namespace tarnwick_host
