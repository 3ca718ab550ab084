#include "platform/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Blocking tasks never wait behind each other: all of them run at once.
TEST(Executor, BlockingTasksRunAtOnceAndThreadsAreReused) {
  Executor ex(10s);
  constexpr int kTasks = 16;
  std::latch all_running(kTasks);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    ex.Post([&] {
      all_running.count_down();
      release.wait();
      ++done;
    });
  }
  all_running.wait();  // would hang if a task queued behind a blocked one
  EXPECT_EQ(ex.Threads(), static_cast<size_t>(kTasks));
  release.count_down();
  while (ex.Idle() != static_cast<size_t>(kTasks)) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), kTasks);

  // A second round finds idle threads and starts none.
  std::latch second(kTasks);
  for (int i = 0; i < kTasks; ++i) ex.Post([&] { second.count_down(); });
  second.wait();
  EXPECT_EQ(ex.Threads(), static_cast<size_t>(kTasks));
}

TEST(Executor, IdleThreadsEnd) {
  Executor ex(20ms);
  std::latch ran(4);
  for (int i = 0; i < 4; ++i) ex.Post([&] { ran.count_down(); });
  ran.wait();
  for (int i = 0; i < 500 && ex.Threads() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ex.Threads(), 0u);
  std::latch again(1);
  ex.Post([&] { again.count_down(); });  // also joins the retired threads
  again.wait();
}

// Beyond the thread bound, and when the system refuses a thread, tasks wait for a thread that
// frees instead of ending the process; with no thread at all, TryPost declines the task.
TEST(Executor, BoundAndRefusedThreadsQueueInsteadOfAborting) {
  Executor ex(10s);
  ex.SetMaxThreads(2);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    ex.Post([&] {
      release.wait();
      ++done;
    });
  }
  EXPECT_EQ(ex.Threads(), 2u);
  release.count_down();
  while (done.load() != 6) std::this_thread::sleep_for(1ms);

  Executor empty(10s);
  empty.FailThreadStartsForTest(1);
  EXPECT_FALSE(empty.TryPost([] {}));
  EXPECT_EQ(empty.FailedThreadStarts(), 1u);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(empty.TryPost([&] { ran = true; }));  // the system gives threads again
  while (!ran.load()) std::this_thread::sleep_for(1ms);
  // With a thread alive, a refused start leaves the task to it.
  std::latch hold(1);
  std::atomic<bool> queued_ran{false};
  empty.Post([&] { hold.wait(); });
  while (empty.Busy() != 1) std::this_thread::sleep_for(1ms);
  empty.FailThreadStartsForTest(1);
  EXPECT_TRUE(empty.TryPost([&] { queued_ran = true; }));
  EXPECT_FALSE(queued_ran.load());
  hold.count_down();
  while (!queued_ran.load()) std::this_thread::sleep_for(1ms);
}

TEST(Task, JoinWaitsForTheFunction) {
  std::atomic<bool> finished{false};
  {
    Task t([&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    EXPECT_TRUE(t.joinable());
  }  // destructor joins
  EXPECT_TRUE(finished.load());

  Task moved([] {});
  Task target = std::move(moved);
  EXPECT_FALSE(moved.joinable());
  target.Join();
  EXPECT_FALSE(target.joinable());
}

}  // namespace
}  // namespace platform
