#include "serve/http_server.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "serve/http_request_parser.hpp"

namespace tarnwick_host {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kMinReserve = 128;
constexpr std::size_t kMinCap = 4;
// A read asks for what the socket holds, at least this much: a slow client's connection holds
// no more than it has sent.
constexpr std::size_t kSmallestRead = 512;
// Room in a connection's buffer beyond the header limit, so that the parser, not the buffer,
// says a header block is too large.
constexpr std::size_t kBufferSlack = 1024;
// After an answer that closes the connection: the client's remaining bytes are read and dropped
// for this long (or this much) before the socket closes, so that a close with unread bytes
// (which sends a reset) does not destroy the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 256 * 1024;
// An accept that fails for want of descriptors or memory is tried again after this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Accepts taken in one turn of the event thread before other work gets its turn.
constexpr int kAcceptsPerTurn = 64;

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return status < 300 ? "OK" : status < 500 ? "Client Error" : "Server Error";
  }
}

HttpAnswer plain(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

// The answer's status line and headers, for a body of `body_bytes`.
std::string header_block(const HttpAnswer& answer, std::size_t body_bytes, bool keep_alive,
                         int version) {
  std::string text =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(body_bytes) + "\r\n";
  text += "Cache-Control: no-store\r\n";
  if (answer.status == 503) text += "Retry-After: 1\r\n";
  if (!keep_alive) {
    text += "Connection: close\r\n";
  } else if (version == 10) {
    text += "Connection: keep-alive\r\n";
  }
  text += "\r\n";
  return text;
}

HttpAnswer made_safely(const std::function<HttpAnswer()>& make) {
  try {
    return make();
  } catch (...) {
    return plain(500, "the answer could not be made\n");
  }
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::size_t open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count > 0 ? count - 1 : 0;  // less the directory's own descriptor
}

}  // namespace

std::size_t connection_cap_for(std::size_t soft_limit, std::size_t open_now) {
  std::size_t reserve = std::max(kMinReserve, soft_limit / 4);
  if (soft_limit < open_now + reserve + kMinCap) return kMinCap;
  return soft_limit - open_now - reserve;
}

std::size_t connection_cap_for_this_process() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    limit.rlim_cur = 1u << 20;
  }
  return connection_cap_for(static_cast<std::size_t>(limit.rlim_cur), open_descriptors());
}

class Connection;

class HttpServer::Impl {
 public:
  Impl(const std::string& host, int port, HttpRouter router, HttpLimits limits);

  void start();
  void stop();

  // The event thread's side; everything below runs on it.
  void wait_for_accept();
  void accept_ready();
  void adopt(int fd);
  bool evict_oldest_waiting();
  void close_all();

  // Declared first: destroyed last, after every socket and timer on it.
  asio::io_context events_{1};
  asio::io_context pool_;
  tcp::acceptor acceptor_{events_};
  asio::steady_timer accept_retry_{events_};
  tcp protocol_ = tcp::v4();
  HttpRouter router_;
  HttpLimits limits_;
  int port_ = 0;

  // Every open connection, and those that wait for a request (or linger), oldest first: the
  // ones eviction takes.
  std::list<std::shared_ptr<Connection>> connections_;
  std::list<Connection*> waiting_;
  std::size_t slow_pending_ = 0;
  bool closing_ = false;

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> events_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> pool_work_;
  std::thread event_thread_;
  std::vector<std::thread> pool_threads_;
  bool started_ = false;
  bool stopped_ = false;
};

