// The hand-over between a streamed list's worker and its connection: the
// head first and alone, the pieces in order, the end only once they are all
// taken, the worker held back while too much waits, and let go (told to
// stop) when the connection is gone.

#include "server/streamed_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace repl::server {
namespace {

using namespace std::chrono_literals;

TEST(StreamedAnswer, HandsOverHeadPiecesAndEndInOrder) {
  std::atomic<int> wakes = 0;
  StreamedAnswer answer([&] { ++wakes; });
  EXPECT_FALSE(answer.begun());
  answer.begin({"v1.1.1.1.1.1.1.1.1", "zstd"});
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
  EXPECT_EQ(answer.take().end, StreamedAnswer::End::kWhole);
  EXPECT_EQ(answer.take().end, StreamedAnswer::End::kNone);  // once
}

TEST(StreamedAnswer, HoldsTheWorkerBackWhileTooMuchWaitsAndLetsItGoWhenCancelled) {
  StreamedAnswer answer([] {});
  const std::string piece(StreamedAnswer::kQueuedBytesBound / 2, 'x');
  ASSERT_TRUE(answer.write(piece));
  ASSERT_TRUE(answer.write(piece));
  ASSERT_TRUE(answer.write(piece));  // now beyond the bound
  std::future<bool> held = std::async(std::launch::async, [&] { return answer.write(piece); });
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  // Taken is not yet written: still held.
  StreamedAnswer::Taken taken = answer.take();
  EXPECT_EQ(taken.pieces.size(), 3u);
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  answer.written(piece.size() * 3);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(held.get());

  ASSERT_TRUE(answer.write(piece));
  ASSERT_TRUE(answer.write(piece));
  std::future<bool> stopped = std::async(std::launch::async, [&] { return answer.write(piece); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  answer.cancel();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(answer.write("more"));
}

}  // namespace
}  // namespace repl::server
