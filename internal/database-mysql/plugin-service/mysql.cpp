#include "internal/database-mysql/plugin-service/mysql.h"

#include <mysql.h>
#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>

#include "libs/tools/logging/system-logger/system_logger.h"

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
// A KILL's side connection: connect, send and read limits, so a stalled server cannot hold a
// killer for long.
constexpr unsigned kKillTimeoutSeconds = 3;
// How long the owner of an abandoned result waits for its KILL before cutting the connection.
constexpr auto kKillWait = std::chrono::seconds(3 * kKillTimeoutSeconds + 1);
constexpr size_t kMaxKillers = 8;

Result<MYSQL*> Connect(const ConnectParams& p, unsigned timeout_seconds, unsigned io_timeout_seconds = 0) {
  unsigned port = 0;
  if (!p.port.empty()) {
    auto [end, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), port);
    if (ec != std::errc() || end != p.port.data() + p.port.size() || port == 0 || port > 65535) {
      return Error::New("dial tcp: unknown port \"" + p.port + "\"");
    }
  } else {
    return Error::New("dial tcp " + p.host + ":: missing port in address");
  }
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error::New("mysql_init failed: out of memory");
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;  // never a local socket, also for "localhost"
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned no = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_seconds);
  if (io_timeout_seconds > 0) {
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout_seconds);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout_seconds);
  }
  const char* host = p.host.empty() ? "127.0.0.1" : p.host.c_str();
  const char* db = p.database.empty() ? nullptr : p.database.c_str();
  // No CLIENT_MULTI_STATEMENTS: one statement per call.
  if (mysql_real_connect(m, host, p.user.c_str(), p.password.c_str(), db, port, nullptr, 0) == nullptr) {
    Error err = ErrorOf(m);
    mysql_close(m);
    return err;
  }
  return m;
}

}  // namespace

// One KILL QUERY on its way; `Wait` tells whether it was sent and answered.
class KillTicket {
 public:
  void Finish(bool ok) {
    std::lock_guard lock(mu_);
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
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
};

// Sends KILL QUERY from short-lived side connections on a few threads of its own, so that a
// cancel callback only queues the work: a slow or stalled server delays no other
// cancellation, no deadline and no shutdown. Each KILL has its own time limits; a failed one
// is logged.
class Killer {
 public:
  // Never destroyed: an exit never waits for a KILL on its way; the threads stay parked.
  static Killer& Instance() {
    static Killer* killer = new Killer();
    return *killer;
  }

  std::shared_ptr<KillTicket> Kill(const ConnectParams& params, unsigned long thread_id) {
    auto ticket = std::make_shared<KillTicket>();
    std::lock_guard lock(mu_);
    jobs_.push_back({params, thread_id, ticket});
    if (idle_ < jobs_.size() && threads_.size() < kMaxKillers) {
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
    return ticket;
  }

 private:
  struct Job {
    ConnectParams params;
    unsigned long thread_id;
    std::shared_ptr<KillTicket> ticket;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.ticket->Finish(Send(job));
      lock.lock();
    }
  }

