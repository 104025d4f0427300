// The bound on pending handshakes: who is pushed out, and when.
#include "server/pending_handshakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace repl::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PendingHandshakesTest, TheOldestStillPendingIsPushedOutFirst) {
  PendingHandshakes pending(3);
  std::vector<int> evicted;
  auto enter = [&](int id) { return pending.enter([&evicted, id] { evicted.push_back(id); }); };
  PendingHandshakes::Ticket first = enter(1);
  enter(2);
  enter(3);
  EXPECT_THAT(evicted, IsEmpty());

  // The first finished its handshake: the next to go is the second.
  pending.leave(first);
  enter(4);
  EXPECT_THAT(evicted, IsEmpty());
  PendingHandshakes::Ticket fifth = enter(5);
  EXPECT_THAT(evicted, ElementsAre(2));
  EXPECT_EQ(pending.size(), 3u);

  // Out of descriptors: room made from the oldest on; more than there are
  // takes them all, once each.
  pending.evictOldest(1);
  EXPECT_THAT(evicted, ElementsAre(2, 3));
  pending.evictOldest(5);
  EXPECT_THAT(evicted, ElementsAre(2, 3, 4, 5));
  EXPECT_EQ(pending.size(), 0u);
  // A pushed out connection leaves when its handshake fails: nothing more.
  pending.leave(fifth);
  enter(6);
  EXPECT_THAT(evicted, ElementsAre(2, 3, 4, 5));
}

}  // namespace
}  // namespace repl::server