// One client connection, driven by the event thread: wait for a request, read it within its
// deadline, answer it, and again while the client keeps the connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        deadline_(server.events_),
        buffer_(server.limits_.max_header_bytes + kBufferSlack) {}

  void start(std::list<std::shared_ptr<Connection>>::iterator place) {
    place_ = place;
    wait_for_request();
  }

  // Closes the socket at once: every operation on it ends, and the connection is gone once the
  // last handler holding it has run.
  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    leave_waiting();
    error_code ignored;
    socket_.close(ignored);
    deadline_.cancel();
    auto self = shared_from_this();  // the list's reference goes; keep this one until return
    server_.connections_.erase(place_);
  }

  void answer_made(HttpAnswer answer) {
    --server_.slow_pending_;
    if (phase_ == Phase::kAnswering) send(std::move(answer));
  }

 private:
  enum class Phase { kIdle, kReading, kAnswering, kWriting, kLingering, kClosed };

  void wait_for_request() {
    phase_ = Phase::kIdle;
    join_waiting(/*first=*/false);
    if (buffer_.size() > 0) {  // a pipelined request is already here
      begin_request();
      return;
    }
    buffer_.shrink_to_fit();
    set_deadline(server_.limits_.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!ec && self->phase_ == Phase::kIdle) self->begin_request();
    });
  }

  void begin_request() {
    phase_ = Phase::kReading;
    const HttpLimits& limits = server_.limits_;
    parser_.emplace(limits.max_header_bytes, limits.max_header_fields, limits.max_body_bytes);
    set_deadline(limits.request_deadline);
    parse_buffered();
  }

  void parse_buffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) {
        refuse(ec);
        return;
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) {
      answer();
    } else {
      read_more();
    }
  }

  void read_more() {
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      refuse(http::error::header_limit);
      return;
    }
    error_code ec;
    std::size_t waiting = socket_.available(ec);
    std::size_t want = std::min(room, std::max(kSmallestRead, ec ? 0 : waiting));
    socket_.async_read_some(buffer_.prepare(want),
                            [self = shared_from_this()](error_code ec, std::size_t bytes) {
                              if (self->phase_ != Phase::kReading) return;
                              if (ec) {
                                self->close();  // the client left, or sent no more
                                return;
                              }
                              self->buffer_.commit(bytes);
                              self->parse_buffered();
                            });
  }

  void refuse(error_code ec) {
    keep_alive_ = false;
    version_ = 11;
    if (ec == http::error::header_limit) {
      send(plain(431, "the request's header is too large or has too many fields\n"));
    } else if (ec == http::error::body_limit) {
      send(plain(413, "the request's body is too large\n"));
    } else {
      send(plain(400, "the request cannot be read: " + ec.message() + "\n"));
    }
  }

  void answer() {
    phase_ = Phase::kAnswering;
    leave_waiting();
    cancel_deadline();  // the time to make an answer is the server's, not the client's
    keep_alive_ = parser_->keep_alive();
    version_ = parser_->version();
    const std::string& target = parser_->target();
    std::string_view path(target);
    std::string_view query;
    if (std::size_t mark = path.find('?'); mark != std::string_view::npos) {
      query = path.substr(mark + 1);
      path = path.substr(0, mark);
    }
    head_only_ = parser_->method() == "HEAD";
    HttpRoute route;
    try {
      route = server_.router_(HttpRequest{parser_->method(), path, head_only_, query});
    } catch (...) {
      route = HttpRoute::quick([] { return plain(500, "the answer could not be made\n"); });
    }
    if (!route.answer) route = HttpRoute::quick([] { return plain(404, "not found\n"); });
    if (!route.slow) {
      send(made_safely(route.answer));
    } else if (server_.slow_pending_ >= server_.limits_.max_slow_pending) {
      send(plain(503, "busy: too many answers are being made; try again shortly\n"));
    } else {
      ++server_.slow_pending_;
      asio::post(server_.pool_, [self = shared_from_this(), make = std::move(route.answer),
                                 events = server_.events_.get_executor()]() mutable {
        HttpAnswer answer = made_safely(make);
        asio::post(events, [self = std::move(self), answer = std::move(answer)]() mutable {
          self->answer_made(std::move(answer));
        });
      });
    }
  }

  void send(HttpAnswer answer) {
    phase_ = Phase::kWriting;
    leave_waiting();
    parser_.reset();
    head_ = header_block(answer, answer.body.size(), keep_alive_, version_);
    body_ = head_only_ ? std::string() : std::move(answer.body);
    head_only_ = false;
    set_deadline(server_.limits_.write_deadline);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ != Phase::kWriting) return;
      if (ec) {
        self->close();
        return;
      }
      std::string().swap(self->head_);
      std::string().swap(self->body_);
      if (self->keep_alive_ && !self->server_.closing_) {
        self->wait_for_request();
      } else {
        self->linger();
      }
    });
  }

  // The answer is out; no more come. The client's further bytes are dropped until it closes.
  void linger() {
    phase_ = Phase::kLingering;
    join_waiting(/*first=*/true);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(kLingerTime);
    buffer_.clear();
    drop_more();
  }

  void drop_more() {
    if (lingered_ >= kLingerBytes) {
      close();
      return;
    }
    socket_.async_read_some(buffer_.prepare(std::min(buffer_.max_size(), kLingerBytes)),
                            [self = shared_from_this()](error_code ec, std::size_t bytes) {
                              if (self->phase_ != Phase::kLingering) return;
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->lingered_ += bytes;
                              self->buffer_.clear();
                              self->drop_more();
                            });
  }

  void set_deadline(std::chrono::milliseconds after) {
    std::uint64_t id = ++deadline_id_;
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this(), id](error_code ec) {
      if (!ec && id == self->deadline_id_) self->close();
    });
  }

  void cancel_deadline() {
    ++deadline_id_;
    deadline_.cancel();
  }

  void join_waiting(bool first) {
    if (waiting_place_) return;  // keeps its place: the wait is counted from its start
    auto& waiting = server_.waiting_;
    waiting_place_ = waiting.insert(first ? waiting.begin() : waiting.end(), this);
  }

  void leave_waiting() {
    if (!waiting_place_) return;
    server_.waiting_.erase(*waiting_place_);
    waiting_place_.reset();
  }

  HttpServer::Impl& server_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  std::uint64_t deadline_id_ = 0;
  boost::beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  std::string head_;
  std::string body_;
  bool keep_alive_ = false;
  bool head_only_ = false;
  int version_ = 11;
  std::size_t lingered_ = 0;
  Phase phase_ = Phase::kIdle;
  std::list<std::shared_ptr<Connection>>::iterator place_;
  std::optional<std::list<Connection*>::iterator> waiting_place_;
};

