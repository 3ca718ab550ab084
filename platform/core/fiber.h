// Fibers: a function run on a stack of its own on an event-loop thread, which it gives back
// to the loop while it waits, instead of blocking it.
//
// A fiber runs on its host's thread only: it starts there and every resumption is posted
// there, so it never changes threads (thread-local state stays its thread's). Inside a fiber,
// code waits in three ways only:
// - `WaitFd`: until a descriptor is ready; the fiber is suspended and the host's event loop
//   resumes it when the descriptor is ready;
// - `Waiter`: until another party wakes it, or a deadline; suspended the same way;
// - `Blocking`: anything else that may block (a lock held for long, a condition variable, a
//   blocking library call) runs on the executor while the fiber is suspended.
// Outside a fiber all of them simply wait on the calling thread (`WaitFd` with poll), so code
// that uses them works on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace platform::fiber {

// The event loop a fiber belongs to (implemented by the HTTP server over its io_contexts).
class Host {
 public:
  virtual ~Host() = default;
  // Runs `fn` on the host's thread, later (never inside this call); from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Calls `ready` on the host's thread once `fd` is ready for `events` (POLLIN, POLLOUT), or
  // has failed or hung up. Called on the host's thread.
  virtual void WhenReady(int fd, short events, std::function<void()> ready) = 0;
  // Calls `fn` on the host's thread at `when`, unless the returned function is called first
  // (on the host's thread) to cancel it. Called on the host's thread.
  virtual std::function<void()> At(std::chrono::steady_clock::time_point when, std::function<void()> fn) = 0;
};

// Starts `fn` in a new fiber of `host`; called on the host's thread, it runs `fn` until it
// first waits (or ends) and returns then.
void Start(Host& host, std::function<void()> fn);

// True on a fiber.
bool InFiber();

// Gives back to the system the memory that ended fibers touched on the stacks kept for reuse
// (all but the top of each). A fiber's end does not do it itself, which would cost a system
// call per fiber; the process calls this every few seconds. From any thread.
void TrimStacks();

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT); returns poll's revents outside a
// fiber and the events asked for in one (the caller retries its operation either way).
short WaitFd(int fd, short events);

// Marks the calling thread as an event loop's (an HTTP I/O thread): nothing may block it.
void MarkEventLoop();
// In builds with assertions on, aborts with `what` when the calling thread is an event loop's:
// called by every wait that blocks its thread (a poll, a blocking client call, a pool wait)
// right before it blocks. A fiber's waits give the thread back and do not call it.
void AssertMayBlock(const char* what);

// A wake-up that one caller at a time waits for, with a deadline: a fiber is suspended (its
// thread goes back to its loop) and resumed by the wake-up or the deadline, whichever comes
// first; outside a fiber the thread blocks. `Wake` may come from any thread, before the wait
// or during it; a wake-up that finds nobody waiting is kept for the next wait. This is how a
// fiber waits for another party (a pooled connection coming back) without holding a thread.
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // Waits until woken or until `deadline`; true when woken (the wake-up is used up).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Wake();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Lets the host's thread run what else is ready before the running fiber goes on (long
// computations on a fiber call it now and then); nothing outside a fiber.
void Yield();

// Runs `fn` where it may block: on the executor while the running fiber waits, or right here
// outside a fiber.
void Blocking(const std::function<void()>& fn);

// Blocking, for a function with a result: its result.
template <class F>
std::invoke_result_t<F&> BlockingCall(F&& fn) {
  std::optional<std::invoke_result_t<F&>> out;
  Blocking([&] { out.emplace(fn()); });
  return std::move(*out);
}

}  // namespace platform::fiber
