/*
 * Serves one TLS connection from its handshake to its close, one request after another. A request
 * is read in steps (first bytes, header, body), dispatched, and answered at once, by a query
 * awaited on the network thread, or by a job on a thread pool; when the answer is written,
 * readRequest() starts the next round or the connection ends. Pool jobs read peer_ and the
 * services but post their results to the stream's executor, where the parser, the answer under way
 * and the timers are handled. Pending operations hold a shared_ptr to the session, which keeps it
 * alive between steps. At most one of response_, spooled_ and list_ carries the current answer.
 */
#include "server/session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>

#include "common/failure.h"
#include "server/async_query.h"
#include "server/labels.h"
#include "server/report_and_raise.h"
#include "server/request_dispatch.h"
#include "server/request_path.h"

namespace repl::server {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Room for an answer's head in its deadline.
constexpr std::size_t kHeadBytes = 512;

// True when the stream's own timer ended the operation. Callers count just this case as cut or
// idle; a reset or an aborted operation is a plain error.
bool cut(beast::error_code error) { return error == beast::error::timeout; }

// The request's Accept-Encoding fields joined by ",".
std::string acceptEncodingOf(const Request& request) {
  std::string acceptEncoding;
  const auto fields = request.equal_range(http::field::accept_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    // The comma depends on the text so far, not on the field's position: "gzip" then "br" gives
    // "gzip,br", an empty first field then "br" gives "br". Without any field the result is empty.
    if (!acceptEncoding.empty()) acceptEncoding += ',';
    acceptEncoding.append(field->value());
  }
  return acceptEncoding;
}

}  // namespace

Session::Session(net::ip::tcp::socket&& socket, const SessionServices& services)
    : stream_(std::move(socket), services.tls), services_(services) {}

// An evicted session has already dropped its ticket, and one whose handshake failed never got one,
// so neither calls leave() here.
Session::~Session() {
  if (establishedTicket_) services_.established.leave(*establishedTicket_);
}

void Session::run() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // The registry keeps this callback, so it holds the session weakly; a strong pointer there
    // would keep a finished connection alive. The callback posts because it may be called from
    // another connection's thread.
    std::weak_ptr<Session> weak = self;
    self->handshakeTicket_ =
        self->services_.handshakes.enter([weak, executor = self->stream_.get_executor()] {
          net::post(executor, [weak] {
            if (std::shared_ptr<Session> session = weak.lock()) session->abandonHandshake();
          });
        });
    // The limit is set before the handshake starts, as the stream applies an expiry to the
    // operations begun after it.
    beast::get_lowest_layer(self->stream_).expires_after(kHandshakeLimit);
    self->stream_.async_handshake(net::ssl::stream_base::server,
                                  [self](beast::error_code error) { self->onHandshake(error); });
  });
}

// The posted call can arrive after the handshake has ended. onHandshake() has reset the ticket by
// then, so an established connection isn't closed by it.
void Session::abandonHandshake() {
  if (handshakeTicket_) close();
}

void Session::evict() {
  serverMetrics().connectionClosed(ServerMetrics::Closed::kCap);
  // Dropped without leave(), so neither the destructor nor the idle and busy calls use the ticket
  // again. The read that close() aborts still runs its handler, which then finds no ticket.
  establishedTicket_.reset();
  close();
}

void Session::onHandshake(beast::error_code error) {
  // The handshake's place is given up first, whether it succeeded or not, and its timer is cleared
  // before anything else starts on the stream.
  services_.handshakes.leave(*handshakeTicket_);
  handshakeTicket_.reset();
  beast::get_lowest_layer(stream_).expires_never();
  // A refused client gets no HTTP answer, and nothing is logged.
  if (error) {
    serverMetrics().handshakeFailed();
    return close();
  }
  // The peer's certificates are there to be read only once the handshake is done. peer_ is set
  // here and not changed afterwards, which lets the pool jobs read it without a lock.
  peer_ = std::make_shared<const PeerCertificates>(stream_.native_handle());
  std::weak_ptr<Session> weak = shared_from_this();
  establishedTicket_ = services_.established.enter([weak, executor = stream_.get_executor()] {
    net::post(executor, [weak] {
      if (std::shared_ptr<Session> session = weak.lock()) session->evict();
    });
  });
  readRequest();
}

