// A plain HTTP GET for tests, to a loopback port: one request on a
// connection of its own, every step bounded in time. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace repl::testing {

struct PlainAnswer {
  unsigned status = 0;
  std::string contentType;
  std::string body;
};

// GET `target` ("/metrics") from `host` ("127.0.0.1", "::1") at `port`;
// nothing when no answer came (nothing listens, the connection broke, the
// time ran out).
std::optional<PlainAnswer> plainGet(int port, const std::string& target,
                                    const std::string& host = "127.0.0.1");

// `text` percent-encoded for a query value.
std::string queryEscape(const std::string& text);

}  // namespace repl::testing
