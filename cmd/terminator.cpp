/*
 * Turns SIGINT or SIGTERM into a cancelled context and runs the shutdown hooks group by group. A
 * watcher thread polls for a signal or the destructor's wake-up, while Wait starts a runner that
 * sleeps until its context ends and then calls RunHooks. Both signals must already be blocked in
 * every thread, or their default action can end the process before the signalfd delivers them.
 * Hooks have to be added before the context ends, because the runner works on a copy of the list.
 */
#include "cmd/terminator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <map>

#include "platform/core/duration.h"

namespace cmd {

using namespace std::chrono;

std::string Hook::Text() const {
  if (name.empty()) return "nameless component (order: " + std::to_string(order) + ")";
  return "component: \"" + name + "\" (order: " + std::to_string(order) + ")";
}

Terminator::Terminator(const platform::Context& parent, std::function<platform::log::Entry()> log)
    : log_(std::move(log)) {
  auto [ctx, cancel] = platform::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  watcher_ = std::thread([this, sig_fd] {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sig_fd, &info, sizeof info) == sizeof info) {
        log_().WithContext(ctx_).Infof("received signal: {}", strsignal(static_cast<int>(info.ssi_signo)));
      }
      cancel_();
    }
    close(sig_fd);
  });
}

Terminator::~Terminator() {
  // The runner appends to hook_threads_, so it must end before those are joined; stop_fd_ is
  // closed only once the watcher no longer polls it.
  if (runner_.joinable()) runner_.join();
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  watcher_.join();
  close(stop_fd_);
  for (auto& t : hook_threads_) t.join();
}

void Terminator::Add(Hook hook) {
  if (hook.limit.count() <= 0) hook.limit = seconds(60);
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Terminator::RunHooks() {
  std::map<int, std::vector<Hook>> groups;
  {
    std::lock_guard lock(mu_);
    // The map sorts by order: hooks of order 1 are finished or timed out before those of order 2
    // start.
    for (const auto& h : hooks_) groups[h.order].push_back(h);
  }
  auto log = log_().WithContext(ctx_);
  for (auto& [order, hooks] : groups) {
    std::vector<std::pair<Hook, std::shared_future<void>>> running;
    for (auto& hook : hooks) {
      auto done = std::make_shared<std::promise<void>>();
      running.emplace_back(hook, done->get_future().share());
      std::lock_guard lock(mu_);
      hook_threads_.emplace_back([hook, done, log] {
        auto start = steady_clock::now();
        // Derived from Background because ctx_ may already be cancelled by the signal, and a child
        // of it would start out cancelled.
        auto [hook_ctx, cancel] = platform::WithTimeout(platform::Context::Background(), hook.limit);
        try {
          hook.fn(hook_ctx);
          log.Infof("registered hook finished termination in {} (out of maximum {}) for {}",
                    platform::FormatDuration(steady_clock::now() - start), platform::FormatDuration(hook.limit),
                    hook.Text());
        } catch (const std::exception& e) {
          log.Infof("registered hook panicked after {} for {}, recovered: {}",
                    platform::FormatDuration(steady_clock::now() - start), hook.Text(), e.what());
        }
        cancel();
        // Also reached after a caught exception, so a failing hook does not make its group wait
        // out the limit.
        done->set_value();
      });
    }
    for (auto& [hook, done] : running) {
      // A timeout is only logged: the hook's thread keeps running and the next group starts
      // regardless.
      if (done.wait_for(hook.limit) == std::future_status::timeout) {
        log.Infof("registered hook timed out after {} for {}", platform::FormatDuration(hook.limit), hook.Text());
      }
    }
  }
}

platform::Status Terminator::Wait(const platform::Context& ctx, milliseconds limit) {
  // Shared with the runner, which may still fulfil it after Wait has returned on a timeout.
  auto finished = std::make_shared<std::promise<void>>();
  auto fut = finished->get_future();
  runner_ = std::thread([this, ctx, finished] {
    ctx.Wait();
    RunHooks();
    finished->set_value();
  });
  // The limit counts from the end of the context, not from the call to Wait.
  ctx.Wait();
  if (fut.wait_for(limit) == std::future_status::timeout) {
    // The caller ends the process now; the runner is left to it.
    return platform::Error::New("termination timed out after " + platform::FormatDuration(limit));
  }
  runner_.join();
  return platform::OkStatus();
}

}  // namespace cmd
