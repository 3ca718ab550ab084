#include "platform/core/fiber.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/executor.h"

namespace platform::fiber {
namespace {

// A small event loop on one thread: posted functions and descriptor waits, until stopped.
class Loop : public Host {
 public:
  Loop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Run(); }) {}
  ~Loop() override {
    Post([this] { stop_ = true; });
    thread_.join();
    ::close(wake_);
  }
  void Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void WhenReady(int fd, short events, std::function<void()> ready) override {
    EXPECT_EQ(std::this_thread::get_id(), thread_.get_id());
    waits_.push_back({fd, events, std::move(ready)});
  }
  std::function<void()> At(std::chrono::steady_clock::time_point when, std::function<void()> fn) override {
    EXPECT_TRUE(OnLoopThread());
    auto cancelled = std::make_shared<bool>(false);
    timers_.push_back({when, std::move(fn), cancelled});
    return [cancelled] { *cancelled = true; };
  }
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Wait {
    int fd;
    short events;
    std::function<void()> ready;
  };
  struct Timer {
    std::chrono::steady_clock::time_point when;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      for (auto& w : waits_) fds.push_back({w.fd, w.events, 0});
      int timeout = -1;
      for (auto& t : timers_) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.when - std::chrono::steady_clock::now()).count();
        timeout = timeout < 0 ? std::max<int>(0, ms) : std::min<int>(timeout, std::max<int>(0, ms));
      }
      ::poll(fds.data(), fds.size(), timeout);
      std::vector<Timer> due;
      std::vector<Timer> later;
      for (auto& t : timers_) (t.when <= std::chrono::steady_clock::now() ? due : later).push_back(std::move(t));
      timers_.swap(later);
      for (auto& t : due) {
        if (!*t.cancelled) t.fn();
      }
      uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
      std::vector<std::function<void()>> ready;
      std::vector<Wait> still;
      for (size_t i = 0; i < waits_.size(); ++i) {
        if (fds[i + 1].revents != 0) {
          ready.push_back(std::move(waits_[i].ready));
        } else {
          still.push_back(std::move(waits_[i]));
        }
      }
      waits_.swap(still);
      for (auto& r : ready) r();
      std::deque<std::function<void()>> posted;
      {
        std::lock_guard lock(mu_);
        posted.swap(posted_);
      }
      for (auto& fn : posted) fn();
    }
  }
  int wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  std::vector<Wait> waits_;  // loop thread only
  std::vector<Timer> timers_;  // loop thread only
  bool stop_ = false;        // loop thread only
  std::thread thread_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

// Reads one byte, waiting for it through WaitFd.
char ReadByte(int fd) {
  char c;
  while (::read(fd, &c, 1) != 1) WaitFd(fd, POLLIN);
  return c;
}

// Many fibers wait on their own descriptors at once; the loop thread runs other work while
// they wait, each resumes on that thread when its byte arrives, and they end in the order the
// bytes came (not the order they started).
TEST(Fiber, WaitsForDescriptorsWithoutHoldingTheThread) {
  constexpr int kFibers = 64;
  std::vector<std::unique_ptr<Pipe>> pipes;
  for (int i = 0; i < kFibers; ++i) pipes.push_back(std::make_unique<Pipe>());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> finished;
  std::atomic<int> waiting{0};
  {
    Loop loop;
    for (int i = 0; i < kFibers; ++i) {
      loop.Post([&, i] {
        Start(loop, [&, i] {
          EXPECT_TRUE(InFiber());
          std::string big(100000, 'x');  // a deep-ish frame on the fiber's own stack
          waiting++;
          char c = ReadByte(pipes[i]->fds[0]);
          EXPECT_TRUE(loop.OnLoopThread());
          EXPECT_EQ(c, static_cast<char>('a' + i % 26));
          EXPECT_EQ(big.size(), 100000u);
          std::lock_guard lock(mu);
          finished.push_back(i);
          cv.notify_all();
        });
      });
    }
    while (waiting.load() < kFibers) std::this_thread::yield();
    // Every fiber is suspended: the loop is free for other work.
    std::atomic<bool> other{false};
    loop.Post([&] { other = true; });
    while (!other.load()) std::this_thread::yield();
    for (int i = kFibers - 1; i >= 0; --i) {
      char c = static_cast<char>('a' + i % 26);
      ASSERT_EQ(::write(pipes[i]->fds[1], &c, 1), 1);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return static_cast<int>(finished.size()) == kFibers - i; });
    }
  }
  ASSERT_EQ(finished.size(), static_cast<size_t>(kFibers));
  for (int k = 0; k < kFibers; ++k) EXPECT_EQ(finished[k], kFibers - 1 - k);
}

