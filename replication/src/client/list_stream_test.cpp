#include "client/list_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace repl::client {
namespace {

// Elements whose texts hold quotes and backslashes (escaped) at every place
// within and across eight-byte spans, split at every place by the parts the
// list arrives in: each element comes out whole, as its own text.
TEST(ListStreamTest, ElementsSplitWhereverQuotesAndBackslashesFall) {
  std::vector<std::string> elements;
  for (std::size_t at = 0; at < 20; ++at) {
    std::string plain(24, 'x');
    std::string quoted = plain, slashed = plain, both = plain;
    quoted.replace(at, 1, "\\\"");
    slashed.replace(at, 1, "\\\\");
    both.replace(at, 1, "\\\\\\\"");
    elements.push_back(R"({"Title":")" + quoted + R"(","Status":")" + slashed + R"("})");
    elements.push_back(R"({"T\"it]le,":")" + both + R"(", "Path" : "}]" })");
  }
  elements.push_back("null");
  elements.push_back("{}");
  std::string list = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) list += (i ? ", " : "") + elements[i];
  list += "]";

  for (std::size_t step = 1; step <= 17; ++step) {
    SCOPED_TRACE("parts of " + std::to_string(step));
    ListStream stream;
    for (std::size_t at = 0; at < list.size(); at += step) {
      stream.write(std::string_view(list).substr(at, step));
    }
    ASSERT_FALSE(stream.finish().has_value());
    ASSERT_EQ(stream.records().size(), elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(stream.records()[i], elements[i]);
    }
  }
}

}  // namespace
}  // namespace repl::client
