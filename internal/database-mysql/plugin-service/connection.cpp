// A pooled connection's statements (bound to a Context, stopped by a KILL) and their streamed
// results.
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "internal/database-mysql/plugin-service/killer.h"
#include "internal/database-mysql/plugin-service/pool_key.h"

namespace plugin_service {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// `Next` compares its call count with this, so a yield comes at every 256th fetch, just before the
// row is read.
constexpr uint64_t kRowsBetweenYields = 256;

}  // namespace

// Ends the connection's use and hands the native handle to its pool key, which keeps or closes it.
// A `ResultSet` refers back to this object, so it must be destroyed first.
Connection::~Connection() {
  bool killed;
  {
    std::lock_guard lock(kill_mu_);
    killed = kill_ != nullptr;
    // The killer's job shares the ticket and can outlive this object. Detaching before `GiveBack`
    // keeps a KILL that fails later from shutting down a descriptor number already reused by
    // another socket.
    if (kill_) kill_->DetachTarget();
  }
  // A connection that a KILL was sent for is never reused: the KILL may still be on its way.
  key_->GiveBack(M(mysql_), !broken_ && !killed, session_changed_,
                 killed ? CloseReason::kKilled : CloseReason::kFailed);
}

unsigned long Connection::ServerThreadId() const { return mysql_thread_id(M(mysql_)); }

// Records one finished statement: from `Query` when it fails, otherwise from the `ResultSet`
// destructor, so the duration includes the time the caller took to read. A sent KILL outranks
// `ok`: a statement that ended well but was killed counts as "killed".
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
  // Numbers 2000 to 2999 are the client library's own errors, such as 2013 for a lost connection.
  // A server error such as 1064 (syntax) leaves the session usable.
  if (no >= 2000 && no < 3000) broken_ = true;
}

std::string Connection::ServerVersion() const { return mysql_get_server_info(M(mysql_)); }

