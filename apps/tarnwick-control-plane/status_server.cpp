#include "status_server.hpp"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "input_error.hpp"

namespace tarnwick_host {
namespace {

constexpr std::size_t kMaxRequestBody = 4096;
constexpr int kServerThreads = 2;

bool all_digits(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

void serve(const httplib::Request&, httplib::Response& response, int status, std::string body,
           const char* type) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(std::move(body), type);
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
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw refuse("an IPv6 address is written [ADDR]:PORT");
    }
    address.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw refuse("give ADDR:PORT");
    if (colon > 0) address.host = text.substr(0, colon);
    if (address.host.find(':') != std::string::npos) {
      throw refuse("an IPv6 address is written [ADDR]:PORT");
    }
    port = text.substr(colon + 1);
  }
  if (!all_digits(port) || std::stoi(port) > 65535) {
    throw refuse("the port must be a number from 0 to 65535");
  }
  if (address.host.empty()) throw refuse("the address is empty");
  address.port = std::stoi(port);
  return address;
}

StatusServer::StatusServer(const ListenAddress& address, StatusSources sources)
    : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_payload_max_length(kMaxRequestBody);
  server_->set_read_timeout(5, 0);
  server_->set_write_timeout(5, 0);
  server_->set_keep_alive_max_count(100);

  errno = 0;
  int port = address.port;
  bool bound = port == 0 ? (port = server_->bind_to_any_port(address.host)) > 0
                         : server_->bind_to_port(address.host, port);
  if (!bound) {
    std::string reason = errno != 0 ? std::strerror(errno) : "the address cannot be bound";
    throw InputError("--listen " + address.host + ":" + std::to_string(address.port) +
                     ": cannot listen: " + reason);
  }
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  url_ = "http://" + host + ":" + std::to_string(port) + "/";
  loopback_ =
      address.host.starts_with("127.") || address.host == "::1" || address.host == "localhost";
  sources.page.settings.emplace_back("listening on", url_);
  sources_ = std::make_shared<const StatusSources>(std::move(sources));

  auto sources_in = sources_;
  server_->Get("/metrics", [sources_in](const httplib::Request& request, httplib::Response& r) {
    serve(request, r, 200, metrics_text(sources_in->state->snapshot(), sources_in->live()),
          kMetricsContentType);
  });
  server_->Get("/healthz", [sources_in](const httplib::Request& request, httplib::Response& r) {
    LiveFacts live = sources_in->live();
    std::string ended;
    if (!live.sync_alive) ended = "the sync loop thread has ended";
    if (!live.scheduler_alive) {
      ended += (ended.empty() ? "" : "; ") + std::string("the scheduler loop thread has ended");
    }
    if (ended.empty()) {
      serve(request, r, 200, "ok\n", "text/plain; charset=utf-8");
    } else {
      serve(request, r, 503, ended + "\n", "text/plain; charset=utf-8");
    }
  });
  server_->Get("/readyz", [sources_in](const httplib::Request& request, httplib::Response& r) {
    if (sources_in->state->ready()) {
      serve(request, r, 200, "ready\n", "text/plain; charset=utf-8");
    } else {
      serve(request, r, 503, "no fleet load or sync has succeeded yet\n",
            "text/plain; charset=utf-8");
    }
  });
  server_->Get("/", [sources_in](const httplib::Request& request, httplib::Response& r) {
    serve(request, r, 200,
          status_page_html(sources_in->state->snapshot(), sources_in->live(), sources_in->page),
          "text/html; charset=utf-8");
  });
}

StatusServer::~StatusServer() { stop(); }

void StatusServer::start() {
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
}

void StatusServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnwick_host
