// One client connection: the TLS handshake, then requests read one after
// another and answered in order, until the client closes or asks to close.
// Network I/O runs on the connection's network thread and never blocks; a
// replication request's handler (which waits on the database) runs on the
// worker pool and its answer is written back on the network thread; a
// streamed list is read on a pool of its own, one thread per stream slot
// (see StreamSlots; past them it is answered 503 without reading anything),
// into a spool that this thread sends from as the client takes it (see
// StreamedAnswer), so that no client holds a worker or a source connection.
// Time limits, each ending the connection without an answer or a report
// (only counted): the handshake must finish within kHandshakeLimit of the
// accept (and the connection may be pushed out sooner by newer ones, see
// PendingHandshakes), a request's header within kHeaderTimeLimit of its
// first byte, every answer within ServerLimits::answerTime of its size (a
// streamed list counting only the time its writes waited on the client, and
// never beyond the spool's hold), and a connection idle between requests
// goes after ServerLimits::idleConnection, or sooner when it is the longest
// idle of more than the server keeps (see EstablishedConnections).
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

#include "server/established_connections.h"
#include "server/handler.h"
#include "server/peer_certificates.h"
#include "server/pending_handshakes.h"
#include "server/request_parser.h"
#include "server/responses.h"
#include "server/route_table.h"
#include "server/server_limits.h"
#include "server/server_metrics.h"
#include "server/spool_budget.h"
#include "server/stream_slots.h"
#include "server/streamed_answer.h"

namespace repl::server {

// What every session uses; built at start-up, only read afterwards.
struct SessionServices {
  boost::asio::ssl::context& tls;
  const RouteTable& routes;
  const ReplicationHandler& handler;
  boost::asio::any_io_executor workers;
  // Where streamed lists are read: a thread for each stream slot.
  boost::asio::any_io_executor listReaders;
  PendingHandshakes& handshakes;
  EstablishedConnections& established;
  StreamSlots& streams;
  SpoolBudget& spoolBudget;
  const ServerLimits& limits;
};

inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kHeaderTimeLimit{30};
// What a streamed list refused for want of a slot or of spool room tells
// its client: to read the kind another way, or to ask again after this.
inline constexpr std::chrono::seconds kListRetryAfter{5};

// The HTTP layer's limit: 1 MiB of request header plus 4096 bytes of slack.
inline constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
// Bodies are read and dropped; beyond this size a request is refused (413)
// and its connection closed, so that no client holds a connection and a
// network thread by sending one body without end.
inline constexpr std::size_t kBodyLimit = 8u << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket&& socket, const SessionServices& services);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run();

 private:
  void onHandshake(boost::beast::error_code error);
  // Pushed out of the pending handshakes: closed, unless it has finished.
  void abandonHandshake();
  // Pushed out of the established connections, idle the longest of them.
  void evict();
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
  // An item whose rows came by the quick way, large: encoded on the workers.
  void answerRowsOnWorkers(PendingRequest pending, QueryResult rows);
  // Hands an answer made on a worker to this connection's thread, shaped
  // into its head by `shape`, its spooled body (but for HEAD) with it.
  void writeFromWorker(const Request& request, ReplicationAnswer answer,
                       Response (*shape)(const Request&, ReplicationAnswer));
  void answerExtensionOnWorkers(Request request, const Route& route);
  // A streamed list: the worker reads and codes it into list_, and this
  // connection's thread writes what list_ holds, top to bottom: the head,
  // then each run of pieces as one chunk, then the final chunk (none for
  // HEAD); a list that broke off closes the connection without it.
  void answerListOnWorkers(Request request, const Route& route);
  // Past the stream slots (or the spools' room): the list's first steps on
  // the workers, then 503.
  void refuseListOnWorkers(Request request, StreamSlots::Refusal refusal);
  void writeList();
  // The deadline of the list's next write, and the time it took the client.
  void expireListWrite(std::size_t offered);
  // Whether the list's write just ended was cut by its deadline.
  bool listWriteEnded(boost::beast::error_code error);
  void onListHeadWritten(boost::beast::error_code error, std::size_t bytes);
  void onListPiecesWritten(boost::beast::error_code error, std::size_t bytes);
  void onListEndWritten(boost::beast::error_code error, std::size_t bytes);
  void endList(bool whole);
  void write(Response response, std::shared_ptr<AnswerBody> spooled = nullptr);
  // An answer whose body is in a spool: the head, then the spool's pieces.
  void writeSpooled(Response head, std::shared_ptr<AnswerBody> body);
  void onSpooledWritten(boost::beast::error_code error, std::size_t bytes);
  void endSpooled(boost::beast::error_code error);
  void onWrite(bool closing, boost::beast::error_code error, std::size_t);
  void shutdown();

  boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
  const SessionServices& services_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Response> response_;
  std::shared_ptr<const PeerCertificates> peer_;
  std::optional<PendingHandshakes::Ticket> handshakeTicket_;
  std::optional<EstablishedConnections::Ticket> establishedTicket_;
  MeteredRequest metered_;  // the request being answered
  struct ListUnderWay {
    std::optional<StreamSlots::Slot> slot;  // held until the answer ends
    std::shared_ptr<StreamedAnswer> answer;
    unsigned version = 11;
    bool keepAlive = true;
    bool headOnly = false;
    bool writing = false;
    std::vector<std::string> pieces;  // being written
    std::size_t sent = 0;             // bytes written, head and chunks
    // For its deadline: the bytes handed to the connection, when the first
    // write began, and how long the writes waited on the client.
    std::size_t offered = 0;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::chrono::steady_clock::time_point writeBegan;
    std::chrono::steady_clock::duration clientTime{};
  };
  std::optional<ListUnderWay> list_;
  struct SpooledUnderWay {
    std::shared_ptr<Response> head;
    std::shared_ptr<boost::beast::http::response_serializer<boost::beast::http::string_body>>
        headWriter;
    std::shared_ptr<AnswerBody> body;
    std::vector<std::string> pieces;  // being written
    std::chrono::steady_clock::time_point deadline;
    std::size_t sent = 0;
  };
  std::optional<SpooledUnderWay> spooled_;
  std::shared_ptr<StreamedHead> listHead_;
  std::shared_ptr<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
      listHeadWriter_;
};

}  // namespace repl::server
