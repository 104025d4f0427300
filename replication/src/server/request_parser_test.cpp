// The request parser on exact bytes, read the way a connection reads them:
// which bodies are kept and which dropped, the extensions' smaller limit, and
// the framings that must be refused rather than guessed at.
#include "server/request_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <string>
#include <utility>

#include "server/request_dispatch.h"
#include "server/session.h"

namespace repl::server {
namespace {

namespace http = boost::beast::http;

// What one parse left behind: `error` stays unset only if the message was complete, and `body`
// holds just what the parser kept.
struct Parsed {
  boost::beast::error_code error;
  std::string body;
  bool expectsContinue = false;
};

// Feeds the bytes to a parser set up with the session's limits. One put() may take only part of
// them, such as the header, so the rest is offered again from `used` on.
Parsed parse(const std::string& bytes) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  Parsed parsed;
  std::size_t used = 0;
  while (!parsed.error && !parser.is_done()) {
    std::size_t taken =
        parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), parsed.error);
    used += taken;
    // No progress and no error means the bytes ran out inside the message; without an error here
    // the loop would never end.
    if (taken == 0 && !parsed.error) parsed.error = http::error::need_more;
  }
  parsed.expectsContinue = parser.expectsContinue();
  parsed.body = parser.release().body();
  return parsed;
}

// Content-Length is taken from the body, so the framing is right and only size or target can cause
// a refusal.
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Sends the body as one chunk and then the closing empty one. The chunk size is hexadecimal: a
// body of 19 bytes is announced as "13". The body must not be empty, since a size of 0 would
// itself end the message.
std::string chunkedPost(const std::string& target, const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + size +
         "\r\n" + body + "\r\n0\r\n\r\n";
}

// The prefix includes its last slash, so "/repl/v2" keeps nothing, while an absolute URL is
// matched by its path. The cases at exactly each limit must pass; the checks after the loop add
// one byte to show where refusal starts.
TEST(RequestParserTest, BodiesAreKeptUnderTheExtensionsPrefixOnlyAndThereUpToTheirLimit) {
  const std::string small = "{\"keys\": [1, 2, 3]}";
  const std::string atLimit(kExtensionBodyLimit, 'k');
  struct Case {
    std::string bytes;
    std::string keptBody;
  };
  const Case cases[] = {
      {post("/repl/v2/items", small), small},
      {chunkedPost("/repl/v2/items", small), small},
      {post("https://source.example/repl/v2/items?x=1", small), small},
      {post("/repl/v2/items", atLimit), atLimit},
      // Elsewhere a body is read to its end and dropped, whatever its size.
      {post("/", small), ""},
      {chunkedPost("/repl/wikis", small), ""},
      {post("/repl/v2", small), ""},
      {post("/", std::string(kBodyLimit, 'b')), ""},
  };
  for (const Case& c : cases) {
    // Cut short because some cases are as long as a body limit.
    SCOPED_TRACE(c.bytes.substr(0, 60));
    Parsed parsed = parse(c.bytes);
    EXPECT_FALSE(parsed.error) << parsed.error.message();
    EXPECT_EQ(parsed.body, c.keptBody);
  }

  EXPECT_EQ(readRefusal(parse(post("/repl/v2/items", atLimit + "k")).error),
            http::status::payload_too_large);
  // A chunked body announces no total length, so here the limit has to be applied to the chunks
  // rather than to a Content-Length.
  EXPECT_EQ(readRefusal(parse(chunkedPost("/repl/v2/items", atLimit + "k")).error),
            http::status::payload_too_large);
  EXPECT_EQ(readRefusal(parse(post("/", std::string(kBodyLimit + 1, 'b'))).error),
            http::status::payload_too_large);
}

// A repeated Host is refused even with an equal value, in another letter case or under HTTP/1.0.
// "xchunked" must not pass for chunked, and a Content-Length doesn't make up for a final coding of
// gzip.
TEST(RequestParserTest, AnUnframedBodyOrASecondHostIsRefusedAsNotHttp) {
  const std::string refused[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
  };
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(readRefusal(parse(bytes).error), http::status::bad_request);
  }
  // The final coding chunked frames the body, whatever came before it.
  Parsed framed = parse(
      "POST /repl/v2/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_FALSE(framed.error) << framed.error.message();
  EXPECT_EQ(framed.body, "abc");
}

// The value is compared without regard to case, and the version must be at least 11, so the same
// field under HTTP/1.0 doesn't count.
TEST(RequestParserTest, OnlyAnHttp11ExpectationOfContinueIsOne) {
  const std::pair<std::string, bool> cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 1\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n", false},
  };
  // The declared body byte never comes, so these parses end in an error; the flag was set while
  // reading the header and is still valid.
  for (const auto& [bytes, expects] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(parse(bytes).expectsContinue, expects);
  }
}

}  // namespace
}  // namespace repl::server