void Session::readRequest() {
  // A Beast parser takes a single message, so each round builds a new one and has to set both
  // limits again.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  // A pipelined request has already begun.
  if (buffer_.size() > 0) return readHeader();
  // Idle between requests up to the idle limit: the header's time starts
  // with its first byte.
  if (establishedTicket_) services_.established.idle(*establishedTicket_);
  beast::get_lowest_layer(stream_).expires_after(services_.limits.idleConnection);
  constexpr std::size_t kFirstRead = 4096;
  // Reads whatever comes first, up to 4096 bytes, into the prepared part of the buffer. It isn't
  // parsed here: readHeader() goes on from the same buffer.
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                            self->onFirstBytes(error, bytes);
                          });
}

void Session::onFirstBytes(beast::error_code error, std::size_t bytes) {
  beast::get_lowest_layer(stream_).expires_never();
  // Prepared bytes become readable only by commit(), so this must come before readHeader(). After
  // an error without data it commits 0 bytes.
  buffer_.commit(bytes);
  if (establishedTicket_) services_.established.busy(*establishedTicket_);
  if (cut(error)) {
    serverMetrics().connectionClosed(ServerMetrics::Closed::kIdle);
    return close();
  }
  // The client ended the connection between requests, which is no failure: its close_notify is
  // answered. Other errors leave nothing to say goodbye to, so the socket is just closed.
  if (error == net::error::eof) return shutdown();
  if (error) return close();
  readHeader();
}

void Session::readHeader() {
  beast::get_lowest_layer(stream_).expires_after(kHeaderTimeLimit);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                            self->onHeader(error, bytes);
                          });
}

// Errors go to onRead(), so that refusals are decided in one place. A message that is done after
// its header has no body and is answered without another read.
void Session::onHeader(beast::error_code error, std::size_t bytes) {
  beast::get_lowest_layer(stream_).expires_never();
  if (error) return onRead(error, bytes);
  if (parser_->is_done()) return answer(parser_->release());
  if (!parser_->expectsContinue()) return readBody();
  // The client holds its body back until it has this interim answer, so the body is read only
  // after the write. The buffer doesn't own its bytes: what continueAnswer() returns has to
  // outlive the write.
  net::async_write(stream_, net::buffer(continueAnswer()),
                   [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                     self->onContinueWritten(error, bytes);
                   });
}

void Session::onContinueWritten(beast::error_code error, std::size_t) {
  if (error) return close();
  readBody();
}

void Session::readBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                     self->onRead(error, bytes);
                   });
}

void Session::onRead(beast::error_code error, std::size_t) {
  metered_ = serverMetrics().requestRead();
  if (error == http::error::end_of_stream) return shutdown();
  // Of the errors, those that readRefusal() maps to a status get an HTTP answer. Such a request
  // never reaches answer(), so it is counted under kRefused, the kind a fresh MeteredRequest
  // starts with.
  if (std::optional<http::status> refusal = readRefusal(error)) {
    return write(refusalResponse(*refusal));
  }
  // The connection broke, the client went away mid-request, or its header
  // took too long.
  if (error) return close();
  answer(parser_->release());
}

