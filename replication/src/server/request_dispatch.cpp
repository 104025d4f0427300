/*
 * Settles a request in stages: target split and decoded, Host checked, route decided. The first
 * stage with an answer ends it; what remains goes to the handler.
 */
#include "server/request_dispatch.h"

#include <boost/beast/http/error.hpp>
#include <utility>

#include "server/request_path.h"

namespace repl::server {
namespace http = boost::beast::http;
namespace {

Dispatch answered(Response response) { return Dispatch{std::move(response), nullptr, {}}; }

}  // namespace

Dispatch dispatchRequest(const Request& request, const RouteTable& routes) {
  StatusOr<RequestTarget> target = splitRequestTarget(request.target());
  // A failed split passes its error on into path, so the one check below covers both and target is
  // read only when it holds a value.
  StatusOr<std::string> path =
      target ? percentDecodePath(target.value().rawPath) : StatusOr<std::string>(target.error());
  // Version 11 is HTTP/1.1; a 1.0 request may omit Host.
  bool hostMissing = request.version() >= 11 && request.find(http::field::host) == request.end();
  if (!path || hostMissing) return answered(refusalResponse(http::status::bad_request));

  RouteDecision decision = routes.decide(path.value(), target.value().rawQuery);
  if (decision.action == RouteDecision::Action::kRedirect) {
    return answered(redirectResponse(request, decision.location));
  }
  if (decision.route->liveness) return answered(aliveResponse(request));
  return Dispatch{std::nullopt, decision.route, std::move(path).value()};
}

std::optional<http::status> readRefusal(boost::beast::error_code error) {
  if (error == http::error::header_limit || error == http::error::body_limit) {
    return http::status::payload_too_large;
  }
  if (error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  // Matches the whole category of Beast's HTTP errors, the limits and early ends included, so
  // those must be tested above: a client that left would otherwise get a 400.
  if (error.category() == boost::beast::error_code(http::error::bad_method).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

}  // namespace repl::server