// Blocking work runs off the loop thread while the fiber waits, and its effects are seen by
// the fiber afterwards; the loop keeps running other work meanwhile.
TEST(Fiber, BlockingRunsOnTheExecutorWhileTheLoopGoesOn) {
  Loop loop;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool done = false;
  std::thread::id blocked_on;
  loop.Post([&] {
    Start(loop, [&] {
      int value = 0;
      Blocking([&] {
        blocked_on = std::this_thread::get_id();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        value = 42;
      });
      EXPECT_TRUE(loop.OnLoopThread());
      EXPECT_EQ(value, 42);
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
  });
  // The fiber is blocked on the executor; the loop still runs posted work.
  std::atomic<bool> other{false};
  loop.Post([&] { other = true; });
  while (!other.load()) std::this_thread::yield();
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  }
  EXPECT_NE(blocked_on, std::thread::id());
}

// Fibers that yield take turns on their thread.
TEST(Fiber, YieldingFibersTakeTurns) {
  std::vector<std::string> order;
  std::atomic<int> ended{0};
  {
    Loop loop;
    loop.Post([&] {
      for (const char* name : {"a", "b"}) {
        Start(loop, [&, name] {
          for (int i = 0; i < 3; ++i) {
            order.push_back(name + std::to_string(i));
            Yield();
          }
          ended++;
        });
      }
    });
    while (ended.load() < 2) std::this_thread::yield();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

// Fibers waiting on Waiters hold no thread: the loop goes on meanwhile and the executor runs
// nothing for them. Each ends by whichever comes first: a wake-up from another thread, or its
// deadline; a wake-up given before the wait is kept for it.
TEST(Fiber, WaitersResumeOnWakeOrDeadlineWithoutAThread) {
  using namespace std::chrono_literals;
  constexpr int kFibers = 32;
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < kFibers; ++i) waiters.push_back(std::make_unique<Waiter>());
  waiters[0]->Wake();  // before its wait: kept
  std::vector<int> outcome(kFibers, -1);  // 1 woken, 0 timed out
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  const auto busy_before = Workers().Busy();
  {
    Loop loop;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFibers; ++i) {
      loop.Post([&, i] {
        Start(loop, [&, i] {
          waiting++;
          // The odd ones are never woken: their deadline ends the wait.
          const auto deadline = start + (i % 2 == 1 ? 150ms : 60s);
          outcome[i] = waiters[i]->WaitUntil(deadline) ? 1 : 0;
          EXPECT_TRUE(loop.OnLoopThread());
          if (i % 2 == 1) {
            EXPECT_GE(std::chrono::steady_clock::now(), deadline);
          }
          ended++;
        });
      });
    }
    while (waiting.load() < kFibers) std::this_thread::yield();
    EXPECT_EQ(Workers().Busy(), busy_before);
    std::atomic<bool> other{false};
    loop.Post([&] { other = true; });
    while (!other.load()) std::this_thread::yield();
    std::thread waker([&] {
      for (int i = 2; i < kFibers; i += 2) waiters[i]->Wake();
    });
    waker.join();
    while (ended.load() < kFibers) std::this_thread::yield();
  }
  for (int i = 0; i < kFibers; ++i) EXPECT_EQ(outcome[i], i % 2 == 0 ? 1 : 0) << i;
  // Outside a fiber the thread waits: a deadline, then a wake-up from elsewhere.
  Waiter w;
  EXPECT_FALSE(w.WaitUntil(std::chrono::steady_clock::now() + 20ms));
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    w.Wake();
  });
  EXPECT_TRUE(w.WaitUntil(std::chrono::steady_clock::now() + 60s));
  later.join();
}