// Chooses the way to the answer: a ready response is written at once, a list of the extensions is
// streamed, other extensions go to the workers, and an item may try the quick query first. The
// network thread must not block here.
void Session::answer(Request request) {
  Dispatch dispatch = dispatchRequest(request, services_.routes);
  metered_.route = routeKindOf(dispatch);
  if (dispatch.response) return write(std::move(*dispatch.response));
  // Jobs and callbacks keep this route by address after the function has returned, so it must not
  // be owned by the local dispatch.
  const Route& route = *dispatch.route;
  if (route.extension == Route::Extension::kLists) {
    return answerListOnWorkers(std::move(request), route);
  }
  if (route.extension != Route::Extension::kNone) {
    return answerExtensionOnWorkers(std::move(request), route);
  }

  // An item request on an idle pooled connection waits on that connection's
  // socket here, without a thread of its own; anything else, and any item
  // request that didn't end well that way, takes the worker pool's way.
  if (!route.list) {
    std::optional<ReplicationHandler::QuickItem> quick =
        services_.handler.quickItem(route.kind, dispatch.decodedPath, *peer_);
    if (quick) {
      // Shared because two places may need the request: the query's callback, and the fallback
      // below when the query doesn't start. Just one of them may move it out, so start() must not
      // run its callback when it returns false.
      auto pending = std::make_shared<PendingRequest>(
          PendingRequest{std::move(request), std::move(dispatch.decodedPath), &route});
      const bool started = AsyncQuery::start(
          stream_.get_executor(), std::move(quick->lease), quick->statement, quick->params,
          quick->values, [self = shared_from_this(), pending](std::optional<QueryResult> rows) {
            // Without rows, or without a body made from them, the workers answer the request from
            // the beginning. Nothing has been written yet, so the client doesn't notice the change
            // of way.
            if (!rows) return self->answerOnWorkers(std::move(*pending));
            ReplicationHandler::QuickBody quick =
                self->services_.handler.quickItemBody(pending->route->kind, *rows);
            // The rows are already here, so a large item skips a second query and only its
            // encoding moves to the workers.
            if (quick.large)
              return self->answerRowsOnWorkers(std::move(*pending), std::move(*rows));
            if (!quick.body) return self->answerOnWorkers(std::move(*pending));
            self->write(replicationResponse(pending->request,
                                            ReplicationAnswer{200, std::move(*quick.body), {}}));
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
    self->writeFromWorker(pending.request, std::move(answer), replicationResponse);
  });
}

void Session::answerRowsOnWorkers(PendingRequest pending, QueryResult rows) {
  // A large item is encoded off the network thread, into its spool.
  net::post(services_.workers, [self = shared_from_this(), pending = std::move(pending),
                                rows = std::move(rows)]() mutable {
    ReplicationAnswer answer = self->services_.handler.itemAnswerOf(pending.route->kind, rows);
    self->writeFromWorker(pending.request, std::move(answer), replicationResponse);
  });
}

void Session::writeFromWorker(const Request& request, ReplicationAnswer answer,
                              Response (*shape)(const Request&, ReplicationAnswer)) {
  // A HEAD request's answer goes without its body.
  std::shared_ptr<AnswerBody> spooled =
      request.method() == http::verb::head ? nullptr : answer.spooled;
  net::post(stream_.get_executor(),
            [self = shared_from_this(), response = shape(request, std::move(answer)),
             spooled = std::move(spooled)]() mutable {
              self->write(std::move(response), std::move(spooled));
            });
}

// An answer that is absent, as opposed to one with an error status, turns into the same ALIVE
// response that "/" gets.
void Session::answerExtensionOnWorkers(Request request, const Route& route) {
  net::post(services_.workers, [self = shared_from_this(), request = std::move(request),
                                &route]() mutable {
    std::optional<ReplicationAnswer> answer = self->services_.handler.answerExtension(
        route.extension, route.kind, request.body(), acceptEncodingOf(request), *self->peer_);
    if (answer) return self->writeFromWorker(request, std::move(*answer), extensionResponse);
    net::post(self->stream_.get_executor(), [self, response = aliveResponse(request)]() mutable {
      self->write(std::move(response));
    });
  });
}

void Session::answerListOnWorkers(Request request, const Route& route) {
  std::string rawQuery;
  // A target that can't be split leaves rawQuery empty instead of ending the request here; the
  // handler then sees no parameters.
  if (StatusOr<RequestTarget> target = splitRequestTarget(request.target())) {
    rawQuery = std::move(target.value().rawQuery);
  }
  std::string acceptEncoding = acceptEncodingOf(request);
  const bool headOnly = request.method() == http::verb::head;
  // The slot is asked for before anything is queued, so a list that can't run takes no place among
  // the list readers.
  StreamSlots::Admission admission = services_.streams.tryEnter();
  if (!admission.slot) return refuseListOnWorkers(std::move(request), admission.refusal);
  // Each new piece wakes this connection's thread; list_ holds the answer
  // (and so this session) only until the list ends.
  const ServerLimits& limits = services_.limits;
  auto answer = std::make_shared<StreamedAnswer>(
      [self = shared_from_this(), executor = stream_.get_executor()] {
        // Pieces are made on a reader's thread, while list_ and the stream belong to the
        // connection's thread. So the wake-up posts writeList() instead of calling it.
        net::post(executor, [self] { self->writeList(); });
      },
      Spool::Limits{limits.spoolDirectory, limits.spoolMemoryBytes, limits.spoolStreamBytes},
      services_.spoolBudget);
  // An HTTP/1.0 answer's body ends with the connection (no chunked coding).
  ListUnderWay underWay;
  underWay.slot.emplace(std::move(*admission.slot));
  underWay.answer = answer;
  underWay.version = request.version();
  // Beast writes HTTP/1.1 as 11 and HTTP/1.0 as 10. A 1.0 client that asks for keep-alive still
  // gets false, as 10 >= 11 fails, because only the close marks the end of its body.
  underWay.keepAlive = request.keep_alive() && request.version() >= 11;
  underWay.headOnly = headOnly;
  // From here the session holds the answer and the answer's wake-up holds the session. Each way
  // out has to reset list_, or this circle keeps both alive, along with the stream's slot.
  list_.emplace(std::move(underWay));
  net::post(
      services_.listReaders, [self = shared_from_this(), request = std::move(request), &route,
                              answer, rawQuery = std::move(rawQuery),
                              acceptEncoding = std::move(acceptEncoding), headOnly]() mutable {
        ReplicationHandler::ListReply reply = self->services_.handler.answerList(
            route.kind, rawQuery, acceptEncoding, headOnly, *self->peer_, *answer);
        // A streamed reply is finished by writeList() and endList() on the connection's thread.
        // The other kinds are complete responses and take the ordinary write().
        if (reply.kind == ReplicationHandler::ListReply::Kind::kStreamed) return;
        Response response = reply.kind == ReplicationHandler::ListReply::Kind::kAlive
                                ? aliveResponse(request)
                            : reply.kind == ReplicationHandler::ListReply::Kind::kRefused
                                ? positionRefusalResponse(request, std::move(reply.whole.body))
                                : extensionResponse(request, std::move(reply.whole));
        net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
          // Ends the list before the whole response is written. A wake-up still in the queue then
          // finds no list_ and returns, so it can't write into the middle of this response.
          self->list_.reset();
          self->write(std::move(response));
        });
      });
}

