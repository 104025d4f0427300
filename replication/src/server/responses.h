// The answers the server writes, in the shapes its clients read: "ALIVE" as plain text, permanent
// redirects with a small HTML body for GET, the replication answers, and the HTTP layer's own
// refusals of a request it can't read. Every answer carries Date and Content-Length (but the
// streamed lists' heads, whose bodies are chunked); a HEAD request gets the headers alone.
// Stateless free functions; thread-safe.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/handler.h"

namespace repl::server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Status 200, "ALIVE", whatever the method.
Response aliveResponse(const Request& request);

// Status 301 to `location`.
Response redirectResponse(const Request& request, const std::string& location);

// The handler's answer: JSON text, or an empty body after a failure.
Response replicationResponse(const Request& request, ReplicationAnswer answer);

// An extension route's answer: the same, typed "application/json", with
// its Content-Encoding when coded and "Vary: Accept-Encoding" when that
// header chose its coding.
Response extensionResponse(const Request& request, ReplicationAnswer answer);

// A streamed list's head: status 200, "application/json", chunked (no
// Content-Length), its position, its coding when it has one, and
// "Vary: Accept-Encoding"; and, for a list its pushed items begin, their
// count.
using StreamedHead = boost::beast::http::response<boost::beast::http::empty_body>;
StreamedHead streamedListHead(const Request& request, std::string_view position,
                              std::string_view coding,
                              std::optional<std::size_t> pushedItems = std::nullopt);

// A list position refused (409): why, as plain text.
Response positionRefusalResponse(const Request& request, std::string reason);

// A streamed list refused for now (503): every stream slot or the spools'
// room is taken. `Retry-After` says when asking again may find room; why,
// as plain text.
Response busyResponse(const Request& request, std::chrono::seconds retryAfter);

// What the HTTP layer answers, closing the connection, for a request it can't
// take: 400 (not valid HTTP) or 413 (header or body too large). No request
// was read, so the version is HTTP/1.1.
Response refusalResponse(boost::beast::http::status status);

// The interim answer that tells a client waiting with "Expect: 100-continue"
// to send its body.
std::string_view continueAnswer();

}  // namespace repl::server
