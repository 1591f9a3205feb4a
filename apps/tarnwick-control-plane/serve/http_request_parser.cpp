/*
 * Beast calls these hooks while `put` runs; they copy the request line's parts and count the
 * header fields, and an error set in `ec` ends the parse.
 */
#include "serve/http_request_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace tarnwick_host {

namespace http = boost::beast::http;

HttpRequestParser::HttpRequestParser(std::size_t max_header_bytes, std::size_t max_header_fields,
                                     std::size_t max_body_bytes)
    : max_header_fields_(max_header_fields) {
  header_limit(static_cast<std::uint32_t>(max_header_bytes));
  body_limit(max_body_bytes);
}

void HttpRequestParser::on_request_impl(http::verb, string_view method_text, string_view target,
                                        int version, error_code&) {
  // Copied because the views point into the caller's buffer, which is consumed as parsing goes on.
  method_.assign(method_text.data(), method_text.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void HttpRequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void HttpRequestParser::on_field_impl(http::field, string_view, string_view, error_code& ec) {
  // Counted before the comparison: with a limit of 2, the third field fails.
  if (++fields_ > max_header_fields_) ec = http::error::header_limit;
}

}  // namespace tarnwick_host