// The handler still decides what this client may be told: ALIVE, an answer of its own, or else
// busy with a time to retry. Only the busy case is counted as a refused stream.
void Session::refuseListOnWorkers(Request request, StreamSlots::Refusal refusal) {
  net::post(services_.workers, [self = shared_from_this(), request = std::move(request),
                                refusal]() mutable {
    ReplicationHandler::ListReply reply = self->services_.handler.refuseList(*self->peer_);
    Response response = reply.kind == ReplicationHandler::ListReply::Kind::kAlive
                            ? aliveResponse(request)
                        : reply.kind == ReplicationHandler::ListReply::Kind::kWhole
                            ? extensionResponse(request, std::move(reply.whole))
                            : busyResponse(request, kListRetryAfter);
    if (reply.kind == ReplicationHandler::ListReply::Kind::kBusy) {
      serverMetrics().streamRefused(refusal == StreamSlots::Refusal::kSpool
                                        ? ServerMetrics::StreamRefusal::kSpool
                                        : ServerMetrics::StreamRefusal::kStreams);
    }
    net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
      self->write(std::move(response));
    });
  });
}

// Must run before the write it is for. If answerTime() allows 40 s for the bytes offered so far
// and earlier writes used 25 s, this write gets 15 s; if the spool's hold, counted from the first
// write, ends in 10 s, it gets 10 s. Overdrawn time counts as zero, not as negative.
void Session::expireListWrite(std::size_t offered) {
  // The client's time runs only while a write waits on it: not while the
  // list is still being read. It has the answer's time for every byte
  // handed to it so far, and never beyond the spool's hold.
  const Clock::time_point now = Clock::now();
  if (!list_->started) list_->started = now;
  list_->writeBegan = now;
  list_->offered += offered;
  const ServerLimits& limits = services_.limits;
  const Clock::duration left =
      std::max(limits.answerTime(list_->offered) - list_->clientTime, Clock::duration::zero());
  beast::get_lowest_layer(stream_).expires_at(
      std::min(now + left, *list_->started + limits.spoolHold));
}

