// Content codings: the choice a request's Accept-Encoding leaves (the
// server's preference among what it accepts), and the coders, whose output
// decodes to the input as one stream whatever the pieces it came in.

#include "server/content_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace repl::server {
namespace {

TEST(ContentCoding, TheServersPreferenceAmongWhatTheRequestAccepts) {
  // Any weight above zero counts the same: zstd at q=0.001 still beats gzip at q=1.0, while a
  // weight of zero shuts a coding out. A star stands for the codings the header doesn't name, so
  // "zstd;q=0, *" leaves gzip, and "*;q=0, gzip" keeps it.
  const std::vector<std::pair<std::string, ContentCoding>> cases = {
      {"", ContentCoding::kIdentity},
      {"identity", ContentCoding::kIdentity},
      {"br, deflate", ContentCoding::kIdentity},
      {"gzip", ContentCoding::kGzip},
      {"GZip", ContentCoding::kGzip},
      {"x-gzip", ContentCoding::kGzip},
      {"zstd", ContentCoding::kZstd},
      {"gzip, zstd", ContentCoding::kZstd},
      {"gzip;q=1.0, zstd;q=0.001", ContentCoding::kZstd},
      {"zstd;q=0, gzip", ContentCoding::kGzip},
      {"zstd ; q=0.000,gzip;q=0.5", ContentCoding::kGzip},
      {"zstd;Q=0, gzip;q=0", ContentCoding::kIdentity},
      {"*", ContentCoding::kZstd},
      {"*;q=0", ContentCoding::kIdentity},
      {"zstd;q=0, *", ContentCoding::kGzip},
      {"*;q=0, gzip", ContentCoding::kGzip},
      {"gzip;q=0, *;q=0.1", ContentCoding::kZstd},
      // A weight that isn't one says nothing of its coding.
      {"zstd;q=2, gzip", ContentCoding::kGzip},
      {"zstd;q=0.5x", ContentCoding::kIdentity},
      {"zstd;level=3", ContentCoding::kZstd},
      {" , ,gzip , ", ContentCoding::kGzip},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(chooseContentCoding(header), expected) << header;
  }
  EXPECT_EQ(contentCodingName(ContentCoding::kZstd), "zstd");
  EXPECT_EQ(contentCodingName(ContentCoding::kGzip), "gzip");
  EXPECT_EQ(contentCodingName(ContentCoding::kIdentity), "");
}

// Decodes one gzip member in a single call. The output room is fixed, so a body over 64 MiB would
// come back as "<broken>", just as a damaged or cut stream does.
std::string gunzip(const std::string& coded) {
  z_stream stream{};
  // A window of 15 bits plus 16 makes zlib accept the gzip wrapper alone; a bare deflate stream
  // fails here.
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  std::string out(std::size_t{64} << 20, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  // inflate stops at the end of the first member, so input left over means the coder wrote more
  // than one stream.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "<broken>";
}

std::string unzstd(const std::string& coded) {
  // ZSTD_decompress also accepts several frames in a row, so the first frame's length must be the
  // whole length. The error code for a malformed frame differs from it too.
  if (ZSTD_findFrameCompressedSize(coded.data(), coded.size()) != coded.size()) return "<frames>";
  std::string out(std::size_t{64} << 20, '\0');
  const std::size_t size = ZSTD_decompress(out.data(), out.size(), coded.data(), coded.size());
  if (ZSTD_isError(size)) return "<broken>";
  out.resize(size);
  return out;
}

TEST(ContentCoding, CodersWriteOneStreamThatDecodesToTheBody) {
  // Pieces of every size, most of them small as a list's parts are, some
  // larger than the coders' own buffers; the text repeats as lists do.
  std::string body;
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; body.size() < (std::size_t{3} << 20); ++i) {
    body += R"({"Wiki_id":")" + std::to_string(i * 7919 % 100003) + R"(","Modified":"2014"},)";
    if (i % 97 == 0) cuts.push_back(body.size());
  }
  // Takes in what follows the last regular cut. If the body ended right on one, this adds an empty
  // piece, which write() has to accept.
  cuts.push_back(body.size());
  for (ContentCoding coding :
       {ContentCoding::kIdentity, ContentCoding::kGzip, ContentCoding::kZstd}) {
    SCOPED_TRACE(std::string(contentCodingName(coding)));
    std::unique_ptr<BodyCoder> coder = BodyCoder::make(coding);
    std::string coded;
    std::size_t from = 0;
    ASSERT_TRUE(coder->write("", coded).ok());
    for (std::size_t cut : cuts) {
      ASSERT_TRUE(coder->write(std::string_view(body).substr(from, cut - from), coded).ok());
      from = cut;
    }
    // The writes append to one text, and finish() comes once, after the last of them: the decoders
    // demand the end of the stream it adds.
    ASSERT_TRUE(coder->finish(coded).ok());
    switch (coding) {
      case ContentCoding::kIdentity:
        EXPECT_EQ(coded, body);
        break;
      case ContentCoding::kGzip:
        // Data merely stored would decode as well, so the size must also fall below a quarter,
        // from 3 MiB to about 786 KB.
        EXPECT_LT(coded.size(), body.size() / 4);
        EXPECT_EQ(gunzip(coded), body);
        break;
      case ContentCoding::kZstd:
        EXPECT_LT(coded.size(), body.size() / 4);
        EXPECT_EQ(unzstd(coded), body);
        break;
    }
  }
  // An empty body is a whole stream too.
  for (ContentCoding coding : {ContentCoding::kGzip, ContentCoding::kZstd}) {
    std::unique_ptr<BodyCoder> coder = BodyCoder::make(coding);
    std::string coded;
    ASSERT_TRUE(coder->finish(coded).ok());
    // Both decoders answer zero bytes with a marker, so this fails if finish() writes nothing.
    EXPECT_EQ(coding == ContentCoding::kGzip ? gunzip(coded) : unzstd(coded), "");
  }
}

}  // namespace
}  // namespace repl::server
