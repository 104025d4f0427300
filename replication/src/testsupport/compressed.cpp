/*
 * Builds gzip, zstd and chunked HTTP bodies in memory, and decodes compressed ones while checking
 * that nothing is missing or left over. The compressors throw when their library fails, but the
 * decoders return a bracketed text instead. Each call creates and frees its own library state, so
 * calls share nothing.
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
  // The bound is asked for after deflateInit2, so that it counts the gzip wrapper; with that much
  // room a single Z_FINISH call can end the stream.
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

std::string gzipDecompressed(std::string_view coded) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  int status = Z_OK;
  // Input cut short ends this loop too: when inflate can make no more progress it returns
  // Z_BUF_ERROR, not Z_OK.
  while (status == Z_OK) {
    char room[65536];
    stream.next_out = reinterpret_cast<Bytef*>(room);
    stream.avail_out = sizeof room;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(room, sizeof room - stream.avail_out);
  }
  // Bytes after the member's end, such as a second member, also make the body not whole.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "<not one whole gzip member>";
}

std::string zstdDecompressed(std::string_view coded) {
  // One frame, exactly the body.
  if (ZSTD_findFrameCompressedSize(coded.data(), coded.size()) != coded.size()) {
    return "<not one zstd frame>";
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer in{coded.data(), coded.size(), 0};
  std::string out;
  std::size_t left = 1;
  // `left` becomes 0 only when the frame is complete and flushed, so output larger than `room`
  // keeps the loop going after the input is used up.
  while (in.pos < in.size || left != 0) {
    char room[65536];
    ZSTD_outBuffer output{room, sizeof room, 0};
    left = ZSTD_decompressStream(context, &output, &in);
    if (ZSTD_isError(left)) break;
    out.append(room, output.pos);
    // The input is used up, nothing came out and the frame is still open: without this break the
    // loop would never end.
    if (in.pos == in.size && output.pos == 0 && left != 0) break;
  }
  ZSTD_freeDCtx(context);
  return left == 0 ? out : "<zstd frame did not end>";
}

std::string chunkedAnswer(const std::string& status, const std::string& headers,
                          std::string_view body, bool whole, std::size_t chunk) {
  std::string answer = "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n" + headers;
  if (!whole) answer += "Connection: close\r\n";
  answer += "\r\n";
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
