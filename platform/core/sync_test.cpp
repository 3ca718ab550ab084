#include "platform/core/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(HandOver, SendCompletesOnlyWhenTaken) {
  HandOver<std::string> h;
  std::atomic<bool> sent{false};
  std::jthread producer([&] {
    ASSERT_TRUE(h.Send(Context::Background(), "one").ok());
    sent = true;
    ASSERT_TRUE(h.Send(Context::Background(), "two").ok());
    h.Close();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody has taken the first item yet
  std::vector<std::string> got;
  for (;;) {
    auto r = h.Receive(Context::Background());
    ASSERT_TRUE(r.ok());
    if (!r->has_value()) break;
    got.push_back(**r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST(HandOver, SenderStopsWhenItsContextEnds) {
  HandOver<int> h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Status st = h.Send(ctx, 1);
  EXPECT_EQ(st.error(), kCanceled);
  // The withdrawn item is not delivered later.
  h.Close();
  auto r = h.Receive(Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(HandOver, ReceiverStopsWhenItsContextEnds) {
  HandOver<int> h;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = h.Receive(ctx);
  EXPECT_EQ(r.error(), kDeadlineExceeded);
}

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