unsigned Connection::ServerStatus() const {
  unsigned status = 0;
  mariadb_get_infov(M(mysql_), MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

Error Connection::LastError() const { return ErrorOf(M(mysql_)); }

// A KILL or a cut socket shows up as a database error. When the context has ended, its error is
// the real cause and replaces `err`.
Error Connection::StoppedBy(const platform::Context& ctx, Error err) const {
  return ctx.Done() ? ctx.Err() : err;
}

platform::CancelRegistration Connection::Arm(const platform::Context& ctx) {
  {
    std::lock_guard lock(kill_mu_);
    // Set before the callback is registered: a cancel that found it false would be dropped by
    // `KillRunning`. The lock is released first because the callback takes the same mutex.
    running_ = true;
  }
  return ctx.OnCancel([this] { KillRunning(); });
}

void Connection::KillRunning() {
  std::lock_guard lock(kill_mu_);
  // Without a running statement a KILL could hit the next one on this session, and a second KILL
  // would add nothing.
  if (!running_ || killed_) return;
  killed_ = true;
  Source().killed.fetch_add(1, std::memory_order_relaxed);
  int fd = -1;
  // With -1 the ticket has no socket to cut if the KILL fails.
  if (mariadb_get_infov(M(mysql_), MARIADB_CONNECTION_SOCKET, &fd) != 0) fd = -1;
  // `QueueKill` only queues the job, so `kill_mu_` is not held while the KILL travels.
  kill_ = QueueKill(key_->params, mysql_thread_id(M(mysql_)), fd);
}

// Used for a result dropped before its end. If a cancel already sent a KILL, `KillRunning` does
// nothing and the wait is on that ticket. The wait lasts up to 2 * 3 + 1 = 7 s, one second more
// than the KILL job's own 6 s.
bool Connection::StopUnfinished() {
  KillRunning();
  std::shared_ptr<KillTicket> kill;
  {
    std::lock_guard lock(kill_mu_);
    // The ticket is copied out so that the long wait runs without the lock.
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

// From here on a late cancel finds `running_` false and sends nothing. Callers release the
// registration first.
void Connection::Disarm() {
  std::lock_guard lock(kill_mu_);
  running_ = false;
}

// Sends one statement and returns its result as a stream. On success the cancel registration moves
// into the `ResultSet`, so the statement stays killable until that object is destroyed; on failure
// it is undone here.
Result<std::unique_ptr<ResultSet>> Connection::Query(const platform::Context& ctx, std::string_view sql,
                                                     SessionEffect effect) {
  if (ctx.Done()) return ctx.Err();
  // Set before sending, so that a statement that fails midway still makes `GiveBack` reset the
  // session.
  if (effect == SessionEffect::kMayChange) session_changed_ = true;
  const auto started = std::chrono::steady_clock::now();
  auto reg = Arm(ctx);
  MYSQL* m = M(mysql_);
  if (RealQuery(m, sql) != 0) {
    Error err = StoppedBy(ctx, LastError());
    NoteError();
    reg.Release();
    Disarm();
    CountStatement(started, false);
    return err;
  }
  // Rows are not buffered: they stay on the socket until `Next` fetches them, and the connection
  // can run nothing else meanwhile.
  MYSQL_RES* res = mysql_use_result(m);
  // A null result is normal for a statement without columns, such as an INSERT. With columns
  // expected it is a failure, and unread data may remain.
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
    // `Next` then reports the end at once and never touches the null result.
    rs->done_ = true;
  }
  return rs;
}

// Gets the column descriptions by preparing the statement without executing it. A statement that
// yields no result set gives an empty vector.
Result<std::vector<ColumnDesc>> Connection::Describe(const platform::Context& ctx, std::string_view sql) {
  if (ctx.Done()) return ctx.Err();
  MYSQL_STMT* stmt = mysql_stmt_init(M(mysql_));
  if (stmt == nullptr) return LastError();
  auto reg = Arm(ctx);
  std::vector<ColumnDesc> columns;
  Error err;
  if (StmtPrepare(M(mysql_), stmt, sql) != 0) {
    // The error is read from the statement handle, so the 2000 to 2999 check is repeated here
    // instead of calling `NoteError`, which reads the connection's.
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
  StmtClose(M(mysql_), stmt);  // also drops the prepared statement on the server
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

// Returns the first column of the first row; SQL NULL gives 0, no row gives an error. Later rows
// are read and ignored, but an error among them discards the value.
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
    // `from_chars` stops at the first character it cannot use: "42" is accepted, while "4.5" stops
    // at the point and is refused.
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

ResultSet::ResultSet(Connection& conn, void* native_result, std::vector<ColumnDesc> columns, platform::Context ctx)
    : conn_(conn), result_(native_result), columns_(std::move(columns)), ctx_(std::move(ctx)) {}

ResultSet::~ResultSet() {
  if (result_ != nullptr) {
    if (!done_) {
      // Stop the statement on the server before freeing, or freeing would read and drop
      // every remaining row.
      conn_.StopUnfinished();
      FreeResult(M(conn_.mysql_), R(result_));
      // 1317 (query interrupted) is the expected answer to the KILL, not a sign of a damaged
      // connection.
      if (mysql_errno(M(conn_.mysql_)) != 0 && mysql_errno(M(conn_.mysql_)) != 1317) conn_.broken_ = true;
    } else {
      FreeResult(M(conn_.mysql_), R(result_));  // every row was read: nothing left to receive
    }
  }
  cancel_.Release();
  conn_.Disarm();
  // An abandoned result counts as "killed", since `StopUnfinished` has sent a KILL by now.
  conn_.CountStatement(started_, !failed_);
}

// Returns the next row, or an empty optional at the end. An error is reported once; later calls
// return empty.
Result<std::optional<RawRow>> ResultSet::Next() {
  if (done_) return std::optional<RawRow>();
  // A long result read on a fiber leaves its I/O thread to the other connections now and then.
  if (++rows_ % kRowsBetweenYields == 0) platform::fiber::Yield();
  MYSQL_ROW row = FetchRow(M(conn_.mysql_), R(result_));
  if (row == nullptr) {
    MYSQL* m = M(conn_.mysql_);
    // A null row means either the end or a failure; only the error number tells them apart.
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
  // Values and lengths point into the library's buffers, so a row is valid only until the next
  // `Next` or the end of this object.
  r.values = row;
  r.lengths = mysql_fetch_lengths(R(result_));
  r.count = columns_.size();
  return std::optional<RawRow>(r);
}

}  // namespace plugin_service
