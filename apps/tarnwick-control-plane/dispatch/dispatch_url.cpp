/*
 * Splits an HTTP or HTTPS URL into the parts a request needs and posts a JSON body to it with
 * libcurl, one attempt per dispatch. parse() separates the user information from the host, so that
 * the text used in messages holds neither the credentials nor the query. post() wraps post_once(),
 * which builds fresh handles, drives them through the multi interface and wakes for network
 * activity, the time limit, the lease's end or a stop from another thread. The way the loop ended
 * is judged before libcurl's own result, and only a 2xx status returns normally.
 */
#include "dispatch/dispatch_url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "dispatch/dispatch_command.hpp"
#include "inputs/build_info.hpp"
#include "inputs/input_error.hpp"

namespace tarnwick_host {
namespace {

constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 0x7f may be.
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
    // An escape needs two more characters: in "ab%4" the '%' is at 2 and the size is 4, so it is
    // refused. In "a%2Fb" the digits 2 and 15 give 47, a '/', and the loop goes on at the 'b'.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Letters, digits and the characters a registered name may hold (percent escapes included), or
// an IPv6 literal in brackets.
bool is_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view address = host.substr(1, host.size() - 2);
    return !address.empty() &&
           address.find_first_not_of("0123456789abcdefABCDEF:.%_~-") == std::string_view::npos;
  }
  // An empty host passes this test, so parse() checks for emptiness separately.
  return host.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
             "-._~!$&'()*+,;=%") == std::string_view::npos;
}

// Decides whether a message may show the scheme. Only lower case is accepted because parse()
// lowers the text first; anything longer than 16 characters is left out of the message.
bool is_scheme(std::string_view scheme) {
  return !scheme.empty() && scheme.size() <= 16 &&
         scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+.-") ==
             std::string_view::npos;
}

