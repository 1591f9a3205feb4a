// One HTTP/1.1 request read off a connection's bytes with Beast's parser, keeping only what
// http_server.cpp answers from: the method, the target and whether the connection stays open. No
// header value is stored, and the body is counted and dropped.
//
//   tarnwick_host::HttpRequestParser parser(limits);
//   std::size_t used = parser.put(buffer.data(), ec);   // Beast's basic_parser interface
//   if (parser.is_done()) ... parser.method(), parser.target(), parser.keep_alive() ...
//
// Limits: the header block's size and its number of fields both end the parse with Beast's
// error::header_limit; the body's size with error::body_limit.
//
// Thread-safety: one parser per request, used by one thread.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

namespace tarnwick_host {

class HttpRequestParser : public boost::beast::http::basic_parser<true> {
 public:
  HttpRequestParser(std::size_t max_header_bytes, std::size_t max_header_fields,
                    std::size_t max_body_bytes);

  const std::string& method() const noexcept { return method_; }
  const std::string& target() const noexcept { return target_; }
  int version() const noexcept { return version_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::size_t max_header_fields_;
  std::size_t fields_ = 0;
  std::string method_;
  std::string target_;
  int version_ = 11;
};

}  // namespace tarnwick_host
