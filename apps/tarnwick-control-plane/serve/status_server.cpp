/*
 * Serves the status endpoints over HTTP and turns the `--listen` text into the address to bind. A
 * request goes through `route`, which picks a handler by method and path and says whether it runs
 * on the event thread or the pool. The handlers share one `StatusSources` object and take the
 * loops, snapshot and live facts from it afresh for each answer. The constructor binds the port
 * and completes the page's settings; `start` must come after that, and the destructor stops the
 * server.
 */
#include "serve/status_server.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "inputs/input_error.hpp"
#include "serve/http_server.hpp"
#include "serve/service_health.hpp"

namespace tarnwick_host {
namespace {

// The five-character cap keeps `std::stoi` within range for callers: 99999 passes here and is
// refused later by the port check. Leading zeros count, so "00080" passes and "000080" does not.
bool all_digits(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

HttpAnswer text_answer(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

HttpAnswer health(const StatusSources& sources) {
  LiveFacts live = sources.live();
  Verdict alive = liveness(sources.state->loops(), live.threads(), live.bounds,
                           std::chrono::steady_clock::now());
  return text_answer(alive.ok ? 200 : 503, (alive.ok ? "ok" : alive.reason) + "\n");
}

HttpAnswer readiness(const StatusSources& sources) {
  // Judges only the first of the loops, whereas `health` passes them all to `liveness` along with
  // the threads.
  Verdict ready = readiness(sources.state->loops().first, sources.live().bounds,
                            std::chrono::steady_clock::now());
  return text_answer(ready.ok ? 200 : 503, (ready.ok ? "ready" : ready.reason) + "\n");
}

// The value of `name` in a query string ("refresh=10&x=1"), as sent; empty when absent.
std::string query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the pair and its '&'. The last pair has no '&' after it, so `min` stops the removal at
    // the end of the text.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // The '=' must come right after the name, so "refreshed=5" does not match "refresh". The first
    // match wins, and nothing is percent-decoded.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return {};
}

// What each request gets. The probes are quick and answered on the event thread; the metrics
// and the page copy the service's record and walk the fleet, so they are made on the pool.
HttpRoute route(const std::shared_ptr<const StatusSources>& sources, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return HttpRoute::quick([] { return text_answer(404, "not found\n"); });
  }
  if (request.path == "/healthz") return HttpRoute::quick([sources] { return health(*sources); });
  if (request.path == "/readyz") {
    return HttpRoute::quick([sources] { return readiness(*sources); });
  }
  if (request.path == "/metrics") {
    return HttpRoute::on_pool([sources] {
      return HttpAnswer{200, kMetricsContentType,
                        metrics_text(sources->state->snapshot(), sources->live(),
                                     std::chrono::steady_clock::now())};
    });
  }
  if (request.path == "/") {
    // The value is copied out here because the pool job runs later and must not refer back to
    // `request`.
    StatusPageRequest asked{.refresh_seconds = query_value(request.query, "refresh")};
    return HttpRoute::on_pool([sources, asked] {
      return HttpAnswer{
          200, "text/html; charset=utf-8",
          status_page_html(sources->state->snapshot(), sources->live(), sources->page, asked)};
    });
  }
  if (request.path == "/decision.json") {
    return HttpRoute::on_pool([sources] {
      if (auto json = decision_json(sources->state->snapshot())) {
        return HttpAnswer{200, "application/json", std::move(*json)};
      }
      return text_answer(404, "no pass has completed yet\n");
    });
  }
  return HttpRoute::quick([] { return text_answer(404, "not found\n"); });
}

}  // namespace

ListenAddress parse_listen_address(const std::string& text) {
  auto refuse = [&](const std::string& why) {
    return InputError("--listen " + text + ": " + why + " (e.g. 127.0.0.1:9464)");
  };
  ListenAddress address{"127.0.0.1", 0};
  std::string port;
  if (all_digits(text)) {
    port = text;
  } else if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The size test comes before `text[close + 1]` is read. For "[::1]:9464", `close` is 4, the
    // host is "::1" and the port text starts at index 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw refuse("an IPv6 address is written [ADDR]:PORT");
    }
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:9464" into host "::1" and port "9464"; the colon left
    // in the host then shows an unbracketed IPv6 address, which is refused.
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw refuse("give ADDR:PORT");
    if (colon > 0) address.host = text.substr(0, colon);
    if (address.host.find(':') != std::string::npos) {
      throw refuse("an IPv6 address is written [ADDR]:PORT");
    }
    port = text.substr(colon + 1);
  }
  // `all_digits` runs first, so `std::stoi` never sees text it would throw on. Port 0 is accepted
  // and leaves the choice of port to the system.
  if (!all_digits(port) || std::stoi(port) > 65535) {
    throw refuse("the port must be a number from 0 to 65535");
  }
  // Only the bracketed form can get here with an empty host, as in "[]:9464".
  if (address.host.empty()) throw refuse("the address is empty");
  address.port = std::stoi(port);
  return address;
}

StatusServer::StatusServer(const ListenAddress& address, StatusSources sources) {
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  std::string named = host + ":" + std::to_string(address.port);
  auto shared = std::make_shared<StatusSources>(std::move(sources));
  HttpLimits limits;
  limits.max_connections = connection_cap_for_this_process();
  // A const view of the same object, not a copy: the handler reads through `served`, while
  // `shared` lets the constructor add a setting once the port is bound.
  std::shared_ptr<const StatusSources> served = shared;
  try {
    server_ = std::make_unique<HttpServer>(
        address.host, address.port,
        [served](const HttpRequest& request) { return route(served, request); }, limits);
  } catch (const HttpBindError& error) {
    if (error.port_in_use()) {
      throw InputError("--listen " + named + ": cannot listen: port " +
                       std::to_string(address.port) + " is already in use (" + error.what() + ")");
    }
    throw InputError("--listen " + named + ": cannot listen: " + error.what());
  }
  // Takes the port from the server, not from `address`, so that a request for port 0 shows the
  // port really bound.
  url_ = "http://" + host + ":" + std::to_string(server_->port()) + "/";
  loopback_ =
      address.host.starts_with("127.") || address.host == "::1" || address.host == "localhost";
  // Before any request can come: the page says where it is served.
  shared->page.settings.emplace_back("listening on", url_);
}

// Runs `stop` again even after an explicit call, so `HttpServer::stop` has to accept being called
// twice.
StatusServer::~StatusServer() { stop(); }

void StatusServer::start() { server_->start(); }

void StatusServer::stop() {
  if (server_) server_->stop();
}

}  // namespace tarnwick_host
