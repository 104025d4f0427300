#include "server/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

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
  if (dispatch.response) return write(std::move(*dispatch.response));
  const Route& route = *dispatch.route;

  // The database work blocks: it runs on the worker pool, and the answer
  // comes back to this connection's strand.
  net::post(services_.workers, [self = shared_from_this(), request = std::move(request),
                                path = std::move(dispatch.decodedPath), &route]() mutable {
    ReplicationAnswer answer =
        self->services_.handler.answer(route.kind, route.list, path, *self->peer_);
    net::post(self->stream_.get_executor(),
              [self, response = replicationResponse(request, std::move(answer))]() mutable {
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

void Session::onWrite(bool close, beast::error_code error, std::size_t) {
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
