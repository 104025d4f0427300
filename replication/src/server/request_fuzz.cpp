// Fuzz target: the bytes a client sends on one connection, once TLS is
// unwrapped. They are read request after request with the server's parser and
// limits, each request dispatched as a session does (target, percent-decoding,
// route and path canonicalisation, refusals), a replication route's item keys
// read by the handler's path reader in place of the database work, and every
// answer written out, until the connection would close.
//
// Checked on the way: the bytes give the same answers however they are split
// into reads (but for one case: the parser spots some faults of a request
// line at its first read, others only once the header is complete, so a
// connection that ends inside a faulty header may or may not get its 400 -
// the client has gone either way); a redirect leads to a path that is answered without a further
// redirect and keeps the query; a routed path is canonical and within its
// route; a decoded path survives escaping for a Location header.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "server/item_path.h"
#include "server/request_dispatch.h"
#include "server/request_parser.h"
#include "server/request_path.h"
#include "server/responses.h"
#include "server/route_table.h"
#include "server/session.h"

namespace {

namespace http = boost::beast::http;
using repl::server::Request;
using repl::server::Response;

// The client's bytes, handed out `chunk` at a time, then the end of the
// connection.
class ByteSource {
 public:
  ByteSource(std::string_view bytes, std::size_t chunk) : rest_(bytes), chunk_(chunk) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    if (rest_.empty()) {
      error = boost::asio::error::eof;
      return 0;
    }
    error = {};
    std::size_t copied = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(rest_.data(), std::min(chunk_, rest_.size())));
    rest_.remove_prefix(copied);
    return copied;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code error;
    std::size_t copied = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return copied;
  }

 private:
  std::string_view rest_;
  std::size_t chunk_;
};

const repl::server::RouteTable& routes() {
  static const repl::server::RouteTable table;
  return table;
}

const repl::server::ItemPathReader& itemPaths() {
  static const repl::server::ItemPathReader reader;
  return reader;
}

void checkPath(const std::string& decoded) {
  std::string canonical = repl::server::cleanPath(decoded);
  if (repl::server::cleanPath(canonical) != canonical) std::abort();
  repl::StatusOr<std::string> unescaped =
      repl::server::percentDecodePath(repl::server::escapePath(decoded));
  if (!unescaped || unescaped.value() != decoded) std::abort();
}

// Following the Location of a redirect reaches an answer at once, with the
// query the request had.
void checkRedirect(const Request& request, const Response& response) {
  auto location = response.find(http::field::location);
  if (location == response.end()) std::abort();
  repl::StatusOr<repl::server::RequestTarget> target =
      repl::server::splitRequestTarget(location->value());
  if (!target || !target.value().rawPath.starts_with('/')) std::abort();
  repl::StatusOr<std::string> path = repl::server::percentDecodePath(target.value().rawPath);
  if (!path) std::abort();
  repl::server::RouteDecision next = routes().decide(path.value(), target.value().rawQuery);
  if (next.action != repl::server::RouteDecision::Action::kAnswer) std::abort();
  repl::StatusOr<repl::server::RequestTarget> original =
      repl::server::splitRequestTarget(request.target());
  if (!original || original.value().rawQuery != target.value().rawQuery) std::abort();
}

// The handler's work short of the database: the item keys from the path.
repl::server::ReplicationAnswer replicate(const repl::server::Route& route,
                                          const std::string& decodedPath) {
  if (!decodedPath.starts_with(route.pattern)) std::abort();
  if (repl::server::cleanPath(decodedPath) != decodedPath) std::abort();
  if (route.list) return {200, "[]", nullptr};
  auto captures = itemPaths().captures(route.kind, decodedPath);
  if (!captures || !itemPaths().parameters(route.kind, *captures)) return {500, "", nullptr};
  return {200, "{}", nullptr};
}

std::string written(Response response) {
  // The date is the only part that changes from one run to the next.
  response.erase(http::field::date);
  std::ostringstream out;
  out << response;
  return out.str();
}

// Everything the server writes back on one connection.
struct Answers {
  std::string text;
  bool endedInHeader = false;                     // the client left in the middle of a request
  std::size_t beforeRefusal = std::string::npos;  // where a closing 400 begins
};

Answers serve(std::string_view bytes, std::size_t chunk) {
  constexpr int kMostRequests = 64;
  ByteSource source(bytes, chunk);
  boost::beast::flat_buffer buffer;
  Answers answers;
  for (int i = 0; i < kMostRequests; ++i) {
    repl::server::RequestParser parser;
    parser.header_limit(repl::server::kHeaderLimit);
    parser.body_limit(repl::server::kBodyLimit);
    boost::beast::error_code error;
    http::read(source, buffer, parser, error);
    if (error == http::error::end_of_stream) break;
    if (error) {
      answers.endedInHeader = error == http::error::partial_message;
      if (auto refusal = repl::server::readRefusal(error)) {
        if (*refusal == http::status::bad_request) answers.beforeRefusal = answers.text.size();
        answers.text += written(repl::server::refusalResponse(*refusal));
      }
      break;
    }
    Request request = parser.release();
    repl::server::Dispatch dispatch = repl::server::dispatchRequest(request, routes());
    Response response;
    if (dispatch.response) {
      response = std::move(*dispatch.response);
      if (response.result() == http::status::moved_permanently) checkRedirect(request, response);
    } else {
      if (dispatch.route == nullptr || dispatch.route->liveness) std::abort();
      checkPath(dispatch.decodedPath);
      response = repl::server::replicationResponse(
          request, replicate(*dispatch.route, dispatch.decodedPath));
    }
    bool close = response.need_eof();
    answers.text += written(std::move(response));
    if (close) break;
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Answers whole = serve(bytes, bytes.size() + 1);
  // Small reads split the request line, fields and chunk sizes.
  Answers piecewise = serve(bytes, size % 7 + 1);
  if (whole.text == piecewise.text) return 0;
  auto refusedEarly = [](const Answers& refused, const Answers& left) {
    return left.endedInHeader && refused.beforeRefusal != std::string::npos &&
           refused.text.substr(0, refused.beforeRefusal) == left.text;
  };
  if (!refusedEarly(whole, piecewise) && !refusedEarly(piecewise, whole)) std::abort();
  return 0;
}
