/*
 * Exercises a bounded FIFO queue on one thread and then across two. A full queue makes a push wait
 * or evict the oldest item, and after Close the remaining items drain before Pop returns an ok
 * result without a value.
 */
#include "platform/core/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PushWaitsForRoomAndStopsOnContextEnd) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(Context::Background(), 1).ok());
  ASSERT_TRUE(q.Push(Context::Background(), 2).ok());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(q.Push(ctx, 3).error(), kDeadlineExceeded);
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueue, DropOldestKeepsNewestInOrder) {
  BoundedQueue<int> q(3);
  size_t dropped = 0;
  // Pushing 4 and 5 finds three items already held, so each evicts one (1, then 2) and the counts
  // sum to 2.
  for (int i = 1; i <= 5; ++i) dropped += q.PushDropOldest(i);
  EXPECT_EQ(dropped, 2u);
  q.Close();
  std::vector<int> got;
  for (;;) {
    auto r = q.Pop(Context::Background());
    ASSERT_TRUE(r.ok());
    if (!r->has_value()) break;
    got.push_back(**r);
  }
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(q.Push(Context::Background(), 9).error(), kClosed);
}

TEST(BoundedQueue, ConsumerOnAnotherThreadGetsEverything) {
  BoundedQueue<int> q(4);
  std::jthread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Push(Context::Background(), i).ok());
    // Ends the consumer's loop: its Pop has no deadline, so without this it would wait forever.
    q.Close();
  });
  int expected = 0;
  for (;;) {
    auto r = q.Pop(Context::Background());
    ASSERT_TRUE(r.ok());
    if (!r->has_value()) break;
    EXPECT_EQ(**r, expected++);
  }
  EXPECT_EQ(expected, 1000);
}

}  // namespace
}  // namespace platform
