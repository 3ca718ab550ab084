// KILL QUERY for a statement whose caller stopped waiting, sent from short-lived side
// connections by one thread of its own (see killer.cpp).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "internal/database-mysql/plugin-service/mysql.h"
#include "platform/core/fiber.h"

namespace plugin_service {

// A KILL's side connection gets this long to log in and as long again for the answer.
constexpr unsigned kKillTimeoutSeconds = 3;
// How long the owner of an abandoned result waits for its KILL before cutting the connection.
constexpr auto kKillWait = std::chrono::seconds(2 * kKillTimeoutSeconds + 1);

// One KILL QUERY on its way; `Wait` tells whether it was sent and answered. A KILL that fails
// cuts the target connection's socket (while the connection still exists), so that the call
// blocked on it returns instead of waiting for a server that does not stop.
class KillTicket {
 public:
  explicit KillTicket(int target_fd) : target_fd_(target_fd) {}
  void Finish(bool ok) {
    std::lock_guard lock(mu_);
    done_ = true;
    ok_ = ok;
    if (!ok && target_fd_ >= 0) ::shutdown(target_fd_, SHUT_RDWR);
    done_wake_.Wake();
  }
  // The target connection is about to close: its descriptor must not be touched any more.
  void DetachTarget() {
    std::lock_guard lock(mu_);
    target_fd_ = -1;
  }
  // True when the KILL was answered by the server before `timeout`. One caller waits (the
  // target's owner); on a fiber it holds no thread meanwhile.
  bool Wait(std::chrono::steady_clock::duration timeout) {
    done_wake_.WaitUntil(std::chrono::steady_clock::now() + timeout);
    std::lock_guard lock(mu_);
    return done_ && ok_;
  }

 private:
  std::mutex mu_;
  platform::fiber::Waiter done_wake_;
  bool done_ = false;
  bool ok_ = false;
  int target_fd_;
};

// Queues KILL QUERY <thread_id> on the server of `params` and returns at once; `target_fd` is
// the killed statement's socket, cut if the KILL fails.
std::shared_ptr<KillTicket> QueueKill(const ConnectParams& params, unsigned long thread_id, int target_fd);

}  // namespace plugin_service
