#include "platform/core/fiber.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "platform/core/executor.h"

#if defined(__SANITIZE_ADDRESS__)
#define DBM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DBM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define DBM_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DBM_FIBER_TSAN 1
#endif
#endif

#ifdef DBM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef DBM_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::fiber {
namespace {

// Switching stacks: Boost.Context's assembly switch saves and restores only the registers the
// calling convention asks for. (glibc's swapcontext also saves the signal mask, one system
// call per switch, several per request.)
namespace ctx = boost::context::detail;

// Handlers, the database client and the JSON and SQL code run on these stacks, as deep as on
// a thread of their own (deeply nested requests recurse): only the pages a fiber touches take
// memory. A guard page below each ends an overflow with a fault instead of corrupting a
// neighbour.
constexpr size_t kStackSize = 8 * 1024 * 1024;
constexpr size_t kStackKeptHot = 128 * 1024;
constexpr size_t kGuard = 4096;
constexpr size_t kStacksKept = 32;  // per thread, for reuse

struct Stack {
  char* base = nullptr;  // the mapping, guard page first
  bool used = false;     // run on since its pages were last given back
  char* bottom() const { return base + kGuard; }
};

// Stacks of ended fibers, kept for the next ones of a thread; unmapped when it ends. What
// their fibers touched is given back by `TrimStacks`, on another thread every few seconds,
// rather than by a system call at the end of each fiber.
struct StackCache;
struct Caches {
  std::mutex mu;
  std::vector<StackCache*> all;  // guarded by mu
};
Caches& AllCaches() {
  static auto* caches = new Caches();  // never destroyed: threads may end after static destructors
  return *caches;
}

struct StackCache {
  StackCache() {
    std::lock_guard lock(AllCaches().mu);
    AllCaches().all.push_back(this);
  }
  ~StackCache() {
    std::lock_guard lock(AllCaches().mu);  // a trim under way has put every stack back first
    std::erase(AllCaches().all, this);
    for (const Stack& s : stacks) ::munmap(s.base, kGuard + kStackSize);
  }
  std::mutex mu;
  std::vector<Stack> stacks;  // guarded by mu
};

StackCache& ThreadStacks() {
  thread_local StackCache cache;
  return cache;
}

Stack TakeStack() {
  auto& cache = ThreadStacks();
  {
    std::lock_guard lock(cache.mu);
    if (!cache.stacks.empty()) {
      Stack s = cache.stacks.back();
      cache.stacks.pop_back();
#ifdef DBM_FIBER_ASAN
      __asan_unpoison_memory_region(s.bottom(), kStackSize);
#endif
      return s;
    }
  }
  void* p = ::mmap(nullptr, kGuard + kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (p == MAP_FAILED) std::abort();
  ::mprotect(p, kGuard, PROT_NONE);
  return Stack{static_cast<char*>(p)};
}

void GiveStack(Stack s) {
  auto& cache = ThreadStacks();
  s.used = true;
  {
    std::lock_guard lock(cache.mu);
    if (cache.stacks.size() < kStacksKept) {
      cache.stacks.push_back(s);
      return;
    }
  }
  ::munmap(s.base, kGuard + kStackSize);
}

struct Fiber {
  Host* host = nullptr;
  std::function<void()> fn;
  Stack stack;
  ctx::fcontext_t self = nullptr;    // where the fiber resumes
  ctx::fcontext_t caller = nullptr;  // where it returns to, on its host's stack
  bool done = false;
#ifdef DBM_FIBER_ASAN
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#ifdef DBM_FIBER_TSAN
  void* tsan_self = nullptr;
  void* tsan_caller = nullptr;
#endif
};

thread_local Fiber* current = nullptr;

// From the host's stack into the fiber, until it suspends or ends.
void SwitchIn(Fiber* f) {
  current = f;
#ifdef DBM_FIBER_TSAN
  f->tsan_caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(f->tsan_self, 0);
#endif
#ifdef DBM_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stack.bottom(), kStackSize);
#endif
  f->self = ctx::jump_fcontext(f->self, f).fctx;
#ifdef DBM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  current = nullptr;
  if (f->done) {
#ifdef DBM_FIBER_TSAN
    __tsan_destroy_fiber(f->tsan_self);
#endif
    GiveStack(f->stack);
    delete f;
  }
}

// From the fiber back to the host's stack; returns when the fiber is resumed. The last switch
// of an ended fiber never returns.
void SwitchOut(Fiber* f) {
#ifdef DBM_FIBER_TSAN
  __tsan_switch_to_fiber(f->tsan_caller, 0);
#endif
#ifdef DBM_FIBER_ASAN
  void* fake = nullptr;
  // An ended fiber's frames are gone: nothing to keep for it.
  __sanitizer_start_switch_fiber(f->done ? nullptr : &fake, f->caller_bottom, f->caller_size);
#endif
  f->caller = ctx::jump_fcontext(f->caller, nullptr).fctx;
#ifdef DBM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, &f->caller_bottom, &f->caller_size);
#endif
}

void Entry(ctx::transfer_t from) {
  auto* f = static_cast<Fiber*>(from.data);
  f->caller = from.fctx;
#ifdef DBM_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->caller_bottom, &f->caller_size);
#endif
  f->fn();
  f->fn = nullptr;  // what it captured goes while the fiber can still run destructors
  f->done = true;
  SwitchOut(f);
}

// Suspends the running fiber; `arrange` is given it, to have it resumed with `SwitchIn` on its
// host's thread, before the fiber leaves that thread.
template <class Arrange>
void Suspend(Arrange&& arrange) {
  Fiber* f = current;
  arrange(f);
  SwitchOut(f);
}

}  // namespace

void Start(Host& host, std::function<void()> fn) {
  auto* f = new Fiber();
  f->host = &host;
  f->fn = std::move(fn);
  f->stack = TakeStack();
  f->self = ctx::make_fcontext(f->stack.bottom() + kStackSize, kStackSize, Entry);
#ifdef DBM_FIBER_TSAN
  f->tsan_self = __tsan_create_fiber(0);
#endif
  SwitchIn(f);
}

bool InFiber() { return current != nullptr; }

void TrimStacks() {
  std::lock_guard registry(AllCaches().mu);
  for (StackCache* cache : AllCaches().all) {
    // Taken out while their pages go back, so that the thread never waits for it: a fiber
    // that starts meanwhile finds another stack, or maps a new one.
    std::vector<Stack> trimmed;
    {
      std::lock_guard lock(cache->mu);
      std::erase_if(cache->stacks, [&](const Stack& s) {
        if (s.used) trimmed.push_back(s);
        return s.used;
      });
    }
    for (Stack& s : trimmed) {
      ::madvise(s.bottom(), kStackSize - kStackKeptHot, MADV_DONTNEED);  // all but its top
      s.used = false;
    }
    std::lock_guard lock(cache->mu);
    for (const Stack& s : trimmed) {
      if (cache->stacks.size() < kStacksKept) {
        cache->stacks.push_back(s);
      } else {
        ::munmap(s.base, kGuard + kStackSize);
      }
    }
  }
}

namespace {
thread_local bool event_loop = false;
}  // namespace

void MarkEventLoop() { event_loop = true; }

void AssertMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (event_loop) {
    std::fprintf(stderr, "fatal: a blocking call (%s) on an event-loop thread\n", what);
    std::abort();
  }
#endif
}

