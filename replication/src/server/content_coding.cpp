/*
 * Picks a compression for a response body from the Accept-Encoding header and compresses the body
 * piece by piece. Parsing reduces the header to optional weights for zstd, gzip and the wildcard,
 * from which chooseContentCoding takes the first acceptable coding in the server's own order.
 * BodyCoder::make then builds the matching coder. Its caller passes the body through write and
 * calls finish once at the end, since both compressors may hold back output until then. Both
 * append to the caller's string and report failures, including a failed setup, as a Status.
 */
#include "server/content_coding.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <charconv>
#include <optional>

namespace repl::server {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A q-value: "0" to "1" with up to three decimals. Nothing when it isn't one.
std::optional<double> qValue(std::string_view text) {
  // Five characters is the longest form, as in "0.125".
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() > 1 && text[1] != '.') return std::nullopt;
  for (std::size_t i = 2; i < text.size(); ++i) {
    // After a leading 1 only zeros may follow: "1.000" reads, "1.001" doesn't.
    if (text[i] < '0' || text[i] > '9' || (text[0] == '1' && text[i] != '0')) return std::nullopt;
  }
  double value = text[0] == '1' ? 1.0 : 0.0;
  double scale = 0.1;
  // "0.125" adds 0.1, 0.02 and 0.005. Rounding does no harm, as callers only ask whether the
  // weight is above 0.
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) value += (text[i] - '0') * scale;
  return value;
}

// What the header says of a coding: its q-value when named (or, for
// `wildcard`, the "*"'s); nothing when not named.
struct Named {
  std::optional<double> zstd, gzip, wildcard;
};

// For "gzip;q=0.5, *;q=0" this gives gzip 0.5, wildcard 0 and no entry for zstd, so gzip is
// chosen. When a coding is named twice, the later readable element wins.
Named readAcceptEncoding(std::string_view header) {
  Named named;
  for (std::size_t start = 0; start <= header.size();) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view element = header.substr(start, end - start);
    // For the last element this steps past the header's size, which ends the loop.
    start = end + 1;
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semicolon));
    if (coding.empty()) continue;
    std::optional<double> q = 1.0;
    for (std::size_t at = semicolon; at != std::string_view::npos;) {
      const std::size_t next = element.find(';', at + 1);
      // Without a further semicolon the count is huge, and substr cuts it to the end of the
      // element.
      const std::string_view parameter = trimmed(element.substr(at + 1, next - at - 1));
      at = next;
      const std::size_t equals = parameter.find('=');
      if (equals == std::string_view::npos) continue;
      if (!sameLetters(trimmed(parameter.substr(0, equals)), "q")) continue;
      // An unreadable weight clears the default of 1, so the element is skipped below rather than
      // taken as fully acceptable.
      q = qValue(trimmed(parameter.substr(equals + 1)));
    }
    // An element whose weight doesn't read says nothing.
    if (!q) continue;
    if (sameLetters(coding, "zstd")) {
      named.zstd = q;
    } else if (sameLetters(coding, "gzip") || sameLetters(coding, "x-gzip")) {
      named.gzip = q;
    } else if (coding == "*") {
      named.wildcard = q;
    }
  }
  return named;
}

// A coding's own entry overrides the wildcard: "gzip;q=0, *" refuses gzip yet allows zstd.
bool acceptable(const std::optional<double>& named, const std::optional<double>& wildcard) {
  if (named) return *named > 0;
  return wildcard && *wildcard > 0;
}

class IdentityCoder final : public BodyCoder {
 public:
  Status write(std::string_view bytes, std::string& out) override {
    out.append(bytes);
    return okStatus();
  }
  Status finish(std::string&) override { return okStatus(); }
};