bool has_control_or_space(std::string_view text) {
  for (char c : text) {
    // As unsigned, bytes from 0x80 up stay above 0x20 instead of turning negative and being taken
    // for control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The two limits end differently: an answer whose body is cut is still judged by its status, while
// headers over their limit make the dispatch fail.
constexpr long kMostBodyBytes = 64 * 1024;
constexpr long kMostHeaderBytes = 64 * 1024;

// What a transfer has taken of the answer, for the callbacks.
struct Answer {
  long body_bytes = 0;
  bool body_cut = false;
  long header_bytes = 0;
  bool headers_too_large = false;
};

// Counts the body and drops it. Returning less than was offered makes libcurl end the transfer
// with CURLE_WRITE_ERROR, and body_cut lets post_once() tell this cut from other failures. A total
// of 65536 bytes is accepted; one more is cut.
std::size_t take_body(char*, std::size_t size, std::size_t count, void* answer_pointer) {
  auto& answer = *static_cast<Answer*>(answer_pointer);
  std::size_t bytes = size * count;
  answer.body_bytes += static_cast<long>(bytes);
  if (answer.body_bytes > kMostBodyBytes) {
    answer.body_cut = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  return bytes;
}

std::size_t take_header(char*, std::size_t size, std::size_t count, void* answer_pointer) {
  auto& answer = *static_cast<Answer*>(answer_pointer);
  std::size_t bytes = size * count;
  // Adds up over all the header lines of the transfer, so many short lines reach the limit just as
  // one long line does.
  answer.header_bytes += static_cast<long>(bytes);
  if (answer.header_bytes > kMostHeaderBytes) {
    answer.headers_too_large = true;
    return 0;
  }
  return bytes;
}

// libcurl's own words for its errors name its options; say what happened.
std::string failure_text(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot find the host";
    case CURLE_COULDNT_CONNECT:
      return "cannot connect";
    case CURLE_SEND_ERROR:
      return "the connection broke while sending";
    case CURLE_RECV_ERROR:
      return "the connection broke while reading";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without an answer";
    case CURLE_WEIRD_SERVER_REPLY:
      return "the answer is not HTTP";
    case CURLE_SSL_CONNECT_ERROR:
      return "the TLS handshake failed";
    case CURLE_SSL_CACERT_BADFILE:
      return "cannot load the trusted certificates";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate is not trusted or does not match its name";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return curl_easy_strerror(code);
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// kDone says only that libcurl finished with the transfer, perhaps with an error; the result code
// and the HTTP status then decide. The other values mean the loop left it unfinished.
enum class Ending { kDone, kTimedOut, kStopped, kLeaseLapsed };

}  // namespace

DispatchUrl DispatchUrl::parse(const std::string& url, double timeout_seconds,
                               const std::string& source) {
  // Once, before any transfer: curl_global_init is not safe beside other threads' use.
  static std::once_flag curl_ready;
  // When the set-up throws, the flag stays unset and the next call tries again.
  std::call_once(curl_ready, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw DispatchError("cannot set up the HTTP client (libcurl)");
    }
  });
  DispatchUrl target;
  target.timeout_seconds_ = timeout_seconds;
  target.abort_ = std::make_shared<DispatchAbort>();

  std::size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : lower(url.substr(0, scheme_end));
  // Without "://" the scheme is empty and the text is read as an authority from its start, so the
  // refusal below may still name the host.
  std::size_t authority_begin = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(authority_begin, authority_end - authority_begin);
  std::string rest = url.substr(authority_end);

  std::string host_port = authority;
  bool userinfo_valid = true;
  // The last '@' ends the user information, so "u:a@b@ci" gives the host "ci" and not a piece of
  // the password as part of the host.
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    host_port = authority.substr(at + 1);
    std::string userinfo = authority.substr(0, at);
    // The first colon ends the user name, so a password may hold colons. Without a colon the
    // password is empty.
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
  // host, or [v6 address], then :port.
  std::size_t host_end = host_port.starts_with('[') ? host_port.find(']') : std::string::npos;
  // The closing bracket is tried first because an IPv6 address holds colons itself: "[::1]:80" has
  // it at 4, so the host ends at 5 and ":80" is left. "ci:80" is cut at its colon, and "ci" is a
  // host as a whole.
  host_end = host_end != std::string::npos ? host_end + 1 : host_port.rfind(':');
  if (host_end == std::string::npos) host_end = host_port.size();
  std::string host = host_port.substr(0, host_end);
  std::string after_host = host_port.substr(host_end);
  // The host is known only when nothing after it could still be user information.
  bool host_shown = is_host(host) && rest.find('@') == std::string::npos;

  // A refused URL is named by its scheme and host alone: the rest of a URL that cannot be read
  // may be a password cut apart.
  auto refuse = [&](const std::string& why) {
    return InputError(source + " " + (is_scheme(scheme) ? scheme + "://" : std::string()) +
                      (host_shown ? host : std::string("(host not shown)")) + ": " + why);
  };
  if (scheme != "http" && scheme != "https") {
    throw refuse("must start with http:// or https://");
  }
  if (has_control_or_space(url)) throw refuse("holds a space or a control character");
  if (rest.find('@') != std::string::npos) {
    // "http://user:pa/ss@host/" is a password holding a '/' as much as a path holding an '@'.
    throw refuse(
        "an '@' after the host: in a user name or password write '/', '?', '#' and '@' as %2F, "
        "%3F, %23 and %40, and an '@' in the path or query as %40");
  }
  if (!userinfo_valid) throw refuse("the user information is not valid percent-encoding");
  if (host.empty()) throw refuse("names no host");
  if (!is_host(host)) throw refuse("the host is not a host name or an IP address");
  if (!after_host.empty()) {
    std::string port = after_host.substr(1);
    // The test for at most five digits comes before std::stoi, which would throw on other text or
    // on a number too large for an int. A colon with nothing after it is refused too.
    bool digits = after_host.front() == ':' && !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(port) == 0 || std::stoi(port) > 65535) {
      throw refuse("the port must be a number from 1 to 65535");
    }
  }

  rest = rest.substr(0, rest.find('#'));  // a fragment is never sent
  std::string path = rest.substr(0, rest.find('?'));
  bool has_query = rest.find('?') != std::string::npos;
  if (path.empty()) path = "/";
  target.path_and_query_ = path + (has_query ? rest.substr(rest.find('?')) : "");
  target.shown_ = scheme + "://" + host_port + path + (has_query ? "?..." : "");
  target.scheme_host_port_ = scheme + "://" + host_port;
  // A query counts as secret because it may carry a token; its text is never copied into shown_.
  target.secrets_in_it_ = target.has_user_ || has_query;
  return target;
}

