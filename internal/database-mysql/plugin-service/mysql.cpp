#include "internal/database-mysql/plugin-service/mysql.h"

#include <mysql.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <unordered_map>
#include <utility>
#include <thread>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/core/fiber.h"

namespace plugin_service {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

MYSQL* M(void* p) { return static_cast<MYSQL*>(p); }
MYSQL_RES* R(void* p) { return static_cast<MYSQL_RES*>(p); }

Error ErrorOf(MYSQL* m) {
  return platform::MakeError<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

constexpr unsigned kConnectTimeoutSeconds = 20;
// A KILL's side connection gets this long to log in and as long again for the answer.
constexpr unsigned kKillTimeoutSeconds = 3;
// How long the owner of an abandoned result waits for its KILL before cutting the connection.
constexpr auto kKillWait = std::chrono::seconds(2 * kKillTimeoutSeconds + 1);
constexpr auto kKillRetryDelay = std::chrono::milliseconds(50);
constexpr uint64_t kRowsBetweenYields = 256;

Result<unsigned> PortOf(const ConnectParams& p) {
  if (p.port.empty()) return Error::New("dial tcp " + p.host + ":: missing port in address");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), port);
  if (ec != std::errc() || end != p.port.data() + p.port.size() || port == 0 || port > 65535) {
    return Error::New("dial tcp: unknown port \"" + p.port + "\"");
  }
  return port;
}

void RestrictAuth(MYSQL* m, TlsMode mode);

// The options every connection of `p` gets: utf8mb4, TCP (never a local socket, also for
// "localhost"), no LOAD DATA LOCAL, the authentication plugins allowed, and the TLS settings.
void ApplyOptions(MYSQL* m, const ConnectParams& p) {
  RestrictAuth(m, p.tls.mode);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned no = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  const TlsMode mode = p.tls.mode;
  if (mode == TlsMode::kDisabled) return;
  // With TLS asked for and no CA given, the library uses TLS when the server offers it and
  // checks no certificate; `kRequired` is checked after the handshake.
  my_bool yes = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
  if (mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyIdentity) {
    if (p.tls.ca_file.empty()) {
      mysql_options(m, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs");
    } else {
      mysql_options(m, MYSQL_OPT_SSL_CA, p.tls.ca_file.c_str());
    }
  }
  my_bool verify_host = mode == TlsMode::kVerifyIdentity ? 1 : 0;
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_host);
}

bool TlsRequired(TlsMode mode) { return mode != TlsMode::kDisabled && mode != TlsMode::kPreferred; }

// The authentication plugins a connection may use. The clear-text ones (mysql_clear_password,
// and dialog, which PAM uses) send the password as it is: only where the client library
// itself refuses to log in without TLS (verify_identity, which checks the certificate).
void RestrictAuth(MYSQL* m, TlsMode mode) {
  static constexpr const char* kHashing =
      "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";
  static const std::string kWithClearText = std::string(kHashing) + ",mysql_clear_password,dialog";
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, mode == TlsMode::kVerifyIdentity ? kWithClearText.c_str() : kHashing);
}

