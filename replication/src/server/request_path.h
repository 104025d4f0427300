// The path of a request, as the route table and the item handler see it: the
// request target split into its path and raw query, the path percent-decoded
// ("+" stays "+"), the canonical form of a decoded path, and the escaping that
// turns a decoded path back into the text of a Location header.
// Stateless free functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace repl::server {

struct RequestTarget {
  std::string rawPath;   // still percent-encoded
  std::string rawQuery;  // after "?", without it; empty when absent
};

// Accepts the origin form ("/path?query") and the absolute form
// ("https://host/path?query"); anything else is not a request target a
// browser or client sends, and the HTTP layer answers it with 400.
StatusOr<RequestTarget> splitRequestTarget(std::string_view target);

// Decodes every "%XX" (either letter case); a "%" not followed by two
// hexadecimal digits is an error.
StatusOr<std::string> percentDecodePath(std::string_view rawPath);

// The canonical form of a decoded path: a leading "/", no "." or ".."
// segments, no repeated slashes, a trailing "/" kept. "" becomes "/".
std::string cleanPath(std::string_view path);

// Escapes a decoded path for a URL: letters, digits, "-_.~" and
// "$&+,/:;=@" stay, every other byte becomes "%XX" (upper-case hex).
std::string escapePath(std::string_view path);

}  // namespace repl::server
