// An HTTPS client for the server's end-to-end tests, over libcurl: one handle
// per client (so that it keeps its connection between requests), presenting
// a client certificate, trusting one authority for the server, no redirects
// followed, paths sent exactly as written, every request bounded in time.
// Not thread-safe: one client per thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace repl::server::testing {

struct HttpAnswer {
  CURLcode code = CURLE_OK;  // not CURLE_OK: no HTTP answer arrived
  long status = 0;
  std::vector<std::string> headerLines;  // "Name: value", without line ends
  std::string body;
  long newConnections = 0;  // connections this request had to open

  // The value of the first header called `name` (any letter case); empty
  // when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct ClientIdentity {
  std::string certificateFile;  // empty: no client certificate
  std::string keyFile;
};

// How long one request may take in all, and its connection and TLS handshake
// alone.
struct RequestLimits {
  long totalSeconds = 30;
  long connectSeconds = 10;
};

class HttpsClient {
 public:
  HttpsClient(std::string baseUrl, std::string serverAuthorityFile, ClientIdentity identity,
              RequestLimits limits = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  HttpAnswer get(const std::string& path) { return request("GET", path); }
  // "GET" with further request header lines ("Accept-Encoding: gzip"); the
  // body is kept as it came (no content coding undone).
  HttpAnswer get(const std::string& path, const std::vector<std::string>& headerLines);
  // "HEAD" sends no body and reads none; "POST" sends a small form body.
  HttpAnswer request(const std::string& method, const std::string& path);
  // "POST" with `body` as "application/json", without "Expect: 100-continue",
  // and with further request header lines; the answer's body is kept as it
  // came.
  HttpAnswer post(const std::string& path, const std::string& body,
                  const std::vector<std::string>& headerLines = {});
  // "GET" whose body is taken in pieces of at most `pieceBytes` (1024 or
  // more): `onPiece` runs after each with the bytes so far, and may pause, so
  // that the server's writes wait on a slow reader.
  HttpAnswer getInPieces(const std::string& path, std::size_t pieceBytes,
                         const std::function<void(const std::string& bodySoFar)>& onPiece);

 private:
  HttpAnswer perform(const std::string& path);

  std::string baseUrl_;
  CURL* handle_;
};

}  // namespace repl::server::testing
