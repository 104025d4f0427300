#include "server/request_parser.h"

#include <exception>
#include <limits>

namespace repl::server {
namespace http = boost::beast::http;

namespace {
// What one entry of Beast's field table holds.
constexpr std::size_t kStorableField = std::numeric_limits<std::uint16_t>::max() - 2;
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
  }
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code&) {
  if (nameText.size() > kStorableField || value.size() > kStorableField) return;
  try {
    request_.insert(name, nameText, value);
  } catch (const std::exception&) {
    // Dropped like an oversized field.
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body().append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body().append(body.data(), body.size());
  return body.size();
}

}  // namespace repl::server
