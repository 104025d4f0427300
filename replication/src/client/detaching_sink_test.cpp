// The detaching of a bytes member from a large answer as it arrives: only
// the member's string values of each record (not a nested object's, not a
// value of another type), decoded from base64 as the server writes it, left
// "" in the text, in whatever pieces the answer comes; and any value not in
// that form fails the sink, so that the caller reads the answer whole.
#include "client/detaching_sink.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace repl::client {
namespace {

struct Detached {
  bool failed;
  std::string text;
  std::vector<std::optional<std::string>> bytes;
};

// `body` handed over in pieces of `piece` bytes, detaching from its first
// byte on.
Detached detach(const std::string& body, bool inArray, std::size_t records, std::size_t piece) {
  DetachingSink sink("Attachment", inArray, 1);
  sink.announced(body.size());
  for (std::size_t at = 0; at < body.size(); at += piece) sink.write(body.substr(at, piece));
  Detached out{sink.failed(), sink.takeText(), {}};
  for (std::size_t i = 0; i < records; ++i) out.bytes.push_back(sink.takeBytes(i));
  return out;
}

TEST(DetachingSink, TakesTheMembersBytesOutOfEachRecordWhateverThePieces) {
  // "hello world" and 58 bytes of 'x' (a line of 57, then one more) in the
  // database's form.
  const std::string hello = "aGVsbG8gd29ybGQ=";
  const std::string line =
      "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"
      "\\neA==";
  for (std::size_t piece : {1u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(piece);
    const Detached item = detach(R"({"Attachment_id":"a","Attachment":")" + line +
                                     R"(","Mime":"x","Nested":{"Attachment":"QQ=="}})",
                                 false, 1, piece);
    ASSERT_FALSE(item.failed);
    EXPECT_EQ(item.text,
              R"({"Attachment_id":"a","Attachment":"","Mime":"x","Nested":{"Attachment":"QQ=="}})");
    EXPECT_EQ(item.bytes[0], std::string(58, 'x'));

    // A batch: a record without the member, one with it twice (the later
    // wins), one whose value is no string (left as it is).
    const Detached batch = detach(R"([{"Wiki_id":"w"} , {"Attachment" : "QQ==","Attachment":")" +
                                      hello + R"("},{"Attachment":null,"Other":"Attachment"}])",
                                  true, 3, piece);
    ASSERT_FALSE(batch.failed);
    EXPECT_EQ(
        batch.text,
        R"([{"Wiki_id":"w"} , {"Attachment" : "","Attachment":""},{"Attachment":null,"Other":"Attachment"}])");
    EXPECT_EQ(batch.bytes[0], std::nullopt);
    EXPECT_EQ(batch.bytes[1], "hello world");
    EXPECT_EQ(batch.bytes[2], std::nullopt);
  }
}

TEST(DetachingSink, AValueNotAsTheServerWritesItFailsTheSink) {
  for (const std::string value : {
           "aGVsbG8=\\nx",    // a digit after the padding
           "aGVsbG8",         // a group short
           "aGVs=G8=",        // a pad inside
           "aG=",             // padded short
           "aGVs\\r\\nbG8=",  // another escape
           "aGVs\\u0062G8=",  // an escaped digit
           "aGVs bG8=",       // a blank
           "aGVs*G8=",        // no base64 digit
       }) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(detach(R"({"Attachment":")" + value + R"("})", false, 1, 5).failed);
  }
  // Unless the answer is small: nothing is detached, nothing fails.
  DetachingSink small("Attachment", false);
  small.write(R"({"Attachment":"aGVs bG8="})");
  EXPECT_FALSE(small.failed());
  EXPECT_EQ(small.takeText(), R"({"Attachment":"aGVs bG8="})");
  EXPECT_EQ(small.takeBytes(0), std::nullopt);
}

}  // namespace
}  // namespace repl::client