short WaitFd(int fd, short events) {
  if (current == nullptr) {
    AssertMayBlock("poll");
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return p.revents;
  }
  Suspend([fd, events](Fiber* f) {
    // Still on the host's thread, which the fiber leaves right after this: the readiness
    // callback runs on the same thread, so it cannot come first.
    f->host->WhenReady(fd, events, [f] { SwitchIn(f); });
  });
  return events;
}

struct Waiter::State {
  std::mutex mu;
  std::condition_variable cv;  // a waiting thread outside a fiber
  bool woken = false;
  Fiber* fiber = nullptr;            // the suspended fiber, until one side resumes it
  std::function<void()> cancel_at;   // its deadline's; host thread only
};

Waiter::Waiter() : state_(std::make_shared<State>()) {}
Waiter::~Waiter() = default;

bool Waiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (current == nullptr) {
    if (!st.woken) AssertMayBlock("fiber::Waiter outside a fiber");
    st.cv.wait_until(lock, deadline, [&] { return st.woken; });
  } else if (!st.woken && std::chrono::steady_clock::now() < deadline) {
    Suspend([&](Fiber* f) {
      st.fiber = f;
      // Whichever comes first, the deadline or Wake, takes `fiber` and resumes it; both run
      // on the host's thread after the fiber has left it (the lock is released right here).
      st.cancel_at = f->host->At(deadline, [state = state_, f] {
        {
          std::lock_guard l(state->mu);
          if (state->fiber != f) return;
          state->fiber = nullptr;
          state->cancel_at = nullptr;
        }
        SwitchIn(f);
      });
      lock.unlock();
    });
    lock.lock();
  }
  const bool woken = st.woken;
  st.woken = false;
  return woken;
}

void Waiter::Wake() {
  std::lock_guard lock(state_->mu);
  state_->woken = true;
  Fiber* f = std::exchange(state_->fiber, nullptr);
  if (f == nullptr) {
    state_->cv.notify_one();
    return;
  }
  f->host->Post([state = state_, f] {
    std::function<void()> cancel;
    {
      std::lock_guard l(state->mu);
      cancel = std::move(state->cancel_at);
    }
    if (cancel) cancel();
    SwitchIn(f);
  });
}

void Yield() {
  if (current == nullptr) return;
  Suspend([](Fiber* f) { f->host->Post([f] { SwitchIn(f); }); });
}

void Blocking(const std::function<void()>& fn) {
  if (current == nullptr) {
    AssertMayBlock("fiber::Blocking outside a fiber");
    return fn();
  }
  Suspend([&fn](Fiber* f) {
    Workers().Post([&fn, f] {
      fn();
      // Posted: runs once the host's thread is back in its loop, after the fiber left it.
      f->host->Post([f] { SwitchIn(f); });
    });
  });
}

}  // namespace platform::fiber