bool Session::listWriteEnded(beast::error_code error) {
  beast::get_lowest_layer(stream_).expires_never();
  // Adds only the time this write took. Writes of 3 s and 2 s with 20 s of reading between them
  // make 5 s. Clearing the timer above keeps that reading from running into the old deadline.
  if (list_) list_->clientTime += Clock::now() - list_->writeBegan;
  if (!cut(error)) return false;
  serverMetrics().answerCut(metered_.route);
  return true;
}

// Sends the next part of the list, if there is one. Both the wake-ups and the ends of writes call
// it, and the writing flag keeps a single write on the stream; a wake-up that comes during a write
// can be ignored, because the write's end calls again.
void Session::writeList() {
  if (!list_ || list_->writing) return;
  StreamedAnswer::Taken taken = list_->answer->take();
  // The head is handled alone, and pieces before an end. So take() must not return pieces along
  // with the head, and must report an end again if it came with pieces, or they would be lost
  // here.
  if (taken.head) {
    // The real request has moved to the reader's job. The head needs only its version and
    // keep-alive, so a blank request carries these two.
    Request shape;
    shape.version(list_->version);
    shape.keep_alive(list_->keepAlive);
    listHead_ = std::make_shared<StreamedHead>(
        streamedListHead(shape, taken.head->position, taken.head->coding, taken.head->pushedItems));
    listHeadWriter_ = std::make_shared<http::response_serializer<http::empty_body>>(*listHead_);
    list_->writing = true;
    expireListWrite(kHeadBytes);
    return http::async_write_header(
        stream_, *listHeadWriter_,
        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
          self->onListHeadWritten(error, bytes);
        });
  }
  if (!taken.pieces.empty()) {
    // The buffers only point into the strings, so the pieces are kept in list_ until the write has
    // ended. The vector of buffers may go, as the write keeps its own copy.
    list_->pieces = std::move(taken.pieces);
    std::vector<net::const_buffer> buffers;
    buffers.reserve(list_->pieces.size());
    std::size_t offered = 0;
    for (const std::string& piece : list_->pieces) {
      buffers.push_back(net::buffer(piece));
      offered += piece.size();
    }
    list_->writing = true;
    expireListWrite(offered);
    auto onWritten = [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
      self->onListPiecesWritten(error, bytes);
    };
    // HTTP/1.0 gets the bare bytes. Otherwise all pieces taken together form one chunk: pieces of
    // 3 and 5 bytes go out as a single chunk of size 8.
    if (list_->version < 11) return net::async_write(stream_, buffers, std::move(onWritten));
    return net::async_write(stream_, http::make_chunk(buffers), std::move(onWritten));
  }
  switch (taken.end) {
    case StreamedAnswer::End::kNone:
      return;  // the worker has more to come
    case StreamedAnswer::End::kBrokenOff:
      if (!taken.failure.ok()) {
        (void)recoverAndLog(kSyslogTag, [&] { reportAndRaise(taken.failure, labels::kSpool); });
      }
      // The last chunk is left out, which is how a client of the chunked coding can tell that the
      // list isn't complete.
      return endList(false);
    case StreamedAnswer::End::kWhole:
      // A HEAD answer has no body and HTTP/1.0 no chunks, so nothing is left to write. Otherwise
      // the writing flag is set again, so that a late wake-up doesn't send the last chunk twice.
      if (list_->headOnly || list_->version < 11) return endList(true);
      list_->writing = true;
      expireListWrite(0);
      return net::async_write(
          stream_, http::make_chunk_last(),
          [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
            self->onListEndWritten(error, bytes);
          });
  }
}

