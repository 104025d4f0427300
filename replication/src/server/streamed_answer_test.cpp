// The hand-over between a streamed list's worker and its connection: the
// head first and alone, the pieces in order, the end only once they are all
// taken; the worker never waits, what the network hasn't taken going to a
// spool file past the memory bound, read back in order, its room counted
// against the budget and given back as it is sent; and the worker told to
// stop when the list's own bound or the budget would be passed, when its
// file can't be made, or when the connection is gone.

#include "server/streamed_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace repl::server {
namespace {

using repl::testing::TempDir;

// Everything the network would send: pieces until the end, each written
// before the next take.
std::string drain(StreamedAnswer& answer, StreamedAnswer::End& end) {
  std::string sent;
  for (int takes = 0; takes < 1000; ++takes) {
    StreamedAnswer::Taken taken = answer.take();
    for (const std::string& piece : taken.pieces) sent += piece;
    answer.written();
    if (taken.end != StreamedAnswer::End::kNone) {
      end = taken.end;
      return sent;
    }
  }
  end = StreamedAnswer::End::kNone;
  return sent;
}

TEST(StreamedAnswer, HandsOverHeadPiecesAndEndInOrder) {
  TempDir dir("streamed-answer");
  SpoolBudget budget(1 << 20);
  std::atomic<int> wakes = 0;
  StreamedAnswer answer([&] { ++wakes; }, {dir.path().string()}, budget);
  EXPECT_FALSE(answer.begun());
  answer.begin({"v1.1.1.1.1.1.1.1.1", "zstd", std::nullopt});
  EXPECT_TRUE(answer.begun());
  ASSERT_TRUE(answer.write("[1"));
  ASSERT_TRUE(answer.write(",2]"));
  answer.end(StreamedAnswer::End::kWhole);
  EXPECT_EQ(wakes, 4);

  StreamedAnswer::Taken head = answer.take();
  ASSERT_TRUE(head.head);
  EXPECT_EQ(head.head->coding, "zstd");
  EXPECT_TRUE(head.pieces.empty());
  StreamedAnswer::Taken pieces = answer.take();
  EXPECT_FALSE(pieces.head);
  EXPECT_EQ(pieces.pieces, (std::vector<std::string>{"[1", ",2]"}));
  EXPECT_EQ(pieces.end, StreamedAnswer::End::kNone);  // not before the pieces are taken
  answer.written();
  EXPECT_EQ(answer.take().end, StreamedAnswer::End::kWhole);
  EXPECT_EQ(answer.take().end, StreamedAnswer::End::kNone);  // once
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(StreamedAnswer, SpoolsPastItsMemoryIntoAFileReadBackInOrderItsRoomGivenBackAsItIsSent) {
  TempDir dir("streamed-answer");
  SpoolBudget budget(std::size_t{64} << 20);
  std::string written;
  {
    StreamedAnswer answer([] {}, {dir.path().string(), 100, std::size_t{16} << 20}, budget);
    answer.begin({"p", "", std::nullopt});
    ASSERT_TRUE(answer.take().head);
    // The worker writes the whole list before the network takes anything:
    // the first bytes in memory, the bulk (several file reads long) in the
    // file, and once memory has room again, memory.
    auto piece = [&](std::string bytes) {
      written += bytes;
      return answer.write(std::move(bytes));
    };
    ASSERT_TRUE(piece("[" + std::string(60, 'm')));
    for (char c = 'a'; c < 'f'; ++c) {
      ASSERT_TRUE(piece(std::string(Spool::kFileReadBytes / 2 + 7, c)));
    }
    EXPECT_EQ(budget.inMemory(), 61u);
    EXPECT_EQ(budget.inFiles(), written.size() - 61);
    EXPECT_EQ(answer.spooled(), written.size());
    // Nothing is left in the directory: the file has no name.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    StreamedAnswer::Taken first = answer.take();
    ASSERT_EQ(first.pieces.size(), 1u);
    EXPECT_EQ(first.pieces[0], written.substr(0, 61));
    answer.written();
    EXPECT_EQ(budget.inMemory(), 0u);
    ASSERT_TRUE(piece("]"));
    answer.end(StreamedAnswer::End::kWhole);
    StreamedAnswer::End end;
    const std::string rest = drain(answer, end);
    EXPECT_EQ(end, StreamedAnswer::End::kWhole);
    EXPECT_TRUE(written.substr(61) == rest) << "the spool read back differs from what was written";
    // Sent, its room is back: the file's holes punched.
    EXPECT_EQ(budget.inUse(), 0u);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(StreamedAnswer, StopsTheWorkerPastItsBoundOrTheBudgetWhenItsFileFailsOrTheClientIsGone) {
  TempDir dir("streamed-answer");
  const std::string piece(1000, 'x');
  struct Case {
    const char* what;
    std::size_t budget, streamBytes;
    std::string directory;
    bool cancel;
    bool refused, failed;
  };
  const std::string missing = (dir.path() / "missing").string();
  for (const Case& c : {
           Case{"past the list's own bound", 1 << 20, 2500, dir.path().string(), false, true,
                false},
           Case{"past the budget", 2500, 1 << 20, dir.path().string(), false, true, false},
           Case{"a spool directory that isn't there", 1 << 20, 1 << 20, missing, false, false,
                true},
           Case{"the connection gone", 1 << 20, 1 << 20, dir.path().string(), true, false, false},
       }) {
    SCOPED_TRACE(c.what);
    SpoolBudget budget(c.budget);
    {
      StreamedAnswer answer([] {}, {c.directory, 1500, c.streamBytes}, budget);
      ASSERT_TRUE(answer.write(piece));  // in memory
      if (c.cancel) answer.cancel();
      bool stopped = false;
      for (int i = 0; i < 3 && !stopped; ++i) stopped = !answer.write(piece);
      EXPECT_TRUE(stopped);
      EXPECT_FALSE(answer.write(piece));  // and stays stopped
      EXPECT_EQ(answer.spoolRefused(), c.refused);
      EXPECT_EQ(!answer.spoolFailure().ok(), c.failed);
      if (c.failed) {
        EXPECT_NE(answer.spoolFailure().error().text.find(missing), std::string::npos);
      }
      EXPECT_LE(budget.inUse(), c.budget);
    }
    EXPECT_EQ(budget.inUse(), 0u);
  }
}

}  // namespace
}  // namespace repl::server
