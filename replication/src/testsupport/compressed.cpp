/*
 * Compresses a text in one library call, into a buffer of the library's own upper bound that is
 * then cut to size, and frames chunked HTTP answers by hand.
 */
#include "testsupport/compressed.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <stdexcept>

namespace repl::testing {

std::string gzipCompressed(std::string_view text) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the most that one call can need with the settings above, so Z_FINISH
  // completes at once and any result but Z_STREAM_END is an error.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string zstdCompressed(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress");
  out.resize(size);
  return out;
}

std::string chunkedAnswer(const std::string& status, const std::string& headers,
                          std::string_view body, bool whole, std::size_t chunk) {
  std::string answer = "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n" + headers;
  if (!whole) answer += "Connection: close\r\n";
  answer += "\r\n";
  // A body of 10000 bytes with `chunk` 4096 gives the hex sizes 1000, 1000 and 710 (4096, 4096 and
  // 1808 bytes). An empty body adds nothing here, since a chunk of size 0 would end the answer.
  // `chunk` must be above 0 for the loop to advance.
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    answer += size;
    answer.append(part);
    answer += "\r\n";
  }
  if (whole) answer += "0\r\n\r\n";
  return answer;
}

}  // namespace repl::testing
