#include "client/transport.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "client/client_metrics.h"
#include "common/tls_policy.h"

namespace repl::client {

namespace {

// A body announced as larger gets this much room at first, and grows beyond
// it as it arrives: an announcement alone never takes more memory than this.
constexpr std::size_t kLargestReservation = std::size_t{256} << 20;

// Whether the authorities that the server's certificate request names let the
// chain be presented: none named, or the issuer of one of its certificates.
bool chainAcceptable(SSL* ssl, const KeyPair& keyPair) {
  const STACK_OF(X509_NAME)* authorities = SSL_get_client_CA_list(ssl);
  if (authorities == nullptr || sk_X509_NAME_num(authorities) == 0) return true;
  for (const X509Ptr& cert : keyPair.chain) {
    const X509_NAME* issuer = X509_get_issuer_name(cert.get());
    for (int i = 0; i < sk_X509_NAME_num(authorities); ++i) {
      if (X509_NAME_cmp(sk_X509_NAME_value(authorities, i), issuer) == 0) return true;
    }
  }
  return false;
}

// Called when the server asks for a certificate: sets the key pair on the
// connection when the request admits it, otherwise the client sends none.
int onCertificateRequest(SSL* ssl, void* keyPairArg) {
  const KeyPair& keyPair = *static_cast<const KeyPair*>(keyPairArg);
  if (!chainAcceptable(ssl, keyPair)) return 1;
  STACK_OF(X509)* extra = sk_X509_new_null();
  if (extra == nullptr) return 0;
  for (std::size_t i = 1; i < keyPair.chain.size(); ++i)
    sk_X509_push(extra, keyPair.chain[i].get());
  int ok = SSL_use_cert_and_key(ssl, keyPair.chain.front().get(), keyPair.key.get(), extra, 1);
  sk_X509_free(extra);  // SSL_use_cert_and_key took its own references
  return ok == 1 ? 1 : 0;
}

// The value of a header line when it is the header `name` (lower case).
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
  if (name.empty() || line.size() <= name.size() || line[name.size()] != ':' ||
      !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size() + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return std::string(value);
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool Transport::Answer::keptFromSink() const {
  if (options->keepsFromSink(status)) return true;
  return options->wantedHeaderRequired && status == 200 && !wantedHeader;
}

Transport::Transport(std::shared_ptr<const TlsSettings> tls, Limits limits)
    : tls_(std::move(tls)), limits_(limits) {}

Transport::~Transport() = default;

StatusOr<std::unique_ptr<Transport>> Transport::create(TlsSettings tls, Limits limits) {
  initCurlOnce();
  if (tls.keyPair.chain.empty() || !tls.keyPair.key || !tls.pool) {
    return Error{"incomplete TLS settings"};
  }
  std::unique_ptr<Transport> transport(
      new Transport(std::make_shared<const TlsSettings>(std::move(tls)), limits));
  if (Status error = transport->configure(); !error.ok()) return error.error();
  return transport;
}

Status Transport::configure() {
  curl_.reset(curl_easy_init());
  if (!curl_) return Error{"curl_easy_init failed"};
  // An empty "Accept:" removes the header curl would add on its own.
  headers_.reset(curl_slist_append(nullptr, "Accept:"));
  if (!headers_) return Error{"curl_slist_append failed"};
  // An empty "Expect:" keeps curl from waiting for "100 Continue" before a body.
  for (const char* header : {"Accept:", "Expect:", "Content-Type: application/json"}) {
    curl_slist* longer = curl_slist_append(postHeaders_.get(), header);
    if (longer == nullptr) return Error{"curl_slist_append failed"};
    postHeaders_.release();
    postHeaders_.reset(longer);
  }

  CURL* c = curl_.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(c, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https,http");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_PATH_AS_IS, 1L);
  // No proxy, whatever the environment says.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  // Redirects are followed by hand, so that only the redirect statuses count.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connectTimeout.count()));
  // A connection idle between passes is used again however long the
  // Interval (curl's own limit is two minutes); the server decides when an
  // idle one goes, and one it has closed is made anew.
  set(CURLOPT_MAXAGE_CONN, 86400L);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.idleTimeout.count()));
  // The server is verified against the pool alone: no bundle or directory of
  // the system is loaded, and the context callback installs the pool.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &Transport::onSslContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Transport::onHeader);
  set(CURLOPT_WRITEFUNCTION, &Transport::onBody);
  set(CURLOPT_XFERINFOFUNCTION, &Transport::onProgress);
  if (!ok) return Error{"libcurl lacks an option the transport needs"};
  return okStatus();
}

CURLcode Transport::onSslContext(CURL*, void* sslContext, void* self) {
  auto* transport = static_cast<Transport*>(self);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  // The protocols and suites both programs hold to.
  if (!applyTlsPolicy(ctx, TlsSide::kClient)) return CURLE_SSL_CIPHER;
  if (X509_STORE_up_ref(transport->tls_->pool.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(ctx, transport->tls_->pool.get());
  SSL_CTX_set_cert_cb(ctx, &onCertificateRequest, const_cast<KeyPair*>(&transport->tls_->keyPair));
  return CURLE_OK;
}

size_t Transport::onHeader(char* data, size_t size, size_t count, void* answerArg) {
  auto* answer = static_cast<Answer*>(answerArg);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    answer->headComplete = false;
    answer->status = 0;
    answer->wantedHeader.reset();
    answer->sinkHeader.reset();
    answer->contentEncoding.clear();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      answer->status = status;
    }
  } else if ((line == "\r\n" || line == "\n") && answer->status >= 200) {
    answer->headComplete = true;
  } else if (constexpr std::string_view kLength = "content-length:";
             line.size() > kLength.size() &&
             std::equal(kLength.begin(), kLength.end(), line.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             })) {
    std::size_t length = 0;
    for (char c : line.substr(kLength.size())) {
      if (c >= '0' && c <= '9' && length < kLargestReservation) {
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
    }
    answer->announcedLength = length;
  } else if (answer->options != nullptr) {
    if (std::optional<std::string> value = headerValue(line, answer->options->wantedHeader)) {
      answer->wantedHeader = std::move(value);
    } else if (std::optional<std::string> told = headerValue(line, answer->options->sinkHeader)) {
      answer->sinkHeader = std::move(told);
    } else if (!answer->options->acceptEncoding.empty()) {
      if (std::optional<std::string> coding = headerValue(line, "content-encoding")) {
        answer->contentEncoding = std::move(*coding);
      }
    }
  }
  return size * count;
}

size_t Transport::onBody(char* data, size_t size, size_t count, void* answerArg) {
  auto* answer = static_cast<Answer*>(answerArg);
  const std::string_view part(data, size * count);
  clientMetrics().bytesReceived(part.size());
  if (answer->sink != nullptr && answer->sink->abandoned()) return 0;  // breaks the answer off
  const bool redirect = isFollowedRedirect(answer->status);
  const bool toSink = answer->sink != nullptr && !redirect && !answer->keptFromSink();
  auto take = [answer, toSink](std::string_view text) {
    if (toSink) {
      if (!answer->lengthTold && answer->announcedLength > 0) {
        answer->lengthTold = true;
        answer->sink->announced(answer->announcedLength);
      }
      if (!answer->sinkHeaderTold && answer->sinkHeader) {
        answer->sinkHeaderTold = true;
        answer->sink->header(*answer->sinkHeader);
      }
      answer->sink->write(text);
      return;
    }
    // Room for the whole announced body at once: a large list answer grown
    // piece by piece would briefly hold its old and new copies, and up to
    // twice its size at the end.
    if (answer->body.empty() && answer->announcedLength > 0) {
      answer->body.reserve(std::min(answer->announcedLength, kLargestReservation));
    }
    answer->body.append(text);
  };
  if (redirect || answer->options->acceptEncoding.empty() || answer->contentEncoding.empty() ||
      answer->contentEncoding == "identity") {
    take(part);
    return part.size();
  }
  if (!answer->decoder) {
    StatusOr<std::unique_ptr<ContentDecoder>> decoder =
        ContentDecoder::forCoding(answer->contentEncoding);
    if (!decoder) {
      answer->decodeError = decoder.error();
      return 0;
    }
    answer->decoder = std::move(decoder).value();
    // An announced length is the coded body's, not the text's.
    answer->announcedLength = 0;
  }
  answer->decodeError = answer->decoder->decode(part, take);
  return answer->decodeError.ok() ? part.size() : 0;
}

int Transport::onProgress(void* answerArg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* answer = static_cast<Answer*>(answerArg);
  return answer->sink != nullptr && answer->sink->abandoned() ? 1 : 0;
}

bool Transport::connected() {
  curl_socket_t socket = CURL_SOCKET_BAD;
  return curl_easy_getinfo(curl_.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
         socket != CURL_SOCKET_BAD;
}

Transport* Transport::helper(std::size_t index) {
  while (helpers_.size() <= index) {
    std::unique_ptr<Transport> helper(new Transport(tls_, limits_));
    if (!helper->configure().ok()) return nullptr;
    helpers_.push_back(std::move(helper));
  }
  return helpers_[index].get();
}

GetOutcome Transport::get(const std::string& url) { return request(url, nullptr, nullptr, {}); }

GetOutcome Transport::get(const std::string& url, BodySink& sink) {
  return request(url, &sink, nullptr, {});
}

GetOutcome Transport::get(const std::string& url, BodySink& sink, const GetOptions& options) {
  return request(url, &sink, nullptr, options);
}

GetOutcome Transport::post(const std::string& url, std::string_view body) {
  return request(url, nullptr, &body, {});
}

GetOutcome Transport::post(const std::string& url, std::string_view body,
                           const GetOptions& options) {
  return request(url, nullptr, &body, options);
}

GetOutcome Transport::post(const std::string& url, std::string_view body, BodySink& sink) {
  return request(url, &sink, &body, {});
}

GetOutcome Transport::post(const std::string& url, std::string_view body, BodySink& sink,
                           const GetOptions& options) {
  return request(url, &sink, &body, options);
}

GetOutcome Transport::request(const std::string& url, BodySink* sink,
                              const std::string_view* postBody, const GetOptions& options) {
  CURL* c = curl_.get();
  GetOutcome outcome;
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    Answer answer;
    answer.sink = sink;
    answer.options = &options;
    errorBuffer_[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    if (postBody != nullptr) {
      if (!options.acceptEncoding.empty() &&
          (!codedPostHeaders_ || codedPostHeadersFor_ != options.acceptEncoding)) {
        codedPostHeaders_.reset();
        codedPostHeadersFor_ = options.acceptEncoding;
        for (std::string header : {std::string("Accept:"), std::string("Expect:"),
                                   std::string("Content-Type: application/json"),
                                   "Accept-Encoding: " + options.acceptEncoding}) {
          curl_slist* longer = curl_slist_append(codedPostHeaders_.get(), header.c_str());
          if (longer == nullptr) {
            codedPostHeaders_.reset();
            outcome.requestError = Error{"Get \"" + current + "\": curl_slist_append failed"};
            return outcome;
          }
          codedPostHeaders_.release();
          codedPostHeaders_.reset(longer);
        }
      }
      curl_easy_setopt(
          c, CURLOPT_HTTPHEADER,
          options.acceptEncoding.empty() ? postHeaders_.get() : codedPostHeaders_.get());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
    } else if (!options.acceptEncoding.empty()) {
      // The codings are asked for by a header of the request's own, and
      // undone here rather than by curl, which doesn't tell a coded stream
      // cut short from a whole one.
      if (!decodedHeaders_ || decodedHeadersFor_ != options.acceptEncoding) {
        const std::string header = "Accept-Encoding: " + options.acceptEncoding;
        decodedHeaders_.reset(curl_slist_append(nullptr, "Accept:"));
        curl_slist* longer =
            decodedHeaders_ ? curl_slist_append(decodedHeaders_.get(), header.c_str()) : nullptr;
        if (longer == nullptr) {
          decodedHeaders_.reset();
          outcome.requestError = Error{"Get \"" + current + "\": curl_slist_append failed"};
          return outcome;
        }
        decodedHeadersFor_ = options.acceptEncoding;
      }
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, decodedHeaders_.get());
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    // A sink may give up on its answer while it waits for data, too.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &answer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, sink != nullptr ? 0L : 1L);
    CURLcode code = curl_easy_perform(c);
    std::string cause = errorBuffer_[0] != '\0' ? errorBuffer_ : curl_easy_strerror(code);

    outcome.status = answer.status;
    outcome.wantedHeader = std::move(answer.wantedHeader);
    curl_off_t wireBytes = 0;
    if (curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &wireBytes) == CURLE_OK && wireBytes > 0) {
      outcome.wireBytes = static_cast<std::uint64_t>(wireBytes);
    }
    curl_off_t firstByte = 0;
    if (curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK) {
      outcome.firstByte = std::chrono::microseconds(firstByte);
    }
    char* location = nullptr;
    if (postBody == nullptr && answer.headComplete && isFollowedRedirect(answer.status) &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      // A redirect answer's body is not wanted, so a break in it is no failure.
      if (redirects + 1 > limits_.maxRedirects) {
        outcome.requestError = Error{"Get \"" + std::string(location) + "\": stopped after " +
                                     std::to_string(limits_.maxRedirects + 1) + " redirects"};
        return outcome;
      }
      current = location;
      continue;
    }
    const bool keptFromSink = answer.keptFromSink();
    // A redirect's status whose answer is not followed: its body is the answer.
    if (sink != nullptr && !keptFromSink && !answer.body.empty()) sink->write(answer.body);
    if (code == CURLE_OK && answer.decoder && !answer.decoder->ended()) {
      outcome.readError =
          Error{"the " + answer.contentEncoding + " stream of the answer ended early"};
      return outcome;
    }
    if (code != CURLE_OK) {
      if (answer.headComplete) {
        outcome.readError = answer.decodeError.ok() ? Status(Error{cause}) : answer.decodeError;
      } else {
        outcome.requestError = Error{"Get \"" + current + "\": " + cause};
      }
      return outcome;
    }
    if (sink == nullptr || keptFromSink) outcome.body = std::move(answer.body);
    return outcome;
  }
}

}  // namespace repl::client
