// What the server does with a request before any database work, apart from
// the connection that carried it: a request target that can't be read, or an
// HTTP/1.1 request without Host, is refused (400); a path the route table
// redirects gets its 301, the liveness route its "ALIVE"; every other request
// goes to the replication handler with its route and decoded path. And what
// a failed read of a request is answered with.
// Stateless free functions; thread-safe.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>

#include "server/responses.h"
#include "server/route_table.h"

namespace repl::server {

struct Dispatch {
  std::optional<Response> response;  // the answer, when it needs no handler
  const Route* route = nullptr;      // otherwise the replication route...
  std::string decodedPath;           // ...and the path its handler reads
};

Dispatch dispatchRequest(const Request& request, const RouteTable& routes);

// 413 for a header or body beyond its limit, 400 for bytes that aren't HTTP;
// nothing when the client ended the connection, cleanly or midway through a
// request (it gets no answer).
std::optional<boost::beast::http::status> readRefusal(boost::beast::error_code error);

}  // namespace repl::server
