/*
 * Exercises how contexts end and look up values, then how TaskGroup passes an end on to its tasks.
 * The end under test comes from a direct cancel call, a canceller thread, a short timeout or a
 * failing task. Waits on a deadline are capped at 5s, so a timer that never fires fails the test
 * instead of hanging it.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/task_group.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFromAnotherThreadWakesWaiterAndRunsCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0};
  // Kept in a named variable because destroying the registration withdraws the callback, as a
  // later test here shows.
  auto reg = ctx.OnCancel([&] { fired++; });
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), kCanceled);
  // Read straight after Wait with no other synchronisation, so the callback must have run before
  // the waiter is let go.
  EXPECT_EQ(fired.load(), 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, ParentEndsChildrenButNotTheOtherWay) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value layer sits between child and grandchild, so the end has to travel through a context
  // that cannot be cancelled by itself.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, "k", 1));
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Done());
  auto [other, cancel_other] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(other.Err(), kCanceled);
}

TEST(Context, DeadlineExpiresAndFiresCallback) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), kDeadlineExceeded);
  EXPECT_TRUE(fired.load());
  // A child of an expired context has ended with the same error.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
}

TEST(Context, EarlierParentDeadlineWins) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for 1h but must report the parent's time point exactly, not one computed again
  // from the clock.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
}

TEST(Context, OnCancelAfterEndRunsAtOnceAndReleaseStopsLaterCalls) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnCancel([&] { calls++; });
  }  // released before the end
  cancel();
  EXPECT_EQ(calls, 0);
  auto reg = ctx.OnCancel([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, ReleaseWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The spin above ensures that the callback has begun; an earlier Release could withdraw it and
  // leave finished false. The 50ms sleep normally keeps it running here, so finished is true only
  // if Release waited.
  reg.Release();
  EXPECT_TRUE(finished.load());
}

TEST(Context, ValuesComeFromNearestAncestor) {
  Context ctx = WithValue(Context::Background(), "user", std::string("ann"));
  auto [child, cancel] = WithCancel(WithValue(ctx, "trace", 7));
  ASSERT_NE(child.ValueAs<std::string>("user"), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>("user"), "ann");
  EXPECT_EQ(*child.ValueAs<int>("trace"), 7);
  EXPECT_EQ(child.Value("missing"), nullptr);
  EXPECT_EQ(ctx.ValueAs<int>("user"), nullptr);  // wrong type
}

TEST(TaskGroup, FirstErrorEndsSiblingsAndIsReturned) {
  TaskGroup group(Context::Background());
  std::atomic<bool> sibling_saw_end{false};
  // This task returns only once its context ends, and here only the other task's failure ends it.
  // If errors did not reach siblings, group.Wait() would hang.
  group.Go([&](const Context& ctx) -> Status {
    ctx.Wait();
    sibling_saw_end = true;
    return OkStatus();
  });
  group.Go([](const Context&) -> Status { return Error::New("task failed"); });
  Status st = group.Wait();
  EXPECT_EQ(st.error().Text(), "task failed");
  EXPECT_TRUE(sibling_saw_end.load());
}

TEST(TaskGroup, ParentEndEndsGroup) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Status {
    ctx.Wait();
    return OkStatus();
  });
  cancel();
  // The task itself returned OK, so the parent's cancellation alone must not turn the group's
  // result into an error.
  EXPECT_TRUE(group.Wait().ok());
}

}  // namespace
}  // namespace platform
