// The one HTTPS transport of the process, over libcurl: a single easy handle
// kept for the life of the process, so that a connection, once made, carries
// every later request of the pass and of later passes.
//
// TLS: the server is verified against the pool loaded at start and nothing
// else (never the system's store), for server authentication, with the HTTPS
// host-name check (IP addresses against IP SANs). The client's chain is
// presented only when the server's certificate request names no authority or
// names the issuer of one of the chain's certificates. The pool and key pair
// are handed to every new connection from memory, so no file is read again.
//
// HTTP: GET with no header of the program's own (but the Accept-Encoding that
// a request of the protocol's extensions asks for), no proxy whatever the
// environment says, redirects followed with GET up to 9 in a row (the 10th
// fails the request). POST of a JSON body (for the protocol's extensions)
// carries only its Content-Type, never waits for "100 Continue" and follows no
// redirect. The status code is handed back, never judged here. A connection
// that can't be made within 30 s, or an answer that brings no data for 120 s,
// fails.
//
// Not thread-safe: one request at a time. Its helpers (further transports with
// the same settings and connections of their own, kept as long as it is) may
// each serve another thread at the same time.
#pragma once

#include <curl/curl.h>
#include <algorithm>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/body_sink.h"
#include "client/content_decoder.h"
#include "client/tls_material.h"
#include "common/status.h"

namespace repl::client {

// What the transport is built with; shared read-only by every connection.
struct TlsSettings {
  KeyPair keyPair;
  X509StorePtr pool;
};

// The outcome of one request: the request failed before an answer arrived, or
// the answer's body broke off while it was read, or the body in full; the
// final answer's status code once its head arrived (0 before).
struct GetOutcome {
  Status requestError;
  Status readError;
  std::string body;
  long status = 0;
  // The value of the header that GetOptions::wantedHeader named, when the
  // final answer carried it.
  std::optional<std::string> wantedHeader;
  // Bytes of the final answer's body as they came over the connection, before
  // any content coding was undone.
  std::uint64_t wireBytes = 0;
  // From the request's start to its final answer's first byte (a connection
  // made for it included).
  std::chrono::microseconds firstByte{0};
  // An item's bytes member decoded as it arrived, its text in `body` left
  // empty (see DetachingSink); set by the item fetcher.
  std::optional<std::string> bytes;
};

// What a GET asks beyond the plain request (for the protocol's list route).
struct GetOptions {
  // The Accept-Encoding header sent ("zstd, gzip": the codings
  // client/content_decoder.h undoes); the body handed to the sink is then
  // decoded, and one whose coded stream didn't end properly broke off (a
  // read error). Empty: no such header, nothing decoded.
  std::string acceptEncoding;
  // A header of the final answer to hand back (its name in lower case).
  std::string wantedHeader;
  // A header of the final answer to tell the sink (BodySink::header) before
  // the first part of a body that goes to it, when the answer carries it
  // (its name in lower case).
  std::string sinkHeader;
  // An answer of one of these statuses keeps its body in the outcome
  // instead of handing it to the sink.
  std::vector<long> statusesKeptFromSink;
  bool keepsFromSink(long status) const {
    return std::find(statusesKeptFromSink.begin(), statusesKeptFromSink.end(), status) !=
           statusesKeptFromSink.end();
  }
  // An answer of status 200 without the wanted header is no answer of the
  // kind asked for: it keeps its body in the outcome too.
  bool wantedHeaderRequired = false;
};

class Transport {
 public:
  struct Limits {
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds idleTimeout{120};
    int maxRedirects = 9;
  };

  static StatusOr<std::unique_ptr<Transport>> create(TlsSettings tls, Limits limits);
  static StatusOr<std::unique_ptr<Transport>> create(TlsSettings tls) {
    return create(std::move(tls), Limits{});
  }
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends GET to `url` and reads the final answer to its end. The error of a
  // failed request reads `Get "<url>": <cause>`.
  GetOutcome get(const std::string& url);
  // The same, with the final answer's body handed to `sink` as it arrives
  // (the outcome's body stays empty); what arrives before a read error
  // breaks it off has been handed over too.
  GetOutcome get(const std::string& url, BodySink& sink);
  // The same, asking also what `options` say.
  GetOutcome get(const std::string& url, BodySink& sink, const GetOptions& options);
  // Sends POST to `url` with `body` as application/json and reads the answer
  // to its end; errors read as those of get().
  GetOutcome post(const std::string& url, std::string_view body);
  // The same, the answer's body handed to `sink` as it arrives.
  GetOutcome post(const std::string& url, std::string_view body, BodySink& sink);
  // The same, asking for the codings `options` name (only acceptEncoding
  // counts): the body is decoded.
  GetOutcome post(const std::string& url, std::string_view body, const GetOptions& options);
  GetOutcome post(const std::string& url, std::string_view body, BodySink& sink,
                  const GetOptions& options);

  // Whether a connection made by an earlier request is open and can carry
  // the next one.
  bool connected();

  // The helper at `index` (0, 1, ...), made when first asked for; nothing
  // when it can't be made.
  Transport* helper(std::size_t index);

 private:
  struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  // The head and body of one answer as curl hands them over.
  struct Answer {
    long status = 0;
    bool headComplete = false;
    std::string body;
    std::size_t announcedLength = 0;  // Content-Length, when given
    // Takes the body instead, unless the status is a redirect's: that body
    // is kept until the answer turns out to be followed or final.
    BodySink* sink = nullptr;
    bool lengthTold = false;  // the sink was told announcedLength
    const GetOptions* options = nullptr;
    std::optional<std::string> wantedHeader;
    std::optional<std::string> sinkHeader;
    bool sinkHeaderTold = false;
    std::string contentEncoding;  // when decoding is asked for
    std::unique_ptr<ContentDecoder> decoder;
    Status decodeError;
    // Whether the body stays in the answer rather than going to the sink
    // (the head is whole by then).
    bool keptFromSink() const;
  };
  // A POST when `postBody` is given, else a GET.
  GetOutcome request(const std::string& url, BodySink* sink, const std::string_view* postBody,
                     const GetOptions& options);

  Transport(std::shared_ptr<const TlsSettings> tls, Limits limits);
  Status configure();
  static CURLcode onSslContext(CURL* curl, void* sslContext, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* answer);
  static size_t onBody(char* data, size_t size, size_t count, void* answer);
  static int onProgress(void* answer, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::shared_ptr<const TlsSettings> tls_;
  Limits limits_;
  std::vector<std::unique_ptr<Transport>> helpers_;
  std::unique_ptr<CURL, CurlFree> curl_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  std::unique_ptr<curl_slist, SlistFree> postHeaders_;
  std::unique_ptr<curl_slist, SlistFree> codedPostHeaders_;  // with its Accept-Encoding
  std::string codedPostHeadersFor_;
  std::unique_ptr<curl_slist, SlistFree> decodedHeaders_;  // with its Accept-Encoding
  std::string decodedHeadersFor_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace repl::client