  static bool Send(const Job& job) {
    auto fail = [&](const Error& err) {
      tools::system_logger::SystemLogger::Instance().Errorf("plugin_service KILL QUERY {} failed: {}",
                                                            job.thread_id, err);
      return false;
    };
    auto side = Connect(job.params, kKillTimeoutSeconds, kKillTimeoutSeconds);
    if (!side) return fail(side.error());
    std::string sql = "KILL QUERY " + std::to_string(job.thread_id);
    bool ok = mysql_real_query(*side, sql.data(), sql.size()) == 0;
    // 1094: the thread has ended meanwhile; nothing is left to stop.
    if (!ok && mysql_errno(*side) == 1094) ok = true;
    if (!ok) fail(ErrorOf(*side));
    mysql_close(*side);
    return ok;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
};

std::string MySQLError::Text() const {
  return "Error " + std::to_string(number_) + " (" + sql_state_ + "): " + message_;
}

void LibraryInit() { mysql_library_init(0, nullptr, nullptr); }
void LibraryEnd() { mysql_library_end(); }

// ---- Handle ----

Result<std::unique_ptr<Handle>> Handle::Open(ConnectParams params) {
  for (const std::string* f : {&params.user, &params.password, &params.host, &params.port, &params.database}) {
    if (f->find('\0') != std::string::npos) return Error::New("invalid DSN: a field holds a NUL character");
  }
  return std::unique_ptr<Handle>(new Handle(std::move(params)));
}

Handle::~Handle() { (void)Close(); }

Result<void*> Handle::NewNative() const {
  auto m = Connect(params_, kConnectTimeoutSeconds);
  if (!m) return m.error();
  return static_cast<void*>(*m);
}

Result<std::unique_ptr<Connection>> Handle::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("sql: database is closed");
    if (!idle_.empty()) {
      void* m = idle_.back();
      idle_.pop_back();
      return std::unique_ptr<Connection>(new Connection(*this, m));
    }
  }
  auto m = NewNative();
  if (!m) return m.error();
  return std::unique_ptr<Connection>(new Connection(*this, *m));
}

Status Handle::Ping() {
  auto conn = Acquire();
  if (!conn) return conn.error();
  if (mysql_ping(M((*conn)->mysql_)) != 0) {
    (*conn)->broken_ = true;
    return ErrorOf(M((*conn)->mysql_));
  }
  return platform::OkStatus();
}

void Handle::GiveBack(void* mysql, bool broken) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !broken) {
      idle_.push_back(mysql);
      return;
    }
  }
  mysql_close(M(mysql));
}

Status Handle::Close() {
  std::vector<void*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (void* m : idle) mysql_close(M(m));
  return platform::OkStatus();
}

// ---- Connection ----

Connection::~Connection() {
  bool killed;
  {
    std::lock_guard lock(kill_mu_);
    killed = kill_ != nullptr;
  }
  // A connection that a KILL was sent for is never reused: the KILL may still be on its way.
  handle_.GiveBack(mysql_, broken_ || killed);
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
  kill_ = Killer::Instance().Kill(handle_.params(), mysql_thread_id(M(mysql_)));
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

Result<std::unique_ptr<ResultSet>> Connection::Query(const platform::Context& ctx, std::string_view sql) {
  if (ctx.Done()) return ctx.Err();
  auto reg = Arm(ctx);
  MYSQL* m = M(mysql_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    Error err = StoppedBy(ctx, LastError());
    unsigned no = mysql_errno(m);
    if (no == 2006 || no == 2013) broken_ = true;  // gone away / lost: do not reuse
    reg.Release();
    Disarm();
    return err;
  }
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr && mysql_field_count(m) != 0) {
    Error err = StoppedBy(ctx, LastError());
    broken_ = true;
    reg.Release();
    Disarm();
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
  if (res == nullptr) {
    rs->done_ = true;
  }
  return rs;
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

Result<int64_t> Connection::QueryInt(const platform::Context& ctx, std::string_view sql) {
  auto rs = Query(ctx, sql);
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
      conn_.StopUnfinished();
    }
    mysql_free_result(R(result_));
    if (!done_ && mysql_errno(M(conn_.mysql_)) != 0 && mysql_errno(M(conn_.mysql_)) != 1317) conn_.broken_ = true;
  }
  cancel_.Release();
  conn_.Disarm();
}

Result<std::optional<RawRow>> ResultSet::Next() {
  if (done_) return std::optional<RawRow>();
  MYSQL_ROW row = mysql_fetch_row(R(result_));
  if (row == nullptr) {
    MYSQL* m = M(conn_.mysql_);
    if (mysql_errno(m) != 0) {
      Error err = conn_.StoppedBy(ctx_, conn_.LastError());
      done_ = true;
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
