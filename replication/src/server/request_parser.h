// The parser of one incoming request. Beast's own request parser stores every
// header field in a table whose entries can't exceed 64 KiB and throws on a
// longer one; a client must not be able to end the server that way. This
// parser keeps the fields that fit and drops the rest (no route reads any
// header but Host, Connection and Expect), so that only the limit on the whole
// header (1 MiB plus 4096 bytes) refuses a request.
// A body is read and dropped, whatever the route, except under the
// extensions' prefix "/repl/v2/", whose routes read their body: there it is
// kept, up to kExtensionBodyLimit.
// Refused as not valid HTTP: a second Host field, and a Transfer-Encoding
// whose final coding isn't "chunked" (its body's end could not be found, so
// its bytes must not be read as a next request).
// One parser per request; used by one thread at a time.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>

#include "server/extensions.h"
#include "server/responses.h"

namespace repl::server {

// The most of a body kept for an extension's route; a longer one is refused.
inline constexpr std::size_t kExtensionBodyLimit = kBatchMaxBodyBytes;
// Where the routes that read a body live.
inline constexpr std::string_view kExtensionPrefix = "/repl/v2/";

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  Request& get() { return request_; }
  Request release() { return std::move(request_); }

  // Whether the client sent "Expect: 100-continue" and waits for the interim
  // answer before it sends the body.
  bool expectsContinue() const { return expectsContinue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& error) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& error) override;
  void on_header_impl(error_code& error) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& error) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override;
  void on_finish_impl(error_code&) override {}

  std::size_t keepBody(string_view body);

  Request request_;
  bool keepsBody_ = false;
  bool sawHost_ = false;
  bool sawTransferEncoding_ = false;
  bool expectsContinue_ = false;
};

}  // namespace repl::server
