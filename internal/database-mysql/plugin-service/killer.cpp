#include "internal/database-mysql/plugin-service/killer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "internal/database-mysql/plugin-service/native.h"
#include "libs/tools/logging/system-logger/system_logger.h"

namespace plugin_service {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr auto kKillRetryDelay = std::chrono::milliseconds(50);

// Sends KILL QUERY from short-lived side connections, off the caller's thread: a cancel
// callback only queues the work. One thread drives every KILL in flight at once with the
// client library's non-blocking calls, so a server that is slow to answer a KILL (MariaDB
// answers a KILL of a sleeping statement only after it has woken it, up to 2 s under
// contention) or a stalled server delays no other cancellation, deadline or shutdown. Each
// KILL has its own time limit; a failed one is logged.
class Killer {
 public:
  // Never destroyed: an exit never waits for a KILL on its way; the thread stays parked.
  static Killer& Instance() {
    static Killer* killer = new Killer();
    return *killer;
  }

  std::shared_ptr<KillTicket> Kill(const ConnectParams& params, unsigned long thread_id, int target_fd) {
    queued_.fetch_add(1, std::memory_order_relaxed);
    auto ticket = std::make_shared<KillTicket>(target_fd);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::make_unique<Job>(params, thread_id, ticket));
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    return ticket;
  }
  uint64_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  struct Job {
    Job(ConnectParams p, unsigned long id, std::shared_ptr<KillTicket> t)
        : params(std::move(p)), thread_id(id), ticket(std::move(t)) {}
    ConnectParams params;
    unsigned long thread_id;
    std::shared_ptr<KillTicket> ticket;
    MYSQL* m = nullptr;
    bool querying = false;  // connected; the KILL is on its way
    bool greeted = false;   // the server's greeting was looked at
    int status = 0;         // what the library waits for (MYSQL_WAIT_*)
    std::string sql;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point retry_at;  // while m is null: when to log in again
  };