// Gives memory failures one message, whether they come from a C++ allocation or were turned into
// std::bad_alloc after a libcurl call, so the caller sees a DispatchError.
void DispatchUrl::post(const std::string& body, const DispatchFence* fence) const {
  try {
    post_once(body, fence);
  } catch (const std::bad_alloc&) {
    throw DispatchError("POST to " + shown_ + " failed: out of memory");
  }
}

void DispatchUrl::post_once(const std::string& body, const DispatchFence* fence) const {
  // Opened before anything else, so that a stop from another thread finds this dispatch from here
  // on. Its descriptor wakes the poll below and its reason ends the message.
  DispatchAbort::Scope under_way(*abort_);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  long timeout_ms = 0;
  // With an infinite limit, `deadline` stays empty and timeout_ms stays 0, so neither the loop nor
  // libcurl gets a total limit. Rounding up matters for tiny limits: 0.0004 s becomes 1 ms, where
  // 0 would read as no limit.
  if (std::isfinite(timeout_seconds_)) {
    auto limit = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::duration<double>(timeout_seconds_));
    timeout_ms = static_cast<long>(std::min<long long>(limit.count(), LONG_MAX));
    deadline = Clock::now() + limit;
  }
  const std::string failed = "POST to " + shown_ + " failed: ";
  const std::string leadership_lost =
      "POST to " + shown_ +
      " was aborted: this instance's leadership was lost or could not be confirmed in time";
  // The copied pointer keeps the lease mapped during the transfer. It is null without a fence, and
  // the lease checks are then skipped.
  const std::shared_ptr<const Lease> lease = fence ? fence->lease : nullptr;
  // A loss that came before the scope above opened found nothing to stop: it is seen here.
  if (lease && !lease->holds()) throw DispatchError(leadership_lost);

  // Destroyed in reverse order: the header list, the multi handle, then the easy handle. Each way
  // out after curl_multi_add_handle() removes the easy handle first, so none is freed while still
  // attached.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!easy || !multi || !headers) throw std::bad_alloc();
  // Appended to the list's end, its head unchanged; null when out of memory.
  auto add_header = [&](const std::string& header) {
    if (curl_slist_append(headers.get(), header.c_str()) == nullptr) throw std::bad_alloc();
  };
  add_header("Expect:");  // no "Expect: 100-continue" wait before the body
  if (fence) add_header("X-Tarnwick-Leader-Term: " + std::to_string(fence->term));

  Answer answer;
  // Built without the user information, which libcurl gets decoded through options of its own
  // below.
  const std::string url = scheme_host_port_ + path_and_query_;
  const std::string user_agent = std::string("tarnwick-control-plane/") + build_version();
  CURL* e = easy.get();
  // The chain stops at the first option that fails. Redirects are not followed, so a 3xx is a
  // final answer and fails the status check. The empty proxy turns off proxies from the
  // environment, and CURLOPT_NOSIGNAL is needed because other threads run in this process. libcurl
  // keeps plain pointers to the body, the header list and `answer`, so all three must outlive the
  // transfer.
  bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body.size())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, take_body) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, take_header) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer) == CURLE_OK;
  // Where this bundle is absent, libcurl keeps the default it was built with; certificates are
  // verified either way.
  if (set && std::filesystem::exists(kSystemTrustStore)) {
    set = curl_easy_setopt(e, CURLOPT_CAINFO, kSystemTrustStore) == CURLE_OK;
  }
  if (set && timeout_ms > 0) {
    // The connection phase needs the limit as well: libcurl's default for it is 300 s, which would
    // cut a longer time limit short.
    set = curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK;
  }
  if (set && has_user_) {
    // With Basic as the only method, libcurl sends the credentials in the first request instead of
    // waiting for a 401 answer.
    set = curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_USERNAME, user_.c_str()) == CURLE_OK &&
          curl_easy_setopt(e, CURLOPT_PASSWORD, password_.c_str()) == CURLE_OK;
  }
  if (!set || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    throw DispatchError(failed + "cannot set up the HTTP client for it");
  }

  // libcurl's own limit ends the transfer at the deadline; the loop's check and the abort's
  // eventfd make the end certain and a stop immediate.
  Ending ending = Ending::kDone;
  // Each round lets libcurl do what it can without blocking, then sleeps until the nearest event.
  // With 12 s left to the deadline and 400 ms to the lease's end, wait_ms stays 1000 after the
  // first check and becomes 400 after the second.
  while (true) {
    int still_running = 0;
    CURLMcode step = curl_multi_perform(multi.get(), &still_running);
    if (step != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      if (step == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
      throw DispatchError(failed + curl_multi_strerror(step));
    }
    // Comes before the deadline and lease checks, so a transfer that has finished is judged by its
    // own result even if time ran out meanwhile.
    if (still_running == 0) break;
    int wait_ms = 1000;
    if (deadline) {
      // Rounded up, so that 0.3 ms left waits 1 ms; rounding down would give 0 and end the
      // transfer early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ending = Ending::kTimedOut;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
    }
    if (lease) {
      // Woken at the lease's end; an extension meanwhile moves the next wake-up.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(lease->deadline() - Clock::now());
      if (left.count() <= 0) {
        ending = Ending::kLeaseLapsed;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
    }
    // Polled beside libcurl's own sockets. It is made anew each round, so revents starts at 0 and
    // a set bit means a stop was requested.
    curl_waitfd stop{under_way.fd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi.get(), &stop, 1, wait_ms, nullptr) != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      throw DispatchError(failed + "cannot wait for the connection");
    }
    if (stop.revents != 0) {
      ending = Ending::kStopped;
      break;
    }
  }

  // Stays CURLE_OK when the loop left before the transfer finished, since no completion message is
  // queued then; `ending` tells what happened.
  CURLcode result = CURLE_OK;
  int left_in_queue = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left_in_queue)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
  }
  // Remains 0 when no answer arrived, which the range check at the end would refuse.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi.get(), e);

  // The loop's own reasons come first, because after an early exit `result` says nothing about the
  // transfer.
  if (ending == Ending::kStopped) {
    throw DispatchError("POST to " + shown_ + " was aborted: " + under_way.reason());
  }
  if (ending == Ending::kLeaseLapsed) throw DispatchError(leadership_lost);
  if (ending == Ending::kTimedOut || result == CURLE_OPERATION_TIMEDOUT) {
    throw DispatchError(failed + "not finished within the time limit of " +
                        dispatch_seconds_text(timeout_seconds_) + " s");
  }
  // Tested ahead of the general failure text, since a refusal by take_header() reaches libcurl as
  // a mere write error.
  if (answer.headers_too_large) {
    throw DispatchError(failed + "the answer's headers are larger than " +
                        std::to_string(kMostHeaderBytes / 1024) + " KiB");
  }
  // Caught by post(), which words the message.
  if (result == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  // A body cut at the limit is an answer all the same: its status decides.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && answer.body_cut)) {
    throw DispatchError(failed + failure_text(result));
  }
  if (status < 200 || status > 299) {
    throw DispatchError("POST to " + shown_ + " was answered with HTTP status " +
                        std::to_string(status));
  }
}

}  // namespace tarnwick_host
