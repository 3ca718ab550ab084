// Admission: at most `max_active` requests run at once (on the executor or in a fiber); the
// others wait in a FIFO queue, bounded in length and in time.
#include "platform/core/executor.h"
#include "platform/http/server_core.h"

namespace platform::http::detail {

void ServerCore::Admit(const std::shared_ptr<Session>& s) {
  std::unique_lock lock(adm_mu);
  if (active < opt.max_active) {
    ++active;
    lock.unlock();
    Start(s);
    return;
  }
  if (queued_count < opt.max_queued) {
    s->queued_ = true;
    ++queued_count;
    queue.push_back(s);
    lock.unlock();
    s->StartQueueTimer();
    return;
  }
  lock.unlock();
  s->Refuse();
}

bool ServerCore::Withdraw(Session& s) {
  std::lock_guard lock(adm_mu);
  if (!s.queued_) return false;
  s.queued_ = false;
  --queued_count;
  return true;
}

void ServerCore::Start(std::shared_ptr<Session> s) {
  {
    std::lock_guard lock(adm_mu);
    ++running;
  }
  auto run = [this, s]() mutable {
    s->HandleAdmitted();
    s.reset();  // the session may end here, while the server is sure to exist
    Release();
    std::lock_guard lock(adm_mu);
    if (--running == 0) adm_cv.notify_all();
  };
  if (!s->fiber_) {
    if ((opt.executor != nullptr ? *opt.executor : Workers()).TryPost(std::move(run))) return;
    // No thread can run it (the system refuses new ones and none exists): refused as a
    // request beyond the queue is, and its slot goes to the next one.
    {
      std::lock_guard lock(adm_mu);
      if (--running == 0) adm_cv.notify_all();
    }
    Release();
    net::post(s->stream_.get_executor(), [s] { s->Refuse(); });
    return;
  }
  // Posted, so that the fiber starts after the I/O thread's part of the admission.
  IoHost& host = loops[s->loop_]->host;
  host.Post([&host, run = std::move(run)]() mutable { fiber::Start(host, std::move(run)); });
}

void ServerCore::Release() {
  std::shared_ptr<Session> next;
  {
    std::lock_guard lock(adm_mu);
    --active;
    while (!queue.empty() && active < opt.max_active) {
      std::shared_ptr<Session> front = std::move(queue.front());
      queue.pop_front();
      if (!front->queued_) continue;  // refused or gone meanwhile
      front->queued_ = false;
      --queued_count;
      ++active;
      next = std::move(front);
      break;
    }
  }
  if (!next) return;
  net::post(next->stream_.get_executor(), [next] {
    if (next->queue_timer_) next->queue_timer_->cancel();
  });
  Start(std::move(next));
}

bool ServerCore::WaitRequestsGone(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(adm_mu);
  return adm_cv.wait_until(lock, until, [&] { return running == 0; });
}

}  // namespace platform::http::detail