TEST(Fiber, OutsideAFiberWaitsAndBlocksRightHere) {
  EXPECT_FALSE(InFiber());
  Pipe p;
  ASSERT_EQ(::write(p.fds[1], "z", 1), 1);
  EXPECT_NE(WaitFd(p.fds[0], POLLIN) & POLLIN, 0);
  EXPECT_EQ(ReadByte(p.fds[0]), 'z');
  std::thread::id ran_on;
  Blocking([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Touches about 1.5 MiB of the stack it runs on; returns where its deepest frame was.
__attribute__((noinline)) uintptr_t GoDeep(int depth) {
  volatile char frame[4096];
  for (size_t i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<char>(depth);
  if (depth == 0) return reinterpret_cast<uintptr_t>(&frame[0]);
  const uintptr_t deepest = GoDeep(depth - 1);
  frame[1] = frame[0];  // keeps the frame (and the recursion) from being optimised away
  return deepest;
}

bool Resident(uintptr_t p) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* start = reinterpret_cast<void*>(p & ~static_cast<uintptr_t>(page - 1));
  unsigned char in = 0;
  EXPECT_EQ(::mincore(start, page, &in), 0);
  return (in & 1) != 0;
}

// The pages a deep fiber touched stay with its stack, kept for the next fiber, until the
// stacks are trimmed; then they go back to the system, and the stack still works.
TEST(Fiber, TrimmingGivesBackWhatDeepFibersTouched) {
  Loop loop;
  std::atomic<bool> done{false};
  uintptr_t top = 0;
  uintptr_t deepest = 0;
  loop.Post([&] {
    Start(loop, [&] {
      volatile char here = 0;
      top = reinterpret_cast<uintptr_t>(&here);
      deepest = GoDeep(384);
      done = true;
    });
  });
  while (!done.load()) std::this_thread::yield();
  std::atomic<bool> ended{false};
  loop.Post([&] { ended = true; });  // runs after the fiber's end: its stack is back in the cache
  while (!ended.load()) std::this_thread::yield();
  if (top - deepest < 1024 * 1024 || top - deepest > 8 * 1024 * 1024) {
    GTEST_SKIP() << "the frames are not on the fiber's stack in this build";
  }
  EXPECT_TRUE(Resident(deepest));
  TrimStacks();
  EXPECT_FALSE(Resident(deepest));
  std::atomic<bool> again{false};
  loop.Post([&] {
    Start(loop, [&] {
      GoDeep(384);
      again = true;
    });
  });
  while (!again.load()) std::this_thread::yield();
}

// A blocking wait on an event loop's thread is a programming error that builds with
// assertions on (the sanitizer stages) stop at; a fiber on that thread waits without blocking.
TEST(Fiber, BlockingOnAnEventLoopThreadIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are off in this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] {
                 MarkEventLoop();
                 Blocking([] {});
               }).join(),
               "blocking call \\(fiber::Blocking outside a fiber\\) on an event-loop thread");
  Loop loop;
  std::atomic<bool> waited{false};
  Pipe p;
  loop.Post([&] {
    MarkEventLoop();
    Start(loop, [&] {
      WaitFd(p.fds[0], POLLIN);  // suspends the fiber; the thread goes back to its loop
      waited = true;
    });
  });
  ASSERT_EQ(::write(p.fds[1], "z", 1), 1);
  while (!waited.load()) std::this_thread::yield();
#endif
}

}  // namespace
}  // namespace platform::fiber
