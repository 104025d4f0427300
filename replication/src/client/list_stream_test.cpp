#include "client/list_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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
    ASSERT_TRUE(stream.finish().ok());
    ASSERT_EQ(stream.records().size(), elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(stream.records()[i], elements[i]);
    }
  }
}

// Released, a list far longer than the bound is held only up to it: the
// writer waits until the reader releases what it is done with, and a reader
// that stops keeping lets the rest be checked only; either way the whole
// text is judged as it would be kept whole.
TEST(ListStreamTest, ReleasedTextsAreHeldOnlyUpToTheBound) {
  constexpr std::size_t kRecords = 60000, kRun = 5000;
  const std::string title(280, 't');
  auto element = [&](std::size_t i) {
    return R"({"Title":")" + title + R"(","Index":")" + std::to_string(i) + R"("})";
  };
  std::string list = "[";
  for (std::size_t i = 0; i < kRecords; ++i) list += (i ? "," : "") + element(i);
  list += "]";
  constexpr std::size_t kPart = 16384;
  auto writeAll = [&](ListStream& stream) {
    for (std::size_t at = 0; at < list.size(); at += kPart) {
      stream.write(std::string_view(list).substr(at, kPart));
    }
    return stream.finish();
  };
  // How many records are published once the writer has had time to run on.
  auto settled = [](ListStream& stream) {
    std::size_t last = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::size_t now = stream.publishedCount();
      if (now == last && now > 0) break;
      last = now;
    }
    return stream.publishedCount();
  };
  const std::size_t bound = ListStream::kMaxUnreleasedRecords + kPart / title.size() + 1;

  {
    SCOPED_TRACE("released run by run");
    ListStream stream(ListStream::Keeping::kReleased);
    Status judged = Error{"not judged"};
    std::thread writer([&] { judged = writeAll(stream); });
    EXPECT_LE(settled(stream), bound);
    for (std::size_t begin = 0; begin < kRecords; begin += kRun) {
      const std::vector<std::string_view> run = stream.waitForRun(begin, kRun);
      ASSERT_EQ(run.size(), kRun);
      EXPECT_EQ(run.front(), element(begin));
      EXPECT_EQ(run.back(), element(begin + kRun - 1));
      stream.release(begin + kRun);
      EXPECT_LE(stream.publishedCount(), begin + kRun + bound);
    }
    writer.join();
    EXPECT_TRUE(judged.ok());
    EXPECT_TRUE(stream.waitForRun(kRecords, kRun).empty());
  }
  {
    SCOPED_TRACE("kept no more after the first run");
    ListStream stream(ListStream::Keeping::kReleased);
    std::string broken = list;
    broken.back() = ',';  // no list: judged only at its end
    list.swap(broken);
    Status judged;
    std::thread writer([&] { judged = writeAll(stream); });
    ASSERT_EQ(stream.waitForRun(0, kRun).size(), kRun);
    EXPECT_LE(settled(stream), bound);
    stream.stopKeeping();
    writer.join();
    list.swap(broken);
    ASSERT_FALSE(judged.ok());
    EXPECT_LE(stream.publishedCount(), bound);
  }
  {
    SCOPED_TRACE("abandoned while the writer waits");
    ListStream stream(ListStream::Keeping::kReleased);
    std::thread writer([&] { (void)writeAll(stream); });
    EXPECT_LE(settled(stream), bound);
    stream.abandon();
    writer.join();  // returns: the transport would break the answer off now
  }
}

}  // namespace
}  // namespace repl::client