// Looks at the server's greeting, still unread in the socket, before the client library
// answers it: true when the server offers TLS (CLIENT_SSL) or the bytes are no greeting the
// library would answer with credentials (an error packet, which it reports itself).
Result<bool> GreetingOffersTls(int fd, std::chrono::steady_clock::time_point deadline) {
  constexpr unsigned kClientSsl = 0x0800;
  std::string peeked(4096 + 4, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("no greeting from the server in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // closed: the library reports it
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(peeked.data());
    if (n >= 4) {
      const size_t length = b[0] | (b[1] << 8) | (b[2] << 16);
      if (length > 4096) return false;  // no greeting is that long
      if (static_cast<size_t>(n) >= 4 + length) {
        const unsigned char* payload = b + 4;
        if (length == 0 || payload[0] != 10) return true;  // an error packet, or no protocol we speak
        size_t at = 1;
        while (at < length && payload[at] != 0) ++at;  // the server's version text
        at += 1 + 4 + 8 + 1;                            // its end, thread id, scramble, filler
        if (at + 2 > length) return false;
        return ((payload[at] | (payload[at + 1] << 8)) & kClientSsl) != 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the rest of the greeting is on its way
  }
}

// Connects `m` with the client library's non-blocking calls, checking the server's greeting
// before the library answers it: where TLS is required, a server (or a proxy that strips TLS
// from the greeting) that offers none gets no login packet at all. The check runs at the
// library's first wait (for the TCP connect, or for the greeting); a greeting that is already
// there when the library first reads (a local server that greets at once) is answered without
// one, which is why the clear-text plugins stay off in these modes.
Status ConnectCheckingTls(MYSQL* m, const char* host, const ConnectParams& p, const char* db, unsigned port,
                          unsigned timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  MYSQL* ret = nullptr;
  bool checked = false;
  int status = mysql_real_connect_start(&ret, m, host, p.user.c_str(), p.password.c_str(), db, port, nullptr, 0);
  while (status != 0) {
    const int fd = mysql_get_socket(m);
    if (!checked && (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE)) != 0) {
      checked = true;
      if ((status & MYSQL_WAIT_WRITE) != 0) {
        // The TCP connect is under way: let it finish, then look at the greeting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
          return Error::New("no connection to the server in time");
        }
      }
      auto offers = GreetingOffersTls(fd, deadline);
      if (!offers) return offers.error();
      if (!*offers) return Error::New("TLS is required (database.tls_mode), but the server does not offer it");
    }
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, events, 0};
    int ready = 0;
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 0) {
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (pfd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    status = mysql_real_connect_cont(&ret, m, ready);
  }
  if (ret == nullptr) return ErrorOf(m);
  return platform::OkStatus();
}

Result<MYSQL*> Connect(const ConnectParams& p, unsigned timeout_seconds) {
  auto port = PortOf(p);
  if (!port) return port.error();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error::New("mysql_init failed: out of memory");
  ApplyOptions(m, p);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_seconds);
  // Statements run on a fiber use the non-blocking calls (Drive); the blocking ones work as
  // before on the same connection.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  const char* host = p.host.empty() ? "127.0.0.1" : p.host.c_str();
  const char* db = p.database.empty() ? nullptr : p.database.c_str();
  // No CLIENT_MULTI_STATEMENTS: one statement per call.
  if (TlsRequired(p.tls.mode)) {
    if (auto st = ConnectCheckingTls(m, host, p, db, *port, timeout_seconds); !st.ok()) {
      mysql_close(m);
      return st.error();
    }
  } else if (mysql_real_connect(m, host, p.user.c_str(), p.password.c_str(), db, *port, nullptr, 0) == nullptr) {
    Error err = ErrorOf(m);
    mysql_close(m);
    return err;
  }
  if (p.tls.mode != TlsMode::kDisabled && p.tls.mode != TlsMode::kPreferred && mysql_get_ssl_cipher(m) == nullptr) {
    mysql_close(m);
    return Error::New("TLS is required (database.tls_mode), but the server does not offer it");
  }
  return m;
}

