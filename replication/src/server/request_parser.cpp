/*
 * Fills request_ as Beast's basic_parser calls back: the request line first, then the header
 * fields, the end of the header and the pieces of the body. The request line decides whether the
 * body is kept, and the body callbacks just consult that flag. The fields leave flags behind,
 * because a Transfer-Encoding can be judged only once the whole header is in. An error set in a
 * callback ends the parse.
 */
#include "server/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <exception>
#include <limits>

#include "server/request_path.h"

namespace repl::server {
namespace http = boost::beast::http;

namespace {
// What one entry of Beast's field table holds.
constexpr std::size_t kStorableField = std::numeric_limits<std::uint16_t>::max() - 2;

// Looks at the path still percent-encoded, without its query. A target that can't be split counts
// as outside the prefix.
bool underExtensionPrefix(boost::beast::string_view target) {
  StatusOr<RequestTarget> split =
      splitRequestTarget(std::string_view(target.data(), target.size()));
  return split && split.value().rawPath.starts_with(kExtensionPrefix);
}
}  // namespace

void RequestParser::on_request_impl(http::verb method, string_view methodText, string_view target,
                                    int version, error_code& error) {
  try {
    if (method == http::verb::unknown) {
      request_.method_string(methodText);
    } else {
      request_.method(method);
    }
    request_.target(target);
    request_.version(version);
  } catch (const std::exception&) {
    error = http::error::bad_target;
    return;
  }
  keepsBody_ = underExtensionPrefix(target);
  if (keepsBody_) body_limit(kExtensionBodyLimit);
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& error) {
  if (name == http::field::host) {
    // Two Hosts leave the request's authority in doubt.
    if (sawHost_) {
      error = http::error::bad_value;
      return;
    }
    sawHost_ = true;
  }
  if (name == http::field::transfer_encoding) sawTransferEncoding_ = true;
  if (name == http::field::expect && request_.version() >= 11 &&
      boost::beast::iequals(value, "100-continue")) {
    expectsContinue_ = true;
  }
  // The flags are set above this return, so an oversized Host or Transfer-Encoding still counts
  // though it isn't stored. The bound is 65535 - 2 = 65533 bytes, for name and value separately.
  if (nameText.size() > kStorableField || value.size() > kStorableField) return;
  try {
    request_.insert(name, nameText, value);
  } catch (const std::exception&) {
    // Dropped like an oversized field.
  }
}

void RequestParser::on_header_impl(error_code& error) {
  if (sawTransferEncoding_ && !chunked()) error = http::error::bad_transfer_encoding;
}

std::size_t RequestParser::keepBody(string_view body) {
  if (keepsBody_) request_.body().append(body.data(), body.size());
  // Dropped bytes are reported as consumed too; with a smaller count Beast would offer the rest
  // again.
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) { return keepBody(body); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  return keepBody(body);
}

}  // namespace repl::server
