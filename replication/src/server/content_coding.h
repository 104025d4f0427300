// The content codings of a streamed list or batch answer: which one a request's
// Accept-Encoding lets the server send (zstd preferred, then gzip, else the
// body as it is), and the compressor that turns the body into that coding as
// it is written, holding a bounded amount whatever the body's length: one
// zstd frame, or one gzip member.
// chooseContentCoding is a stateless function; a BodyCoder is used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace repl::server {

enum class ContentCoding { kIdentity, kZstd, kGzip };

// The codings the server sends, in its order of preference, as the
// discovery document names them.
inline constexpr std::string_view kOfferedCodings[] = {"zstd", "gzip"};

// `acceptEncoding` is the request's Accept-Encoding fields joined by ",";
// a coding is acceptable when named with a q-value above 0, or, not named,
// when "*" is (RFC 9110). Letter case doesn't matter; "x-gzip" is gzip.
ContentCoding chooseContentCoding(std::string_view acceptEncoding);

// The Content-Encoding value; empty for kIdentity.
std::string_view contentCodingName(ContentCoding coding);

class BodyCoder {
 public:
  static std::unique_ptr<BodyCoder> make(ContentCoding coding);
  virtual ~BodyCoder() = default;

  // Appends to `out` the coded form of `bytes` so far (the coder may keep
  // some until later).
  virtual Status write(std::string_view bytes, std::string& out) = 0;
  // Appends the rest and ends the stream.
  virtual Status finish(std::string& out) = 0;
};

}  // namespace repl::server