// Runs a client library call in its non-blocking form (`start`, then `cont` each time the
// connection's socket is ready): on a fiber, its waits leave the thread to the fiber's host.
template <class T, class Start, class Cont>
T Drive(MYSQL* m, Start start, Cont cont) {
  T ret{};
  int status = start(&ret);
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    short got = platform::fiber::WaitFd(mysql_get_socket(m), events);
    int ready = 0;
    if (got & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
    if (got & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
    if (got & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    status = cont(&ret, ready);
  }
  return ret;
}

// mysql_real_query, without blocking a fiber's thread (the socket is non-blocking then).
int RealQuery(MYSQL* m, std::string_view sql) {
  if (!platform::fiber::InFiber()) {
    platform::fiber::AssertMayBlock("mysql_real_query");
    return mysql_real_query(m, sql.data(), sql.size());
  }
  return Drive<int>(
      m, [&](int* r) { return mysql_real_query_start(r, m, sql.data(), sql.size()); },
      [&](int* r, int ready) { return mysql_real_query_cont(r, m, ready); });
}

// mysql_fetch_row, without blocking a fiber's thread (the socket is non-blocking then).
MYSQL_ROW FetchRow(MYSQL* m, MYSQL_RES* res) {
  if (!platform::fiber::InFiber()) {
    platform::fiber::AssertMayBlock("mysql_fetch_row");
    return mysql_fetch_row(res);
  }
  return Drive<MYSQL_ROW>(
      m, [&](MYSQL_ROW* r) { return mysql_fetch_row_start(r, res); },
      [&](MYSQL_ROW* r, int ready) { return mysql_fetch_row_cont(r, res, ready); });
}

}  // namespace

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
    cv_.notify_all();
  }
  // The target connection is about to close: its descriptor must not be touched any more.
  void DetachTarget() {
    std::lock_guard lock(mu_);
    target_fd_ = -1;
  }
  // True when the KILL was answered by the server before `timeout`.
  bool Wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return done_; });
    return done_ && ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  int target_fd_;
};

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
    int err = 0;
    job.status = mysql_real_query_start(&err, job.m, job.sql.data(), job.sql.size());
    if (job.status != 0) return true;
    return Step(job, err == 0);
  }

  // Resumes the job with the events that arrived; false when over.
  bool Resume(Job& job, int events) {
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

std::string MySQLError::Text() const {
  return "Error " + std::to_string(number_) + " (" + sql_state_ + "): " + message_;
}

uint64_t KillsQueued() { return Killer::Instance().Queued(); }

void LibraryInit() { mysql_library_init(0, nullptr, nullptr); }
void LibraryEnd() { mysql_library_end(); }

// ---- Pool ----

std::optional<TlsMode> ParseTlsMode(std::string_view text) {
  if (text == "disabled") return TlsMode::kDisabled;
  if (text == "preferred") return TlsMode::kPreferred;
  if (text == "required") return TlsMode::kRequired;
  if (text == "verify_ca") return TlsMode::kVerifyCa;
  if (text == "verify_identity") return TlsMode::kVerifyIdentity;
  return std::nullopt;
}

namespace {

// Why a server connection was closed (a label of the closed-connections counter).
enum class CloseReason {
  kIdleTimeout, kIdleLimit, kDropped, kFailed, kKilled, kResetFailed, kShutdown, kUnpooled, kExpired, kCount
};
constexpr const char* kCloseReasonNames[] = {"idle_timeout", "idle_limit", "dropped_by_server", "failed",   "killed",
                                             "reset_failed", "shutdown",   "not_pooled",        "lifetime"};

struct PoolFigures {
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> idle{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<double> wait_seconds{0};
  std::atomic<uint64_t> closed[static_cast<size_t>(CloseReason::kCount)] = {};
};

PoolFigures& Figures() {
  static PoolFigures* figures = new PoolFigures();
  return *figures;
}

// The data source's own work, with labels of few values: endpoint, outcome, kind.
struct SourceMetrics {
  platform::prometheus::Vec statements{platform::prometheus::Type::kCounter, "mysql_statements_total",
                                       "Statements run on MySQL servers, by endpoint and outcome (ok, error, killed).",
                                       {"endpoint", "outcome"}};
  platform::prometheus::Vec duration{platform::prometheus::Type::kHistogram, "mysql_statement_duration_seconds",
                                     "Time from sending a statement to the end of its result, by endpoint.",
                                     {"endpoint"}, platform::prometheus::ExponentialBuckets(0.001, 4, 9)};
  platform::prometheus::Vec connect_failures{platform::prometheus::Type::kCounter, "mysql_connect_failures_total",
                                             "Failed connection attempts to MySQL servers, by kind (auth, network, "
                                             "timeout, tls, other).",
                                             {"kind"}};
  platform::prometheus::Vec streams{platform::prometheus::Type::kCounter, "load_data_streams_total",
                                    "Load-data streams ended, by outcome (complete, error: an error line was sent, "
                                    "cut: the client left or the service stopped).",
                                    {"outcome"}};
  std::atomic<uint64_t> killed{0};
  std::atomic<uint64_t> rows{0};
  std::atomic<uint64_t> bytes{0};
};

SourceMetrics& Source() {
  static SourceMetrics* metrics = new SourceMetrics();
  return *metrics;
}

void CloseNative(MYSQL* m, CloseReason reason) {
  mysql_close(m);
  Figures().open.fetch_sub(1, std::memory_order_relaxed);
  Figures().closed[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

// An idle connection has nothing to read: a readable socket means the server has closed it
// (wait_timeout, a KILL, a restart) or sent an error that ends the session.
bool StillAlive(MYSQL* m) {
  pollfd p{mysql_get_socket(m), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

class SourceCollector : public platform::prometheus::Collector {
 public:
  void Collect(std::vector<platform::prometheus::Family>& out) const override {
    using platform::prometheus::Type;
    auto one = [&](std::string name, std::string help, Type type, double value) {
      out.push_back(platform::prometheus::OneSample(std::move(name), std::move(help), type, value));
    };
    const PoolFigures& p = Figures();
    one("mysql_pool_open_connections", "MySQL server connections open: in use, idle or being opened.", Type::kGauge,
        static_cast<double>(p.open.load()));
    one("mysql_pool_idle_connections", "MySQL server connections kept idle for reuse.", Type::kGauge,
        static_cast<double>(p.idle.load()));
    one("mysql_pool_opened_connections_total", "MySQL server connections opened.", Type::kCounter,
        static_cast<double>(p.opened.load()));
    one("mysql_pool_waits_total", "Requests that waited for a connection because their server was at its bound.",
        Type::kCounter, static_cast<double>(p.waits.load()));
    one("mysql_pool_wait_seconds_total", "Time spent waiting for a connection at the bound.", Type::kCounter,
        p.wait_seconds.load());
    platform::prometheus::Family closed{"mysql_pool_closed_connections_total",
                                        "MySQL server connections closed, by reason.", Type::kCounter, {}};
    for (size_t i = 0; i < static_cast<size_t>(CloseReason::kCount); ++i) {
      platform::prometheus::Sample s;
      s.labels = {{"reason", kCloseReasonNames[i]}};
      s.value = static_cast<double>(p.closed[i].load());
      closed.samples.push_back(std::move(s));
    }
    out.push_back(std::move(closed));
    const SourceMetrics& m = Source();
    m.statements.Collect(out);
    m.duration.Collect(out);
    m.connect_failures.Collect(out);
    m.streams.Collect(out);
    one("mysql_killed_statements_total",
        "Statements stopped with KILL QUERY because their request ended (the client left, stopped reading, or the "
        "service stopped).",
        Type::kCounter, static_cast<double>(m.killed.load()));
    one("load_data_rows_total", "Rows streamed by load-data.", Type::kCounter, static_cast<double>(m.rows.load()));
    one("load_data_bytes_total", "Bytes of row data (JSON) streamed by load-data.", Type::kCounter,
        static_cast<double>(m.bytes.load()));
  }
};

}  // namespace

std::shared_ptr<platform::prometheus::Collector> MetricsCollector() { return std::make_shared<SourceCollector>(); }

void CountStreamed(uint64_t rows, uint64_t bytes) {
  Source().rows.fetch_add(rows, std::memory_order_relaxed);
  Source().bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void CountStreamEnd(StreamEnd end) {
  static const char* const kNames[] = {"complete", "error", "cut"};
  Source().streams.Record({kNames[static_cast<int>(end)]}, 1);
}

void CountConnectFailure(const platform::Error& err, bool timed_out) {
  const char* kind = "other";
  if (timed_out) {
    kind = "timeout";
  } else if (const auto* my = platform::As<MySQLError>(err)) {
    switch (my->Number()) {
      case 1044:  // access denied to the database
      case 1045:  // access denied for the user
      case 1049:  // unknown database
      case 1251:  // authentication method not supported
      case 1698: kind = "auth"; break;
      case 2002:  // cannot connect (local)
      case 2003:  // cannot connect
      case 2005:  // unknown host
      case 2006:  // gone away
      case 2013: kind = "network"; break;  // lost during the handshake
      case 2026: kind = "tls"; break;      // TLS handshake or certificate
      default: break;
    }
  } else if (err.Text().find("TLS is required") != std::string::npos) {
    kind = "tls";
  }
  Source().connect_failures.Record({kind}, 1);
}

// The connections of one key: idle ones (newest at the back) and the count of open ones.
struct PoolKey {
  PoolKey(ConnectParams p, PoolOptions o, bool is_pooled)
      : params(std::move(p)), options(o), pooled(is_pooled) {}

  // An idle connection that is still alive and within its lifetime, else nullptr. Called with
  // `mu` held.
  MYSQL* TakeIdleLocked(std::unique_lock<std::mutex>& lock) {
    while (!idle.empty()) {
      MYSQL* m = idle.back().m;
      idle.pop_back();
      Figures().idle.fetch_sub(1, std::memory_order_relaxed);
      const bool expired = ExpiredLocked(m);
      if (!expired && StillAlive(m)) return m;
      --open;
      born.erase(m);
      lock.unlock();
      CloseNative(m, expired ? CloseReason::kExpired : CloseReason::kDropped);
      lock.lock();
    }
    return nullptr;
  }

  // A connection just logged in: its lifetime starts.
  void Born(MYSQL* m) {
    std::lock_guard lock(mu);
    born[m] = std::chrono::steady_clock::now();
  }

  // True when `m` has lived longer than the pool lets a login be reused (a changed password,
  // a locked or dropped account take effect within that time). Called with `mu` held.
  bool ExpiredLocked(MYSQL* m) const {
    if (options.max_lifetime.count() <= 0) return false;
    auto it = born.find(m);
    return it != born.end() && std::chrono::steady_clock::now() - it->second >= options.max_lifetime;
  }

  MYSQL* TakeIdle() {
    std::unique_lock lock(mu);
    return closed ? nullptr : TakeIdleLocked(lock);
  }

  // An idle connection, or nullptr with a place reserved for a new one; waits while the key
  // is at its bound, until `ctx` ends or the wait bound passes. On a fiber the wait suspends
  // it and holds no thread.
  Result<MYSQL*> Take(const platform::Context& ctx) {
    platform::fiber::Waiter waiter;
    auto wake = ctx.OnCancel([&waiter] { waiter.Wake(); });
    std::unique_lock lock(mu);
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    // Leaving without a connection after a wait: a place that came free meanwhile (its wake-up
    // may have been this caller's) goes on to the next waiter.
    auto leave = [&](Error err) -> Result<MYSQL*> {
      if (waiting_since) {
        std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *waiting_since;
        Figures().wait_seconds.fetch_add(waited.count(), std::memory_order_relaxed);
        if (!idle.empty() || open < options.max_open) WakeOneLocked();
      }
      return err;
    };
    auto took = [&](MYSQL* m) -> Result<MYSQL*> {
      if (waiting_since) {
        std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *waiting_since;
        Figures().wait_seconds.fetch_add(waited.count(), std::memory_order_relaxed);
      }
      return m;
    };
    for (;;) {
      if (closed) return leave(Error::New("sql: database is closed"));
      if (MYSQL* m = TakeIdleLocked(lock)) return took(m);
      if (!pooled || open < options.max_open) {
        ++open;
        Figures().open.fetch_add(1, std::memory_order_relaxed);
        return took(nullptr);
      }
      if (ctx.Done()) return leave(ctx.Err());
      auto now = std::chrono::steady_clock::now();
      if (!waiting_since) {
        waiting_since = now;
        Figures().waits.fetch_add(1, std::memory_order_relaxed);
      } else if (now - *waiting_since >= options.wait_bound) {
        return leave(platform::MakeError<PoolExhausted>(options.max_open, options.wait_bound));
      }
      waiters.push_back(&waiter);
      lock.unlock();
      (void)waiter.WaitUntil(*waiting_since + options.wait_bound);
      lock.lock();
      std::erase(waiters, &waiter);  // still there when the deadline or the context ended it
    }
  }

  // Wakes the longest-waiting caller: a place may have come free. Called with `mu` held.
  void WakeOneLocked() {
    if (waiters.empty()) return;
    waiters.front()->Wake();
    waiters.pop_front();
  }
  void WakeAllLocked() {
    for (platform::fiber::Waiter* w : waiters) w->Wake();
    waiters.clear();
  }

  // A new connection could not be opened: its reserved place is free again.
  void Unreserve() {
    {
      std::lock_guard lock(mu);
      --open;
      WakeOneLocked();
    }
    Figures().open.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes back a connection: kept idle when `reusable`, within its lifetime and there is room,
  // else closed. A session that may hold state of its holder's (a caller's own SQL ran) drops
  // its role and is logged in again (COM_CHANGE_USER): the next holder finds the login's own state —
  // its default database and roles, the global session variables and sql_mode, no user
  // variables, temporary tables, transaction, locks or prepared statements — and a changed
  // password or a locked account is noticed right there.
  void GiveBack(MYSQL* m, bool reusable, bool needs_reset, CloseReason reason) {
    if (reusable && !pooled) {
      reusable = false;
      reason = CloseReason::kUnpooled;
    }
    if (reusable) {
      std::lock_guard lock(mu);
      if (ExpiredLocked(m)) {
        reusable = false;
        reason = CloseReason::kExpired;
      }
    }
    if (reusable && needs_reset) {
      const char* db = params.database.empty() ? nullptr : params.database.c_str();
      platform::fiber::Blocking([&] {
        // The server keeps an active role across COM_CHANGE_USER unless the login has a default
        // role of its own: the role goes first, and the login then activates its default.
        static constexpr std::string_view kNoRole = "SET ROLE NONE";
        reusable = mysql_real_query(m, kNoRole.data(), kNoRole.size()) == 0 &&
                   mysql_change_user(m, params.user.c_str(), params.password.c_str(), db) == 0;
      });
      if (!reusable) reason = CloseReason::kResetFailed;
    }
    {
      std::lock_guard lock(mu);
      if (reusable && (closed || idle.size() >= options.max_idle)) {
        reusable = false;
        reason = closed ? CloseReason::kShutdown : CloseReason::kIdleLimit;
      }
      if (reusable) {
        idle.push_back({m, std::chrono::steady_clock::now()});
        Figures().idle.fetch_add(1, std::memory_order_relaxed);
      } else {
        --open;
        born.erase(m);
      }
      WakeOneLocked();
    }
    if (!reusable) CloseNative(m, reason);
  }

  // Closes the idle connections unused since before `cutoff` (all of them once closed).
  // True when the key holds nothing any more.
  bool Reap(std::chrono::steady_clock::time_point cutoff, bool closing) {
    std::vector<MYSQL*> expired;
    bool empty;
    {
      std::lock_guard lock(mu);
      if (closing) closed = true;
      while (!idle.empty() && (closing || idle.front().since < cutoff)) {
        expired.push_back(idle.front().m);
        born.erase(idle.front().m);
        idle.pop_front();
        --open;
      }
      empty = open == 0 && idle.empty();
      if (closing) WakeAllLocked();
    }
    for (MYSQL* m : expired) {
      Figures().idle.fetch_sub(1, std::memory_order_relaxed);
      CloseNative(m, closing ? CloseReason::kShutdown : CloseReason::kIdleTimeout);
    }
    return empty;
  }

  const ConnectParams params;
  const PoolOptions options;
  const bool pooled;  // false: a handle of its own; nothing is kept, nothing is bounded
  std::mutex mu;
  std::deque<platform::fiber::Waiter*> waiters;  // at the bound, longest first; guarded by mu
  struct Idle {
    MYSQL* m;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Idle> idle;
  std::unordered_map<MYSQL*, std::chrono::steady_clock::time_point> born;  // open connections' logins
  size_t open = 0;  // in use, idle, or being opened
  bool closed = false;
};

Pool::Pool(PoolOptions options) : options_(options) {
  if (options_.max_open == 0) options_.max_open = 1;
  if (options_.max_idle > options_.max_open) options_.max_idle = options_.max_open;
  reaper_ = std::thread([this] { ReapIdle(); });
}

Pool::~Pool() {
  Close();
  if (reaper_.joinable()) reaper_.join();
}

void Pool::Close() {
  std::vector<std::shared_ptr<PoolKey>> keys;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    keys.swap(keys_);
  }
  cv_.notify_all();
  for (auto& k : keys) k->Reap({}, /*closing=*/true);
}

void Pool::ReapIdle() {
  // Idle connections close within a quarter of the idle time past it (at least every second).
  const auto period = std::max<std::chrono::milliseconds>(options_.idle_timeout / 4, std::chrono::seconds(1));
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period, [&] { return closed_; })) {
    std::vector<std::shared_ptr<PoolKey>> keys = keys_;
    lock.unlock();
    const auto cutoff = std::chrono::steady_clock::now() - options_.idle_timeout;
    std::vector<PoolKey*> empty;
    for (auto& k : keys) {
      if (k->Reap(cutoff, false) && k.use_count() == 2) empty.push_back(k.get());  // ours and keys_'
    }
    lock.lock();
    // A key with no connection and no lease is forgotten, so that many short-lived logins do
    // not pile up.
    std::erase_if(keys_, [&](const std::shared_ptr<PoolKey>& k) {
      return std::find(empty.begin(), empty.end(), k.get()) != empty.end() && k.use_count() == 2;
    });
  }
}

namespace {

// The fields go to the client library as C strings: a NUL would cut one short.
Status CheckParams(const ConnectParams& params) {
  for (const std::string* f : {&params.user, &params.password, &params.host, &params.port, &params.database}) {
    if (f->find('\0') != std::string::npos) return Error::New("invalid DSN: a field holds a NUL character");
  }
  return platform::OkStatus();
}

}  // namespace

Result<std::unique_ptr<Handle>> Pool::Lease(ConnectParams params) {
  if (auto st = CheckParams(params); !st.ok()) return st.error();
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("sql: database is closed");
  for (auto& k : keys_) {
    if (k->params == params) return std::unique_ptr<Handle>(new Handle(k));
  }
  keys_.push_back(std::make_shared<PoolKey>(std::move(params), options_, /*pooled=*/true));
  return std::unique_ptr<Handle>(new Handle(keys_.back()));
}

// ---- Handle ----

Result<std::unique_ptr<Handle>> Handle::Open(ConnectParams params) {
  if (auto st = CheckParams(params); !st.ok()) return st.error();
  auto key = std::make_shared<PoolKey>(std::move(params), PoolOptions{}, /*pooled=*/false);
  return std::unique_ptr<Handle>(new Handle(std::move(key)));
}

Handle::~Handle() { (void)Close(); }

const ConnectParams& Handle::params() const { return key_->params; }

Result<std::unique_ptr<Connection>> Handle::Acquire(const platform::Context& ctx) {
  bool reserved;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("sql: database is closed");
    if (kept_) return std::move(kept_);
    reserved = std::exchange(reserved_, false);
  }
  if (!reserved) {
    // A fiber waits at the bound without holding a thread; a login runs on the executor.
    if (!platform::fiber::InFiber()) platform::fiber::AssertMayBlock("waiting for a pooled connection");
    auto taken = key_->Take(ctx);
    if (!taken) return taken.error();
    if (*taken != nullptr) return std::unique_ptr<Connection>(new Connection(key_, *taken));
  }
  auto m = platform::fiber::BlockingCall([&] { return Connect(key_->params, kConnectTimeoutSeconds); });
  if (!m) {
    key_->Unreserve();
    CountConnectFailure(m.error());
    return m.error();
  }
  Figures().opened.fetch_add(1, std::memory_order_relaxed);
  key_->Born(*m);
  return std::unique_ptr<Connection>(new Connection(key_, *m));
}

bool Handle::TakeIdle() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (kept_) return true;
  MYSQL* m = key_->TakeIdle();
  if (m == nullptr) return false;
  kept_.reset(new Connection(key_, m));
  return true;
}

Result<bool> Handle::Reserve(const platform::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("sql: database is closed");
    if (kept_ || reserved_) return kept_ != nullptr;
  }
  auto taken = key_->Take(ctx);
  if (!taken) return taken.error();
  std::unique_ptr<Connection> late;  // closed meanwhile: given back at once
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (*taken != nullptr) {
      (closed ? late : kept_).reset(new Connection(key_, *taken));
    } else if (!closed) {
      reserved_ = true;
    }
  }
  if (closed) {
    if (*taken == nullptr) key_->Unreserve();
    return Error::New("sql: database is closed");
  }
  return *taken != nullptr;
}

Status Handle::Ping(const platform::Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  std::lock_guard lock(mu_);
  if (!closed_ && !kept_) kept_ = std::move(*conn);
  return platform::OkStatus();
}

Status Handle::Close() {
  std::unique_ptr<Connection> kept;
  bool reserved;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    kept = std::move(kept_);
    reserved = std::exchange(reserved_, false);
  }
  if (reserved) key_->Unreserve();  // a place held for a login that never came
  return platform::OkStatus();
}

// ---- Connection ----

Connection::~Connection() {
  bool killed;
  {
    std::lock_guard lock(kill_mu_);
    killed = kill_ != nullptr;
    if (kill_) kill_->DetachTarget();
  }
  SocketMode(false);  // idle connections are in the mode the blocking calls expect
  // A connection that a KILL was sent for is never reused: the KILL may still be on its way.
  key_->GiveBack(M(mysql_), !broken_ && !killed, session_changed_,
                 killed ? CloseReason::kKilled : CloseReason::kFailed);
}

unsigned long Connection::ServerThreadId() const { return mysql_thread_id(M(mysql_)); }

void Connection::SocketMode(bool nonblocking) {
  if (nonblocking_ == nonblocking) return;
  nonblocking_ = nonblocking;
  int fd = mysql_get_socket(M(mysql_));
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void Connection::CountStatement(std::chrono::steady_clock::time_point started, bool ok) {
  bool killed;
  {
    std::lock_guard lock(kill_mu_);
    killed = killed_;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  Source().statements.Record({endpoint_, killed ? "killed" : ok ? "ok" : "error"}, 1);
  Source().duration.Record({endpoint_}, took.count());
}

void Connection::NoteError() {
  unsigned no = mysql_errno(M(mysql_));
  if (no >= 2000 && no < 3000) broken_ = true;
}

std::string Connection::ServerVersion() const { return mysql_get_server_info(M(mysql_)); }

unsigned Connection::ServerStatus() const {
  unsigned status = 0;
  mariadb_get_infov(M(mysql_), MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

Error Connection::LastError() const { return ErrorOf(M(mysql_)); }

Error Connection::StoppedBy(const platform::Context& ctx, Error err) const {
  return ctx.Done() ? ctx.Err() : err;
}

platform::CancelRegistration Connection::Arm(const platform::Context& ctx) {
  {
    std::lock_guard lock(kill_mu_);
    running_ = true;
  }
  return ctx.OnCancel([this] { KillRunning(); });
}

void Connection::KillRunning() {
  std::lock_guard lock(kill_mu_);
  if (!running_ || killed_) return;
  killed_ = true;
  Source().killed.fetch_add(1, std::memory_order_relaxed);
  int fd = -1;
  if (mariadb_get_infov(M(mysql_), MARIADB_CONNECTION_SOCKET, &fd) != 0) fd = -1;
  kill_ = Killer::Instance().Kill(key_->params, mysql_thread_id(M(mysql_)), fd);
}

bool Connection::StopUnfinished() {
  KillRunning();
  std::shared_ptr<KillTicket> kill;
  {
    std::lock_guard lock(kill_mu_);
    kill = kill_;
  }
  if (kill && kill->Wait(kKillWait)) return true;
  // The KILL did not get through: cut the connection, so that freeing the result fails at
  // once instead of reading every remaining row from a server that may never send them.
  int fd = -1;
  if (mariadb_get_infov(M(mysql_), MARIADB_CONNECTION_SOCKET, &fd) == 0 && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  broken_ = true;
  return false;
}

void Connection::Disarm() {
  std::lock_guard lock(kill_mu_);
  running_ = false;
}

Result<std::unique_ptr<ResultSet>> Connection::Query(const platform::Context& ctx, std::string_view sql,
                                                     SessionEffect effect) {
  if (ctx.Done()) return ctx.Err();
  if (effect == SessionEffect::kMayChange) session_changed_ = true;
  const auto started = std::chrono::steady_clock::now();
  auto reg = Arm(ctx);
  MYSQL* m = M(mysql_);
  SocketMode(platform::fiber::InFiber());
  if (RealQuery(m, sql) != 0) {
    Error err = StoppedBy(ctx, LastError());
    NoteError();
    reg.Release();
    Disarm();
    CountStatement(started, false);
    return err;
  }
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr && mysql_field_count(m) != 0) {
    Error err = StoppedBy(ctx, LastError());
    broken_ = true;
    reg.Release();
    Disarm();
    CountStatement(started, false);
    return err;
  }
  std::vector<ColumnDesc> columns;
  if (res != nullptr) {
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      columns.push_back({std::string(fields[i].name, fields[i].name_length), static_cast<unsigned>(fields[i].type),
                         fields[i].flags, fields[i].charsetnr});
    }
  }
  std::unique_ptr<ResultSet> rs(new ResultSet(*this, res, std::move(columns), ctx));
  rs->cancel_ = std::move(reg);
  rs->started_ = started;
  if (res == nullptr) {
    rs->done_ = true;
  }
  return rs;
}

Result<std::vector<ColumnDesc>> Connection::Describe(const platform::Context& ctx, std::string_view sql) {
  if (platform::fiber::InFiber()) return platform::fiber::BlockingCall([&] { return Describe(ctx, sql); });
  if (ctx.Done()) return ctx.Err();
  platform::fiber::AssertMayBlock("preparing a statement");
  SocketMode(false);
  MYSQL_STMT* stmt = mysql_stmt_init(M(mysql_));
  if (stmt == nullptr) return LastError();
  auto reg = Arm(ctx);
  std::vector<ColumnDesc> columns;
  Error err;
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    err = platform::MakeError<MySQLError>(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    if (mysql_stmt_errno(stmt) >= 2000 && mysql_stmt_errno(stmt) < 3000) broken_ = true;
  } else if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
      columns.push_back({std::string(fields[i].name, fields[i].name_length), static_cast<unsigned>(fields[i].type),
                         fields[i].flags, fields[i].charsetnr});
    }
    mysql_free_result(meta);
  }
  reg.Release();
  Disarm();
  mysql_stmt_close(stmt);  // also drops the prepared statement on the server
  if (err) return StoppedBy(ctx, err);
  return columns;
}

Status Connection::Exec(const platform::Context& ctx, std::string_view sql) {
  auto rs = Query(ctx, sql);
  if (!rs) return rs.error();
  for (;;) {
    auto row = (*rs)->Next();
    if (!row) return row.error();
    if (!row->has_value()) return platform::OkStatus();
  }
}

Result<int64_t> Connection::QueryInt(const platform::Context& ctx, std::string_view sql, SessionEffect effect) {
  auto rs = Query(ctx, sql, effect);
  if (!rs) return rs.error();
  auto row = (*rs)->Next();
  if (!row) return row.error();
  if (!row->has_value() || (*row)->count == 0) return Error::New("sql: no rows in result set");
  int64_t v = 0;
  if (!(*row)->IsNull(0)) {
    std::string_view text = (*row)->Value(0);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Error::New("sql: converting \"" + std::string(text) + "\" to int64 failed");
    }
  }
  for (;;) {  // read to the end so the connection can be reused
    auto more = (*rs)->Next();
    if (!more) return more.error();
    if (!more->has_value()) break;
  }
  return v;
}

// ---- ResultSet ----

ResultSet::ResultSet(Connection& conn, void* native_result, std::vector<ColumnDesc> columns, platform::Context ctx)
    : conn_(conn), result_(native_result), columns_(std::move(columns)), ctx_(std::move(ctx)) {}

ResultSet::~ResultSet() {
  if (result_ != nullptr) {
    if (!done_) {
      // Stop the statement on the server before freeing, or freeing would read and drop
      // every remaining row.
      platform::fiber::Blocking([&] {
        conn_.StopUnfinished();
        conn_.SocketMode(false);
        mysql_free_result(R(result_));
      });
      if (mysql_errno(M(conn_.mysql_)) != 0 && mysql_errno(M(conn_.mysql_)) != 1317) conn_.broken_ = true;
    } else {
      mysql_free_result(R(result_));  // every row was read: nothing left to receive
    }
  }
  cancel_.Release();
  conn_.Disarm();
  conn_.CountStatement(started_, !failed_);
}

Result<std::optional<RawRow>> ResultSet::Next() {
  if (done_) return std::optional<RawRow>();
  const bool fiber = platform::fiber::InFiber();
  // A long result read on a fiber leaves its I/O thread to the other connections now and then.
  if (fiber && ++rows_ % kRowsBetweenYields == 0) platform::fiber::Yield();
  conn_.SocketMode(fiber);
  MYSQL_ROW row = FetchRow(M(conn_.mysql_), R(result_));
  if (row == nullptr) {
    MYSQL* m = M(conn_.mysql_);
    if (mysql_errno(m) != 0) {
      Error err = conn_.StoppedBy(ctx_, conn_.LastError());
      conn_.broken_ = true;  // the rest of the result is in an unknown state
      done_ = true;
      failed_ = true;
      return err;
    }
    done_ = true;
    return std::optional<RawRow>();
  }
  RawRow r;
  r.values = row;
  r.lengths = mysql_fetch_lengths(R(result_));
  r.count = columns_.size();
  return std::optional<RawRow>(r);
}

}  // namespace plugin_service