  // The thread starts with the killer (at the first KILL or the first look at its count), so
  // that it is there from then on and a count of the process's threads stays level.
  Killer() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Loop(); }) {}

  // Starts the connection; false when the job is already over.
  bool Begin(Job& job) {
    if (job.sql.empty()) {
      job.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kKillTimeoutSeconds);
      job.sql = "KILL QUERY " + std::to_string(job.thread_id);
    }
    job.querying = false;
    job.greeted = false;
    auto port = PortOf(job.params);
    if (!port) return End(job, port.error());
    job.m = mysql_init(nullptr);
    if (job.m == nullptr) return End(job, Error::New("mysql_init failed: out of memory"));
    mysql_options(job.m, MYSQL_OPT_NONBLOCK, nullptr);
    ApplyOptions(job.m, job.params);
    const char* host = job.params.host.empty() ? "127.0.0.1" : job.params.host.c_str();
    MYSQL* ret = nullptr;
    ClearTlsErrors();
    job.status = mysql_real_connect_start(&ret, job.m, host, job.params.user.c_str(), job.params.password.c_str(),
                                          nullptr, *port, nullptr, 0);
    return job.status != 0 || Step(job, ret != nullptr);
  }

  // The library finished the current call with `ok`; starts the next one. False when over.
  bool Step(Job& job, bool ok) {
    if (!ok && !job.querying && mysql_errno(job.m) == 1040) {
      // "Too many connections": the server is full of the very statements we stop; try again
      // shortly, within the job's time.
      mysql_close(job.m);
      job.m = nullptr;
      job.retry_at = std::chrono::steady_clock::now() + kKillRetryDelay;
      if (job.retry_at < job.deadline) return true;
      return End(job, Error::New("too many connections"));
    }
    if (!ok) return End(job, ErrorOf(job.m));
    if (job.querying) return End(job, Error());
    job.querying = true;
    MakeNonBlocking(job.m);  // logged in: a KILL to a server that stalls must not block this thread
    int err = 0;
    ClearTlsErrors();
    job.status = mysql_real_query_start(&err, job.m, job.sql.data(), job.sql.size());
    if (job.status != 0) return true;
    return Step(job, err == 0);
  }

  // Resumes the job with the events that arrived; false when over.
  bool Resume(Job& job, int events) {
    ClearTlsErrors();
    if (job.querying) {
      int err = 0;
      job.status = mysql_real_query_cont(&err, job.m, events);
      return job.status != 0 || Step(job, err == 0 || mysql_errno(job.m) == 1094);
    }
    if (!job.greeted && (events & MYSQL_WAIT_READ) != 0 && TlsRequired(job.params.tls.mode)) {
      // As for every login: no credentials to a server that offers no TLS where it is required.
      // The killer drives every KILL at once: a greeting still arriving gets a moment, not the
      // job's whole time (and one that does not come whole in it is refused).
      job.greeted = true;
      const auto until = std::min(job.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      auto offers = GreetingOffersTls(mysql_get_socket(job.m), until);
      if (!offers) return End(job, offers.error());
      if (!*offers) return End(job, Error::New("TLS is required (database.tls_mode), but the server does not offer it"));
    }
    MYSQL* ret = nullptr;
    job.status = mysql_real_connect_cont(&ret, job.m, events);
    return job.status != 0 || Step(job, ret != nullptr);
  }

  // Reports the outcome (1094: the thread ended meanwhile, nothing is left to stop) and frees
  // the connection. Always false.
  bool End(Job& job, Error err) {
    if (err && job.m != nullptr && mysql_errno(job.m) == 1094) err = Error();
    if (err) {
      tools::system_logger::SystemLogger::Instance().Errorf("plugin_service KILL QUERY {} failed: {}", job.thread_id,
                                                            err);
    }
    if (job.m != nullptr) {
      if (err) {
        // A connection in the middle of a call cannot say goodbye: cut it.
        int fd = mysql_get_socket(job.m);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
      mysql_close(job.m);
      job.m = nullptr;
    }
    job.ticket->Finish(!err);
    return false;
  }

  void Loop() {
    std::vector<std::unique_ptr<Job>> active;
    std::vector<pollfd> fds;
    for (;;) {
      std::deque<std::unique_ptr<Job>> arrived;
      {
        std::lock_guard lock(mu_);
        arrived.swap(incoming_);
      }
      for (auto& job : arrived) {
        if (Begin(*job)) active.push_back(std::move(job));
      }
      // Wait for the wake-up descriptor and every connection, until the nearest deadline.
      auto now = std::chrono::steady_clock::now();
      auto wait = std::chrono::milliseconds(60000);
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      for (auto& job : active) {
        if (job->m == nullptr) {  // waiting to log in again
          fds.push_back(pollfd{-1, 0, 0});
          wait = std::min(wait, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(job->retry_at - now),
                                         std::chrono::milliseconds(0)));
          continue;
        }
        short events = 0;
        if (job->status & MYSQL_WAIT_READ) events |= POLLIN;
        if (job->status & MYSQL_WAIT_WRITE) events |= POLLOUT;
        if (job->status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
        fds.push_back(pollfd{mysql_get_socket(job->m), events, 0});
        // The job's own deadline bounds every wait (the library's timeouts are not used).
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job->deadline - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
      }
      ::poll(fds.data(), fds.size(), static_cast<int>(active.empty() ? -1 : wait.count()));
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      now = std::chrono::steady_clock::now();
      std::vector<std::unique_ptr<Job>> still;
      for (size_t i = 0; i < active.size(); ++i) {
        Job& job = *active[i];
        short re = fds[i + 1].revents;
        int events = 0;
        if (re & (POLLIN | POLLHUP | POLLERR)) events |= MYSQL_WAIT_READ;
        if (re & (POLLOUT | POLLHUP | POLLERR)) events |= MYSQL_WAIT_WRITE;
        if (re & POLLPRI) events |= MYSQL_WAIT_EXCEPT;
        bool going = true;
        if (job.m == nullptr) {
          if (now >= job.retry_at) going = Begin(job);
        } else if (events != 0) {
          going = Resume(job, events);
        } else if (now >= job.deadline) {
          going = End(job, Error::New("no answer within " + std::to_string(2 * kKillTimeoutSeconds) + " s"));
        }
        if (going) still.push_back(std::move(active[i]));
      }
      active.swap(still);
    }
  }

  std::atomic<uint64_t> queued_{0};
  std::mutex mu_;
  std::deque<std::unique_ptr<Job>> incoming_;
  int wake_fd_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<KillTicket> QueueKill(const ConnectParams& params, unsigned long thread_id, int target_fd) {
  return Killer::Instance().Kill(params, thread_id, target_fd);
}

uint64_t KillsQueued() { return Killer::Instance().Queued(); }

}  // namespace plugin_service