void Session::onListHeadWritten(beast::error_code error, std::size_t bytes) {
  listWriteEnded(error);
  // The serializer refers to the head, so it goes first.
  listHeadWriter_.reset();
  listHead_.reset();
  if (!list_) return;
  list_->writing = false;
  list_->sent += bytes;
  if (error) return endList(false);
  writeList();
}

void Session::onListPiecesWritten(beast::error_code error, std::size_t bytes) {
  listWriteEnded(error);
  if (!list_) return;
  list_->writing = false;
  // Two counts are kept. For one chunk of 8 body bytes, sent grows by 13 ("8" and CRLF, the 8
  // bytes, CRLF), while body is 8, the size of the pieces alone.
  list_->sent += bytes;
  std::size_t body = 0;
  for (const std::string& piece : list_->pieces) body += piece.size();
  list_->pieces.clear();
  if (error) return endList(false);
  serverMetrics().listBodySent(body);
  // Reported only after a write that succeeded, with the written strings already freed.
  list_->answer->written();
  writeList();
}

void Session::onListEndWritten(beast::error_code error, std::size_t bytes) {
  listWriteEnded(error);
  if (!list_) return;
  list_->writing = false;
  list_->sent += bytes;
  endList(!error);
}

// Ends a list whose answer was streamed, whole or not. The counts and keepAlive are read before
// list_ is reset; the reset also drops the answer's hold on the session, which lives on through
// the handler that is calling.
void Session::endList(bool whole) {
  // The worker stops at its next piece when the answer didn't end whole.
  list_->answer->cancel();
  serverMetrics().requestAnswered(metered_, 200, list_->sent);
  const bool keepAlive = list_->keepAlive;
  list_.reset();
  if (!whole) return shutdown();
  if (!keepAlive) return shutdown();
  readRequest();
}

void Session::write(Response response, std::shared_ptr<AnswerBody> spooled) {
  if (spooled) return writeSpooled(std::move(response), std::move(spooled));
  // The write refers to the message until it completes, so a member keeps it rather than this
  // function's stack.
  response_ = std::make_shared<Response>(std::move(response));
  bool closing = response_->need_eof();
  // The time allowed grows with the answer: a body of 1000 bytes gets answerTime(1512), the 512
  // being the room for the head.
  beast::get_lowest_layer(stream_).expires_after(
      services_.limits.answerTime(kHeadBytes + response_->body().size()));
  http::async_write(
      stream_, *response_,
      [self = shared_from_this(), closing](beast::error_code error, std::size_t bytes) {
        self->onWrite(closing, error, bytes);
      });
}

