// The content codings of the extension's lists as the client undoes them:
// whole streams in any split, and streams cut short, corrupted or followed
// by more data.
#include "client/content_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/compressed.h"

namespace repl::client {
namespace {

struct Decoded {
  std::string text;
  Status error;
  bool ended = false;
};

// Feeds the body in pieces of `part` bytes, as a transfer would, and stops at the first error.
// substr clips the last piece at the body's end; `part` must be above 0 or the loop wouldn't
// advance.
Decoded decodeInParts(const std::string& coding, const std::string& body, std::size_t part) {
  Decoded decoded;
  std::unique_ptr<ContentDecoder> decoder = ContentDecoder::forCoding(coding).value();
  for (std::size_t at = 0; at < body.size() && decoded.error.ok(); at += part) {
    decoded.error = decoder->decode(std::string_view(body).substr(at, part),
                                    [&](std::string_view text) { decoded.text.append(text); });
  }
  decoded.ended = decoder->ended();
  return decoded;
}

TEST(ContentDecoderTest, WholeStreamsEndAndCutOrSpoiltOnesDoNot) {
  std::string text = "[";
  // Makes 388,891 bytes of text, almost six times the decoder's 64 KiB buffer, so that output
  // takes several rounds.
  for (int i = 0; i < 20000; ++i)
    text += (i ? "," : "") + ("{\"Wiki_id\":\"" + std::to_string(i) + "\"}");
  text += "]";
  struct Coding {
    std::string name;
    std::function<std::string(std::string_view)> compress;
  };
  for (const Coding& coding : std::vector<Coding>{{"gzip", repl::testing::gzipCompressed},
                                                  {"ZSTD", repl::testing::zstdCompressed}}) {
    SCOPED_TRACE(coding.name);
    const std::string whole = coding.compress(text);
    // Parts of 1 byte split the stream's header and end at every place; the last size gives the
    // whole stream at once.
    for (std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, whole.size()}) {
      const Decoded decoded = decodeInParts(coding.name, whole, part);
      EXPECT_TRUE(decoded.error.ok()) << part;
      EXPECT_TRUE(decoded.ended) << part;
      EXPECT_EQ(decoded.text, text) << part;
    }
    // A cut isn't an error to the decoder, only a stream that hasn't ended. In gzip these 4 bytes
    // are the trailer's length field.
    const Decoded cut = decodeInParts(coding.name, whole.substr(0, whole.size() - 4), 1000);
    EXPECT_TRUE(cut.error.ok());
    EXPECT_FALSE(cut.ended);
    EXPECT_EQ(text.rfind(cut.text, 0), 0u);  // what came is the text's beginning

    std::string spoilt = whole;
    spoilt[spoilt.size() / 2] = static_cast<char>(spoilt[spoilt.size() / 2] ^ 0x5a);
    // Overwriting the start makes the failure certain, wherever the flipped byte fell: neither
    // coding's stream begins with these bytes.
    spoilt.replace(0, 4, "\x01\x02\x03\x04");
    EXPECT_FALSE(decodeInParts(coding.name, spoilt, 1000).error.ok());
    EXPECT_FALSE(decodeInParts(coding.name, whole + whole, 1000).error.ok());
  }
  EXPECT_FALSE(ContentDecoder::forCoding("br").ok());
}

}  // namespace
}  // namespace repl::client
