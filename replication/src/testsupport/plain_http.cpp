/*
 * Sends one blocking HTTP/1.1 GET over a fresh connection and hands back status, content type and
 * body, and percent-encodes text that callers put into the query part of a target.
 */
#include "testsupport/plain_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

namespace repl::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::optional<PlainAnswer> plainGet(int port, const std::string& target, const std::string& host) {
  try {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(
        net::ip::tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "localhost:" + std::to_string(port));
    request.keep_alive(false);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes; a longer body makes the read throw, and so gives nothing.
    parser.body_limit(64 << 20);
    http::read(stream, buffer, parser);
    http::response<http::string_body> response = parser.release();
    return PlainAnswer{response.result_int(), std::string(response[http::field::content_type]),
                       std::move(response.body())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string queryEscape(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up don't index kHex negatively: a space (0x20) becomes
  // "%20", and 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace repl::testing
