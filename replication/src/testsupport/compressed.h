// Bodies in the content codings a server may send (gzip, zstd), for the
// client's tests of compressed answers, and such bodies decoded, for the
// server's; and a chunked answer made by hand,
// whole or cut before its final chunk. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace repl::testing {

// `text` as one gzip member.
std::string gzipCompressed(std::string_view text);
// `text` as one zstd frame.
std::string zstdCompressed(std::string_view text);

// The text of a body that is exactly one whole gzip member, or of one that
// is exactly one whole zstd frame; otherwise a text in angle brackets that
// says what is wrong ("<not one whole gzip member>").
std::string gzipDecompressed(std::string_view coded);
std::string zstdDecompressed(std::string_view coded);

// A raw HTTP/1.1 answer with Transfer-Encoding: chunked, `headers` (each
// line ending in CRLF) after the status line, `body` in chunks of `chunk`
// bytes; with `whole` false the final zero-length chunk is left out and the
// connection is to be closed after it.
std::string chunkedAnswer(const std::string& status, const std::string& headers,
                          std::string_view body, bool whole = true, std::size_t chunk = 4096);

}  // namespace repl::testing
