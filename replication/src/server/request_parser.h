// The parser of one incoming request. Beast's own request parser stores every
// header field in a table whose entries can't exceed 64 KiB and throws on a
// longer one; a client must not be able to end the server that way. This
// parser keeps the fields that fit and drops the rest (no route reads any
// header but Host and Connection), so that only the limit on the whole header
// (1 MiB plus 4096 bytes) refuses a request. The body is read and kept.
// One parser per request; used by one thread at a time.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>

#include "server/responses.h"

namespace repl::server {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  Request& get() { return request_; }
  Request release() { return std::move(request_); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& error) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& error) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& error) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override;
  void on_finish_impl(error_code&) override {}

  Request request_;
};

}  // namespace repl::server
