/*
 * Sends HTTPS requests over one libcurl handle and collects status, header lines and body into an
 * HttpAnswer. Options set on the handle last from one request to the next, so each request first
 * sets or clears what an earlier one may have left: method, body, header list, callbacks. The
 * plain requests and post() end in perform(), while getInPieces() runs its own transfer with a
 * smaller buffer and a callback after each piece. A failed transfer doesn't throw; it shows in the
 * answer's `code`.
 */
#include "testsupport/https_client.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace repl::server::testing {
namespace {

// libcurl ends the transfer with an error when a callback returns anything but the number of bytes
// it was given, hence size * count here and in the callbacks below.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line such as "HTTP/1.1 200 OK" has no colon, and the blank line that ends the headers
  // is empty once trimmed, so neither is kept.
  if (!line.empty() && line.find(':') != std::string::npos) {
    static_cast<std::vector<std::string>*>(target)->push_back(line);
  }
  return size * count;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Borrows the answer's body and the caller's function from getInPieces(), whose frame outlives the
// transfer.
struct PieceSink {
  std::string* body;
  const std::function<void(const std::string&)>* onPiece;
};

size_t appendPiece(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<PieceSink*>(target);
  sink->body->append(data, size * count);
  (*sink->onPiece)(*sink->body);
  return size * count;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::string HttpAnswer::header(const std::string& name) const {
  // The colon is part of the match, so "Content" doesn't find "Content-Type: text/html".
  std::string wanted = lower(name) + ":";
  for (const std::string& line : headerLines) {
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      // When only spaces follow the colon, find_first_not_of gives npos and erase empties the
      // value. An empty result can therefore mean a header without a value; hasHeader() tells the
      // two apart.
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

bool HttpAnswer::hasHeader(const std::string& name) const {
  std::string wanted = lower(name) + ":";
  return std::any_of(headerLines.begin(), headerLines.end(), [&](const std::string& line) {
    return lower(line.substr(0, wanted.size())) == wanted;
  });
}

HttpsClient::HttpsClient(std::string baseUrl, std::string serverAuthorityFile,
                         ClientIdentity identity, RequestLimits limits)
    : baseUrl_(std::move(baseUrl)) {
  // A function-local static is initialized once even when several threads make their first clients
  // together, and here before any handle exists.
  static CurlGlobal global;
  handle_ = curl_easy_init();
  if (handle_ == nullptr) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(handle_, CURLOPT_CAINFO, serverAuthorityFile.c_str());
  if (!identity.certificateFile.empty()) {
    curl_easy_setopt(handle_, CURLOPT_SSLCERT, identity.certificateFile.c_str());
    curl_easy_setopt(handle_, CURLOPT_SSLKEY, identity.keyFile.c_str());
  }
  curl_easy_setopt(handle_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT, limits.totalSeconds);
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  // Timeouts must work without signals, since clients may run on several threads.
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  // Bypasses any proxy the environment names, for every host.
  curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
}

HttpsClient::~HttpsClient() { curl_easy_cleanup(handle_); }

HttpAnswer HttpsClient::post(const std::string& path, const std::string& body,
                             const std::vector<std::string>& headerLines) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon makes libcurl leave out the header it would
  // otherwise add itself.
  headers = curl_slist_append(headers, "Expect:");
  for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  // The size goes first: COPYPOSTFIELDS copies that many bytes, so a body may hold zero bytes;
  // without it the copy would stop at the first one.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, body.data());
  curl_easy_setopt(handle_, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
  HttpAnswer answer = perform(path);
  // libcurl keeps only a pointer to the list, so the handle must let go of it before it is freed.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return answer;
}

HttpAnswer HttpsClient::get(const std::string& path, const std::vector<std::string>& headerLines) {
  curl_slist* headers = nullptr;
  for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
  HttpAnswer answer = request("GET", path);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return answer;
}

HttpAnswer HttpsClient::perform(const std::string& path) {
  HttpAnswer answer;
  std::string url = baseUrl_ + path;
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  // Set for each request, since the handle still holds the last one's callback and pointers to an
  // answer that may be gone.
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &answer.headerLines);
  answer.code = curl_easy_perform(handle_);
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &answer.newConnections);
  return answer;
}

HttpAnswer HttpsClient::getInPieces(
    const std::string& path, std::size_t pieceBytes,
    const std::function<void(const std::string& bodySoFar)>& onPiece) {
  curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle_, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
  // libcurl hands over at most one buffer at a time, so this bounds a piece. While `onPiece`
  // pauses nothing more is read, and the pause counts towards the request's total time limit.
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, static_cast<long>(pieceBytes));
  HttpAnswer answer;
  PieceSink sink{&answer.body, &onPiece};
  std::string url = baseUrl_ + path;
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, appendPiece);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &answer.headerLines);
  answer.code = curl_easy_perform(handle_);
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &answer.newConnections);
  // Back to libcurl's default, so that later requests on this handle don't read in small pieces.
  curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));
  return answer;
}

HttpAnswer HttpsClient::request(const std::string& method, const std::string& path) {
  if (method == "POST") {
    // -1 makes libcurl measure the string itself; otherwise the size an earlier post() set would
    // still apply.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, "a=1&b=2");
  } else {
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  }
  // After HTTPGET, which would reset it.
  curl_easy_setopt(handle_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  // A null pointer drops an earlier custom name. "DELETE", for example, is sent as a GET without a
  // body under another name, while HEAD comes from NOBODY alone.
  curl_easy_setopt(
      handle_, CURLOPT_CUSTOMREQUEST,
      method == "GET" || method == "HEAD" || method == "POST" ? nullptr : method.c_str());
  return perform(path);
}

}  // namespace repl::server::testing