// zlib's gzip wrapper (window bits 15 + 16) at a fast level.
class GzipCoder final : public BodyCoder {
 public:
  GzipCoder() {
    // A constructor can't return a Status, so a failed setup is remembered here and reported by
    // the first write or finish.
    ok_ = deflateInit2(&stream_, /*level=*/1, Z_DEFLATED, 15 + 16, /*memLevel=*/8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipCoder() override {
    if (ok_) deflateEnd(&stream_);
  }
  // zlib's internal state points back at its z_stream, so a copied coder would not work.
  GzipCoder(const GzipCoder&) = delete;
  GzipCoder& operator=(const GzipCoder&) = delete;

  Status write(std::string_view bytes, std::string& out) override {
    return run(bytes, Z_NO_FLUSH, out);
  }
  Status finish(std::string& out) override { return run({}, Z_FINISH, out); }

 private:
  // Shared by write and finish: calls deflate with fresh room until it has taken all the input and
  // has no more output to give.
  Status run(std::string_view bytes, int flush, std::string& out) {
    if (!ok_) return Error{"gzip: the compressor could not be made"};
    // zlib declares the input pointer non-const but only reads through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      const std::size_t before = out.size();
      out.resize(before + kRoom);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = static_cast<uInt>(kRoom);
      const int status = deflate(&stream_, flush);
      // Cuts the string back to what was written: if 27768 of the 32768 bytes are left over, it
      // keeps 5000 new ones.
      out.resize(before + kRoom - stream_.avail_out);
      if (status == Z_STREAM_END) return okStatus();
      // Z_BUF_ERROR only means that no progress was possible, for instance with an empty write,
      // and the stream stays usable.
      if (status != Z_OK && status != Z_BUF_ERROR) {
        return Error{fmt::format("gzip: deflate failed ({})", status)};
      }
      // A completely filled buffer may mean more output is pending, so the loop ends only when
      // room is left over.
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return okStatus();
    }
  }

  static constexpr std::size_t kRoom = 32 * 1024;
  z_stream stream_{};
  bool ok_ = false;
};

// One zstd frame, at a fast level.
class ZstdCoder final : public BodyCoder {
 public:
  ZstdCoder() : context_(ZSTD_createCCtx()) {
    if (context_ != nullptr) ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 1);
  }
  // ZSTD_freeCCtx accepts null, so a failed creation needs no check here.
  ~ZstdCoder() override { ZSTD_freeCCtx(context_); }
  ZstdCoder(const ZstdCoder&) = delete;
  ZstdCoder& operator=(const ZstdCoder&) = delete;

  Status write(std::string_view bytes, std::string& out) override {
    return run(bytes, ZSTD_e_continue, out);
  }
  Status finish(std::string& out) override { return run({}, ZSTD_e_end, out); }

 private:
  Status run(std::string_view bytes, ZSTD_EndDirective directive, std::string& out) {
    if (context_ == nullptr) return Error{"zstd: the compressor could not be made"};
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    for (;;) {
      const std::size_t room = ZSTD_CStreamOutSize();
      const std::size_t before = out.size();
      out.resize(before + room);
      ZSTD_outBuffer output{out.data() + before, room, 0};
      const std::size_t left = ZSTD_compressStream2(context_, &output, &in, directive);
      out.resize(before + output.pos);
      if (ZSTD_isError(left)) return Error{fmt::format("zstd: {}", ZSTD_getErrorName(left))};
      // When ending, the return value is what remains to be flushed, so 0 means the frame is
      // complete. When continuing it is only a hint, and the test is whether all input was
      // consumed; zstd may still buffer some of it.
      const bool done = directive == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return okStatus();
    }
  }

  ZSTD_CCtx* context_;
};

}  // namespace

// Weights count only as zero or above: "gzip;q=1, zstd;q=0.1" still gives zstd. An empty header
// names nothing and leaves the body as it is.
ContentCoding chooseContentCoding(std::string_view acceptEncoding) {
  const Named named = readAcceptEncoding(acceptEncoding);
  if (acceptable(named.zstd, named.wildcard)) return ContentCoding::kZstd;
  if (acceptable(named.gzip, named.wildcard)) return ContentCoding::kGzip;
  return ContentCoding::kIdentity;
}

std::string_view contentCodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kZstd:
      return "zstd";
    case ContentCoding::kGzip:
      return "gzip";
    case ContentCoding::kIdentity:
      break;
  }
  return "";
}

// Each body needs its own coder, because finish ends the gzip stream for good. The result is never
// null.
std::unique_ptr<BodyCoder> BodyCoder::make(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kZstd:
      return std::make_unique<ZstdCoder>();
    case ContentCoding::kGzip:
      return std::make_unique<GzipCoder>();
    case ContentCoding::kIdentity:
      break;
  }
  return std::make_unique<IdentityCoder>();
}

}  // namespace repl::server