HttpServer::Impl::Impl(const std::string& host, int port, HttpRouter router, HttpLimits limits)
    : router_(std::move(router)), limits_(limits) {
  error_code ec;
  tcp::resolver resolver(events_);
  auto found = resolver.resolve(host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    throw HttpBindError(ec ? ec.message() : "the address has no IP address", false);
  }
  tcp::endpoint endpoint = found.begin()->endpoint();
  protocol_ = endpoint.protocol();
  // Not inherited by the commands the program runs: a command left running must not keep the
  // port (or a client's connection) open.
  int fd = ::socket(protocol_.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw HttpBindError(std::strerror(errno), false);
  acceptor_.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    throw HttpBindError(ec.message(), false);
  }
  // SO_REUSEADDR lets a restart bind while the last run's connections are in TIME_WAIT; it never
  // shares a port that another socket listens on, as SO_REUSEPORT would.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) throw HttpBindError(ec.message(), ec == asio::error::address_in_use);
  port_ = acceptor_.local_endpoint().port();
}

void HttpServer::Impl::start() {
  if (started_ || stopped_) return;
  started_ = true;
  events_work_.emplace(events_.get_executor());
  pool_work_.emplace(pool_.get_executor());
  wait_for_accept();
  event_thread_ = std::thread([this] {
    name_this_thread("http-events");
    events_.run();
  });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, limits_.slow_threads); ++i) {
    pool_threads_.emplace_back([this] {
      name_this_thread("http-pages");
      pool_.run();
    });
  }
}

void HttpServer::Impl::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!started_) return;
  asio::post(events_, [this] {
    close_all();
    events_.stop();
  });
  event_thread_.join();
  pool_.stop();  // answers not yet begun are dropped; the one being made finishes
  for (std::thread& thread : pool_threads_) thread.join();
}

void HttpServer::Impl::wait_for_accept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (!ec && !closing_) accept_ready();
  });
}

void HttpServer::Impl::accept_ready() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      adopt(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The process is out of descriptors (or memory): the oldest waiting connection gives its
      // descriptor back, and the listening socket is looked at again shortly.
      evict_oldest_waiting();
      accept_retry_.expires_after(kAcceptRetry);
      accept_retry_.async_wait([this](error_code ec) {
        if (!ec && !closing_) wait_for_accept();
      });
      return;
    }
    break;  // EAGAIN: none left; anything else: wait for the next
  }
  wait_for_accept();
}

void HttpServer::Impl::adopt(int fd) {
  tcp::socket socket(events_);
  error_code ec;
  socket.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  if (connections_.size() >= limits_.max_connections && !evict_oldest_waiting()) {
    return;  // every connection is being answered: this one is closed unanswered
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connections_.push_back(connection);
  connection->start(std::prev(connections_.end()));
}

bool HttpServer::Impl::evict_oldest_waiting() {
  if (waiting_.empty()) return false;
  waiting_.front()->close();
  return true;
}

void HttpServer::Impl::close_all() {
  closing_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  while (!connections_.empty()) connections_.front()->close();
}

HttpServer::HttpServer(const std::string& host, int port, HttpRouter router, HttpLimits limits)
    : impl_(std::make_unique<Impl>(host, port, std::move(router), limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() { impl_->start(); }

void HttpServer::stop() { impl_->stop(); }

int HttpServer::port() const noexcept { return impl_->port_; }

const HttpLimits& HttpServer::limits() const noexcept { return impl_->limits_; }

}  // namespace tarnwick_host
