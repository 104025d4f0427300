/*
 * Turns a gzip or zstd body back into text piece by piece. forCoding picks the decoder, and the
 * caller then feeds it the body's parts in order; the library's stream state lives on between
 * calls, so a part may break off anywhere. Text leaves through a fixed buffer that is filled again
 * and again. Once the stream's end is seen, ended_ stays set and more input is an error, so a
 * caller asks ended() after the last part to tell a whole body from a cut one.
 */
#include "client/content_decoder.h"

#include <zlib.h>
#include <zstd.h>

#include <cctype>
#include <string>

namespace repl::client {
namespace {

// Decoded text is handed on in parts of this size.
constexpr std::size_t kOutputPart = std::size_t{64} << 10;

class GzipDecoder : public ContentDecoder {
 public:
  GzipDecoder() {
    // 15 window bits, plus 16: the gzip wrapper only.
    ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&stream_);
  }

  // `out` gets a view into buffer_, which the next round overwrites, so it must use or copy the
  // text before it returns.
  Status decode(std::string_view part, const Output& out) override {
    if (!ready_) return Error{"gzip: cannot start the decoder"};
    if (part.empty()) return okStatus();
    if (ended_) return Error{"gzip: data after the end of the stream"};
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    stream_.avail_in = static_cast<uInt>(part.size());
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer_);
      stream_.avail_out = sizeof buffer_;
      const int result = inflate(&stream_, Z_NO_FLUSH);
      // Z_BUF_ERROR isn't fatal in zlib: no progress was possible this round, and later input can
      // resume the stream.
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        return Error{std::string("gzip: ") + (stream_.msg != nullptr ? stream_.msg : "bad data")};
      }
      const std::size_t produced = sizeof buffer_ - stream_.avail_out;
      if (produced > 0) out(std::string_view(buffer_, produced));
      if (result == Z_STREAM_END) ended_ = true;
      if (result == Z_BUF_ERROR && produced == 0) break;  // needs more input
    }
    // A second gzip member ends up here too. The text before it has already gone to `out` by then.
    if (ended_ && stream_.avail_in > 0) return Error{"gzip: data after the end of the stream"};
    return okStatus();
  }
  bool ended() const override { return ended_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  char buffer_[kOutputPart];
};

class ZstdDecoder : public ContentDecoder {
 public:
  ZstdDecoder() : context_(ZSTD_createDCtx()) {}
  // ZSTD_freeDCtx accepts null, so a context that couldn't be created needs no check.
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  Status decode(std::string_view part, const Output& out) override {
    if (context_ == nullptr) return Error{"zstd: cannot start the decoder"};
    if (part.empty()) return okStatus();
    if (ended_) return Error{"zstd: data after the end of the frame"};
    ZSTD_inBuffer in{part.data(), part.size(), 0};
    while (in.pos < in.size && !ended_) {
      ZSTD_outBuffer output{buffer_, sizeof buffer_, 0};
      const std::size_t result = ZSTD_decompressStream(context_, &output, &in);
      if (ZSTD_isError(result)) return Error{std::string("zstd: ") + ZSTD_getErrorName(result)};
      if (output.pos > 0) out(std::string_view(buffer_, output.pos));
      // 0: a frame is complete and flushed whole.
      if (result == 0) ended_ = true;
    }
    // Output may still be held in the decoder once the input is taken.
    while (!ended_) {
      ZSTD_inBuffer none{nullptr, 0, 0};
      ZSTD_outBuffer output{buffer_, sizeof buffer_, 0};
      const std::size_t result = ZSTD_decompressStream(context_, &output, &none);
      if (ZSTD_isError(result)) return Error{std::string("zstd: ") + ZSTD_getErrorName(result)};
      if (output.pos > 0) out(std::string_view(buffer_, output.pos));
      if (result == 0) ended_ = true;
      // A full buffer may mean that more is waiting, so only a full one asks for another round; a
      // partly filled one means that the decoder needs new input.
      if (output.pos < sizeof buffer_) break;
    }
    if (ended_ && in.pos < in.size) return Error{"zstd: data after the end of the frame"};
    return okStatus();
  }
  bool ended() const override { return ended_; }

 private:
  ZSTD_DCtx* context_;
  bool ended_ = false;
  char buffer_[kOutputPart];
};

}  // namespace

StatusOr<std::unique_ptr<ContentDecoder>> ContentDecoder::forCoding(std::string_view coding) {
  std::string lower(coding);
  // tolower needs an unsigned char's value, and a plain char may be negative.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "gzip") return std::unique_ptr<ContentDecoder>(new GzipDecoder());
  if (lower == "zstd") return std::unique_ptr<ContentDecoder>(new ZstdDecoder());
  return Error{"an answer in the content coding \"" + std::string(coding) + "\", not asked for"};
}

}  // namespace repl::client
