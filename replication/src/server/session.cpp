#include "server/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "server/async_query.h"
#include "server/request_dispatch.h"

namespace repl::server {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

Session::Session(net::ip::tcp::socket&& socket, const SessionServices& services)
    : stream_(std::move(socket), services.tls), services_(services) {}

void Session::run() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->stream_.async_handshake(net::ssl::stream_base::server,
                                  [self](beast::error_code error) { self->onHandshake(error); });
  });
}

void Session::onHandshake(beast::error_code error) {
  if (error) {
    serverMetrics().handshakeFailed();
    // A refused client gets no HTTP answer, and nothing is logged.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    return;
  }
  peer_ = std::make_shared<const PeerCertificates>(stream_.native_handle());
  readRequest();
}

void Session::readRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                     self->onRead(error, bytes);
                   });
}

void Session::onRead(beast::error_code error, std::size_t) {
  metered_ = serverMetrics().requestRead();
  if (error == http::error::end_of_stream) return shutdown();
  if (std::optional<http::status> refusal = readRefusal(error)) {
    return write(refusalResponse(*refusal));
  }
  if (error) {
    // The connection broke, or the client went away mid-request.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    return;
  }
  answer(parser_->release());
}

void Session::answer(Request request) {
  Dispatch dispatch = dispatchRequest(request, services_.routes);
  metered_.route = routeKindOf(dispatch);
  if (dispatch.response) return write(std::move(*dispatch.response));
  const Route& route = *dispatch.route;

  // An item request on an idle pooled connection waits on that connection's
  // socket here, without a thread of its own; anything else, and any item
  // request that didn't end well that way, takes the worker pool's way.
  if (!route.list) {
    std::optional<ReplicationHandler::QuickItem> quick =
        services_.handler.quickItem(route.kind, dispatch.decodedPath, *peer_);
    if (quick) {
      auto pending = std::make_shared<PendingRequest>(
          PendingRequest{std::move(request), std::move(dispatch.decodedPath), &route});
      const bool started = AsyncQuery::start(
          stream_.get_executor(), std::move(quick->lease), quick->statement, quick->params,
          [self = shared_from_this(), pending](std::optional<QueryResult> rows) {
            std::optional<std::string> body;
            if (rows) body = self->services_.handler.quickItemBody(pending->route->kind, *rows);
            if (!body) return self->answerOnWorkers(std::move(*pending));
            self->write(
                replicationResponse(pending->request, ReplicationAnswer{200, std::move(*body)}));
          });
      if (started) return;
      return answerOnWorkers(std::move(*pending));
    }
  }
  answerOnWorkers(PendingRequest{std::move(request), std::move(dispatch.decodedPath), &route});
}

void Session::answerOnWorkers(PendingRequest pending) {
  // The database work blocks: it runs on the worker pool, and the answer
  // comes back to this connection's network thread.
  net::post(services_.workers, [self = shared_from_this(), pending = std::move(pending)]() mutable {
    const Route& route = *pending.route;
    ReplicationAnswer answer =
        self->services_.handler.answer(route.kind, route.list, pending.decodedPath, *self->peer_);
    net::post(self->stream_.get_executor(),
              [self, response = replicationResponse(pending.request, std::move(answer))]() mutable {
                self->write(std::move(response));
              });
  });
}

void Session::write(Response response) {
  response_ = std::make_shared<Response>(std::move(response));
  bool close = response_->need_eof();
  http::async_write(stream_, *response_,
                    [self = shared_from_this(), close](beast::error_code error, std::size_t bytes) {
                      self->onWrite(close, error, bytes);
                    });
}

void Session::onWrite(bool close, beast::error_code error, std::size_t bytes) {
  serverMetrics().requestAnswered(metered_, response_->result_int(), bytes);
  response_.reset();
  if (error) {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    return;
  }
  if (close) return shutdown();
  readRequest();
}

void Session::shutdown() {
  // The close_notify exchange is bounded so that a client that never answers
  // it can't hold the connection.
  beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().close(ignored);
  });
}

}  // namespace repl::server
