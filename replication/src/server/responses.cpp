/*
 * Builds the server's answers. Those with a body that belong to a request go through start(),
 * which takes version and keep-alive from the request, then get their own fields and text, and end
 * in finish(), which fixes the length and empties the body for HEAD. Two kinds go their own way: a
 * streamed list's head has no body to measure, and a refusal has no request to copy from.
 */
#include "server/responses.h"

#include <ctime>
#include <utility>

namespace repl::server {
namespace http = boost::beast::http;
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// RFC 1123 form in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's own struct; plain gmtime shares one between threads, and answers
  // may be built on several at once.
  gmtime_r(&now, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buffer;
}

// Works in one pass over the input, so the "&" of an inserted entity isn't escaped again. Quotes
// are escaped because the text also lands inside a quoted href.
std::string htmlEscape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Response start(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.set(http::field::date, httpDate());
  response.keep_alive(request.keep_alive());
  return response;
}

// Sets Content-Length from the body, then drops the body for HEAD.
Response finish(const Request& request, Response response) {
  // The length must be taken first. In the other order a HEAD for "ALIVE" would announce 0 bytes
  // instead of 5.
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

}  // namespace

Response aliveResponse(const Request& request) {
  Response response = start(request, http::status::ok);
  response.set(http::field::content_type, kPlainText);
  response.body() = "ALIVE";
  return finish(request, std::move(response));
}

Response redirectResponse(const Request& request, const std::string& location) {
  Response response = start(request, http::status::moved_permanently);
  response.set(http::field::location, location);
  bool getOrHead = request.method() == http::verb::get || request.method() == http::verb::head;
  if (getOrHead) response.set(http::field::content_type, "text/html; charset=utf-8");
  // HEAD gets the type above but no text; other methods get neither, just the Location.
  if (request.method() == http::verb::get) {
    response.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return finish(request, std::move(response));
}

namespace {

// The answer's head and, when it isn't spooled, its body; a spooled body's
// length is the head's Content-Length.
Response answerResponse(const Request& request, ReplicationAnswer answer,
                        std::string_view contentType) {
  Response response = start(request, static_cast<http::status>(answer.status));
  // A failed request answers an empty body, which has no type.
  if (answer.size() > 0) response.set(http::field::content_type, contentType);
  if (answer.coding != ContentCoding::kIdentity) {
    response.set(http::field::content_encoding, contentCodingName(answer.coding));
  }
  if (answer.negotiated) response.set(http::field::vary, "Accept-Encoding");
  // Read before the body is moved out below, so that the size can't come from a moved-from string.
  const std::size_t size = answer.size();
  response.body() = std::move(answer.body);
  response = finish(request, std::move(response));
  // finish() measured only the body held in memory, which isn't where a spooled answer's bytes
  // are. This replaces that figure with the real size, for HEAD as well.
  if (answer.spooled) response.content_length(size);
  return response;
}

}  // namespace

Response replicationResponse(const Request& request, ReplicationAnswer answer) {
  return answerResponse(request, std::move(answer), kPlainText);
}

Response extensionResponse(const Request& request, ReplicationAnswer answer) {
  return answerResponse(request, std::move(answer), "application/json");
}

// Only the head is made here, so finish() isn't used and no Content-Length is set. The caller has
// to send the body in the framing chosen at the end: chunks for HTTP/1.1, plain bytes up to the
// close for HTTP/1.0.
StreamedHead streamedListHead(const Request& request, std::string_view position,
                              std::string_view coding, std::optional<std::size_t> pushedItems) {
  StreamedHead head{http::status::ok, request.version()};
  head.set(http::field::date, httpDate());
  head.set(http::field::content_type, "application/json");
  if (!coding.empty()) head.set(http::field::content_encoding, coding);
  // Coded or not, the body's coding is the one Accept-Encoding chose.
  head.set(http::field::vary, "Accept-Encoding");
  head.set("Repl-Position", position);
  // Tests whether a count was given, not its value: a count of 0 is still sent as "0".
  if (pushedItems) head.set("Repl-Pushed-Items", std::to_string(*pushedItems));
  if (request.version() >= 11) {
    head.keep_alive(request.keep_alive());
    head.chunked(true);
  } else {
    // HTTP/1.0 knows no chunked coding: the body ends with the connection.
    head.keep_alive(false);
  }
  return head;
}

Response positionRefusalResponse(const Request& request, std::string reason) {
  Response response = start(request, http::status::conflict);
  response.set(http::field::content_type, kPlainText);
  response.body() = std::move(reason);
  return finish(request, std::move(response));
}

Response busyResponse(const Request& request, std::chrono::seconds retryAfter) {
  Response response = start(request, http::status::service_unavailable);
  response.set(http::field::content_type, kPlainText);
  // The field carries whole seconds as a bare number: 5 seconds are sent as "5".
  response.set(http::field::retry_after, std::to_string(retryAfter.count()));
  response.body() = "the server sends as many lists as it may at once: read this one another way";
  return finish(request, std::move(response));
}

Response refusalResponse(http::status status) {
  Response response{status, 11};
  // Must come before the body is composed, because the body repeats the reason: "413 Request
  // Entity Too Large". Other statuses keep Beast's own phrase, as in "400 Bad Request".
  if (status == http::status::payload_too_large) response.reason("Request Entity Too Large");
  response.set(http::field::date, httpDate());
  response.set(http::field::content_type, kPlainText);
  response.set(http::field::connection, "close");
  response.body() =
      std::to_string(static_cast<unsigned>(status)) + " " + std::string(response.reason());
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

// The blank line ends the interim head; the final answer follows later on the same connection. The
// view points at a literal, so it stays valid however long the write takes.
std::string_view continueAnswer() { return "HTTP/1.1 100 Continue\r\n\r\n"; }

}  // namespace repl::server