void Session::onWrite(bool closing, beast::error_code error, std::size_t bytes) {
  beast::get_lowest_layer(stream_).expires_never();
  if (cut(error)) serverMetrics().answerCut(metered_.route);
  // Failed writes are counted too, with the bytes that got out. The status comes from response_,
  // so this has to precede the reset.
  serverMetrics().requestAnswered(metered_, response_->result_int(), bytes);
  response_.reset();
  if (error) return close();
  if (closing) return shutdown();
  readRequest();
}

void Session::writeSpooled(Response head, std::shared_ptr<AnswerBody> body) {
  // The head, then the body as its spool gives it, each piece's room given
  // back once written; the whole within the answer's time.
  SpooledUnderWay underWay;
  underWay.head = std::make_shared<Response>(std::move(head));
  underWay.body = std::move(body);
  // One fixed point in time for head and body together. Unlike a streamed list, the time spent
  // fetching pieces from the spool counts against it.
  underWay.deadline =
      Clock::now() + services_.limits.answerTime(kHeadBytes + underWay.body->size());
  // The serializer refers to the head on the heap, so moving underWay into spooled_ below doesn't
  // disturb it.
  underWay.headWriter =
      std::make_shared<http::response_serializer<http::string_body>>(*underWay.head);
  spooled_.emplace(std::move(underWay));
  beast::get_lowest_layer(stream_).expires_at(spooled_->deadline);
  http::async_write_header(stream_, *spooled_->headWriter,
                           [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                             self->onSpooledWritten(error, bytes);
                           });
}

// Runs after the head and again after each batch of pieces, and starts the next batch itself.
// After the head there are no pieces yet, so no room is given back; after a batch it is, even if
// the write failed.
void Session::onSpooledWritten(beast::error_code error, std::size_t bytes) {
  spooled_->sent += bytes;
  if (!spooled_->pieces.empty()) {
    spooled_->pieces.clear();
    spooled_->body->spool().sent();
  }
  if (error) return endSpooled(error);
  StatusOr<std::vector<std::string>> pieces = spooled_->body->spool().take();
  if (!pieces) {
    (void)recoverAndLog(kSyslogTag, [&] { reportAndRaise(pieces.status(), labels::kSpool); });
    // The head is already out, so no error status can be sent any more. Passing an error makes
    // endSpooled() close the connection instead of reading another request after a body that is
    // cut short.
    return endSpooled(net::error::broken_pipe);
  }
  // An empty batch means that the spool has been read to its end.
  if (pieces.value().empty()) return endSpooled({});
  spooled_->pieces = std::move(pieces).value();
  std::vector<net::const_buffer> buffers;
  buffers.reserve(spooled_->pieces.size());
  for (const std::string& piece : spooled_->pieces) buffers.push_back(net::buffer(piece));
  beast::get_lowest_layer(stream_).expires_at(spooled_->deadline);
  net::async_write(stream_, buffers,
                   [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                     self->onSpooledWritten(error, bytes);
                   });
}

// The single end of a spooled answer. Status, bytes and the closing flag are read before spooled_
// is reset, and the timer is cleared so that it doesn't reach into the next request.
void Session::endSpooled(beast::error_code error) {
  beast::get_lowest_layer(stream_).expires_never();
  if (cut(error)) serverMetrics().answerCut(metered_.route);
  serverMetrics().requestAnswered(metered_, spooled_->head->result_int(), spooled_->sent);
  const bool closing = spooled_->head->need_eof();
  spooled_.reset();
  if (error) return close();
  if (closing) return shutdown();
  readRequest();
}

void Session::shutdown() {
  // The close_notify exchange is bounded so that a client that never answers
  // it can't hold the connection.
  beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
  // The result is ignored: the socket is closed whether the exchange completed, failed or ran out
  // of time.
  stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
}

// May be called more than once, for instance by evict() and then by the handler of the read it
// aborted; the error of a second close is dropped. Operations still pending end with an error, and
// their handlers let go of the session.
void Session::close() {
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

}  // namespace repl::server
