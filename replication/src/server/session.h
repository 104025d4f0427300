// One client connection: the TLS handshake, then requests read one after
// another and answered in order, until the client closes or asks to close.
// Network I/O runs on the connection's network thread and never blocks; a
// replication request's handler (which waits on the database) runs on the
// worker pool and its answer is written back on the network thread; a
// streamed list's answer is written piece by piece as its worker makes it,
// the worker held back while the client is slow (see StreamedAnswer).
// Time limits, each ending the connection without an answer or a report: the
// handshake must finish within kHandshakeLimit of the accept (and the
// connection may be pushed out sooner by newer ones, see PendingHandshakes),
// and a request's header within kHeaderTimeLimit of its first byte. Between
// requests a connection may stay idle as long as its client likes: clients
// keep theirs from one pass to the next.
// A body is read and dropped (see RequestParser); a client that sent
// "Expect: 100-continue" is told to go on before it is read.
// A Session keeps itself alive through its pending operations; it is driven
// by its network thread (one io_context run by one thread).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "server/handler.h"
#include "server/peer_certificates.h"
#include "server/pending_handshakes.h"
#include "server/request_parser.h"
#include "server/responses.h"
#include "server/route_table.h"
#include "server/server_metrics.h"
#include "server/streamed_answer.h"

namespace repl::server {

// What every session uses; built at start-up, only read afterwards.
struct SessionServices {
  boost::asio::ssl::context& tls;
  const RouteTable& routes;
  const ReplicationHandler& handler;
  boost::asio::any_io_executor workers;
  PendingHandshakes& handshakes;
};

inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kHeaderTimeLimit{30};
// A piece of a streamed list must be taken by the client within this time:
// a client that stops reading would otherwise hold a worker, a database
// connection and its snapshot for as long as it likes.
inline constexpr std::chrono::seconds kStreamedWriteLimit{60};

// The HTTP layer's limit: 1 MiB of request header plus 4096 bytes of slack.
inline constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Bodies are read and dropped; beyond this size a request is refused (413)
// and its connection closed, so that no client holds a connection and a
// network thread by sending one body without end.
inline constexpr std::size_t kBodyLimit = 8u << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, const SessionServices& services);

  void run();

 private:
  void onHandshake(boost::beast::error_code error);
  // Pushed out of the pending handshakes: closed, unless it has finished.
  void abandonHandshake();
  void readRequest();
  void onFirstBytes(boost::beast::error_code error, std::size_t bytes);
  void readHeader();
  void onHeader(boost::beast::error_code error, std::size_t);
  void onContinueWritten(boost::beast::error_code error, std::size_t);
  void readBody();
  void onRead(boost::beast::error_code error, std::size_t);
  void close();
  // A replication request on its way to the database.
  struct PendingRequest {
    Request request;
    std::string decodedPath;
    const Route* route;
  };

  void answer(Request request);
  void answerOnWorkers(PendingRequest pending);
  void answerExtensionOnWorkers(Request request, const Route& route);
  // A streamed list: the worker reads and codes it into list_, and this
  // connection's thread writes what list_ holds, top to bottom: the head,
  // then each run of pieces as one chunk, then the final chunk (none for
  // HEAD); a list that broke off closes the connection without it.
  void answerListOnWorkers(Request request, const Route& route);
  void writeList();
  void onListHeadWritten(boost::beast::error_code error, std::size_t bytes);
  void onListPiecesWritten(boost::beast::error_code error, std::size_t bytes);
  void onListEndWritten(boost::beast::error_code error, std::size_t bytes);
  void endList(bool whole);
  void write(Response response);
  void onWrite(bool closing, boost::beast::error_code error, std::size_t);
  void shutdown();

  boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
  const SessionServices& services_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Response> response_;
  std::shared_ptr<const PeerCertificates> peer_;
  std::optional<PendingHandshakes::Ticket> handshakeTicket_;
  MeteredRequest metered_;  // the request being answered
  struct ListUnderWay {
    std::shared_ptr<StreamedAnswer> answer;
    unsigned version = 11;
    bool keepAlive = true;
    bool headOnly = false;
    bool writing = false;
    std::vector<std::string> pieces;  // being written
    std::size_t sent = 0;             // bytes written, head and chunks
  };
  std::optional<ListUnderWay> list_;
  std::shared_ptr<StreamedHead> listHead_;
  std::shared_ptr<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
      listHeadWriter_;
};

}  // namespace repl::server
