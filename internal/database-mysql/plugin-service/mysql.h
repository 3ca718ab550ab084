// A thin MySQL client over MariaDB Connector/C: a pool of server connections per server and
// login, streamed results, and statements bound to a Context.
//
// A `Pool` keeps server connections per `ConnectParams` (server, login, database and TLS
// settings; connections are never shared between two of them). A `Handle` is one request's
// lease on the connections of one such key: `Acquire` takes a server connection (an idle one
// that is still alive, else a new one, waiting while the key is at its bound), and a
// `Connection` goes back when destroyed: reset (COM_RESET_CONNECTION: session variables, user
// variables, temporary tables, transactions and prepared statements are gone) and kept idle,
// or closed when it cannot be trusted (a statement was killed or abandoned, a read failed, the
// client library reported an error, the reset failed). The Connection's destructor is the only
// place that decides between reuse and close. A Handle made with `Handle::Open` has no pool:
// its connections are closed when given back.
//
// A statement run with `Query` is bound to a Context: when the context ends, `KILL QUERY
// <thread id>` is sent from a side connection, so the server stops working at once, and the
// running call returns the context's error. A `ResultSet` streams rows as they are consumed;
// destroying an unfinished one kills its statement first, so that nothing drains the rest of
// a large result.
//
// The client library's header stays in the data source's own sources (native.h).
// Thread-safety: a Pool and a Handle may be used from several threads; a Connection and its
// ResultSet belong to one thread at a time. On a fiber (platform/core/fiber.h), statements
// wait for the server through the fiber's host, a wait at the pool's bound suspends the fiber
// until a connection comes back, and everything else that may block (a login, a reset,
// stopping an unfinished statement) runs on the executor meanwhile.
//
// Cancel callbacks never block: they queue the KILL with a killer of its own (one thread,
// short connect and read limits, failures logged).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/prometheus/prometheus.h"

namespace plugin_service {

// An error reported by the server or the client library: "Error <number> (<state>): <message>".
class MySQLError : public platform::ErrorNode {
 public:
  MySQLError(unsigned number, std::string sql_state, std::string message)
      : number_(number), sql_state_(std::move(sql_state)), message_(std::move(message)) {}
  std::string Text() const override;
  unsigned Number() const { return number_; }
  const std::string& SqlState() const { return sql_state_; }
  const std::string& Message() const { return message_; }
  // True for errors the server sent (not the client library's own, 2000-2999).
  bool FromServer() const { return number_ < 2000 || number_ >= 3000; }

 private:
  unsigned number_;
  std::string sql_state_;
  std::string message_;
};

// How a connection uses TLS. `kPreferred` uses it when the server offers it; `kRequired` fails
// when it does not; `kVerifyCa` also checks the server's certificate against the CA file (or
// the system's CAs when none is set); `kVerifyIdentity` also checks that the certificate
// names the host connected to.
enum class TlsMode { kDisabled, kPreferred, kRequired, kVerifyCa, kVerifyIdentity };

// "disabled", "preferred", "required", "verify_ca", "verify_identity"; nullopt for any other.
std::optional<TlsMode> ParseTlsMode(std::string_view text);

struct TlsSettings {
  TlsMode mode = TlsMode::kPreferred;
  std::string ca_file;  // PEM; "" for the system's CAs
  bool operator==(const TlsSettings&) const = default;
};

struct ConnectParams {
  std::string user;
  std::string password;
  std::string host;      // "" means 127.0.0.1; always TCP
  std::string port;      // decimal text; checked when connecting
  std::string database;  // "" for none
  TlsSettings tls;
  bool operator==(const ConnectParams&) const = default;
};

// Description of one result column.
struct ColumnDesc {
  std::string name;
  unsigned type = 0;     // protocol type code
  unsigned flags = 0;
  unsigned charset = 0;  // character set number; 63 is binary
};

class Connection;

// One row of a streamed result: values by column, null for SQL NULL.
struct RawRow {
  const char* const* values = nullptr;
  const unsigned long* lengths = nullptr;
  size_t count = 0;
  bool IsNull(size_t i) const { return values[i] == nullptr; }
  std::string_view Value(size_t i) const { return {values[i], lengths[i]}; }
};

// Rows with their column descriptions, one at a time: what the row readers and encoders
// consume (a ResultSet, or a table in a test).
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const std::vector<ColumnDesc>& Columns() const = 0;
  // The next row, nullopt at the end. A failure while fetching (lost connection, killed
  // statement) is an error, never the end of the rows. A row stays valid until the next call.
  virtual platform::Result<std::optional<RawRow>> Next() = 0;
};

class ResultSet : public RowSource {
 public:
  ~ResultSet() override;
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  const std::vector<ColumnDesc>& Columns() const override { return columns_; }
  platform::Result<std::optional<RawRow>> Next() override;

 private:
  friend class Connection;
  ResultSet(Connection& conn, void* native_result, std::vector<ColumnDesc> columns, platform::Context ctx);
  Connection& conn_;
  void* result_;  // MYSQL_RES*
  std::vector<ColumnDesc> columns_;
  platform::Context ctx_;
  platform::CancelRegistration cancel_;
  bool done_ = false;
  bool failed_ = false;
  uint64_t rows_ = 0;  // fetched so far
  std::chrono::steady_clock::time_point started_;
};

class KillTicket;
class Pool;
struct PoolKey;  // the connections kept for one ConnectParams

// Whether a statement may leave state in the session (variables, temporary tables, prepared
// statements, a transaction, session settings). A connection on which only statements marked
// kUnchanged ran goes back to its pool without the reset's round trip. Only statements this
// service wrote itself (built from rules with every name and value quoted, or constant text)
// are kUnchanged; a caller's text is always kMayChange.
enum class SessionEffect { kMayChange, kUnchanged };

// One server connection, taken from a Handle; given back to its pool or closed when destroyed.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql`, streaming its result (a statement without a result gives an empty one).
  platform::Result<std::unique_ptr<ResultSet>> Query(const platform::Context& ctx, std::string_view sql,
                                                     SessionEffect effect = SessionEffect::kMayChange);
  // Runs `sql` and discards any result.
  platform::Status Exec(const platform::Context& ctx, std::string_view sql);
  // The result columns of `sql` from the server's prepared-statement metadata, without running
  // it (none for a statement without a result). Fails as the server does on a bad statement.
  platform::Result<std::vector<ColumnDesc>> Describe(const platform::Context& ctx, std::string_view sql);
  // Runs `sql` and reads the first column of its single row as a signed integer.
  platform::Result<int64_t> QueryInt(const platform::Context& ctx, std::string_view sql,
                                     SessionEffect effect = SessionEffect::kMayChange);

  // The server's version text, e.g. "10.11.19-MariaDB-0+deb12u1".
  std::string ServerVersion() const;
  // The server status flags of the session (512: NO_BACKSLASH_ESCAPES).
  unsigned ServerStatus() const;
  // The server's id of this connection's session.
  unsigned long ServerThreadId() const;
  // The endpoint its statements are counted under in /metrics_v2 (a constant text such as
  // "aggregate"; "other" until set).
  void SetEndpoint(const char* endpoint) { endpoint_ = endpoint; }

 private:
  friend class Handle;
  friend class ResultSet;
  friend struct PoolKey;
  Connection(std::shared_ptr<PoolKey> key, void* mysql) : key_(std::move(key)), mysql_(mysql) {}
  // Marks the statement running and arms the kill on `ctx`.
  platform::CancelRegistration Arm(const platform::Context& ctx);
  void Disarm();
  // Queues KILL QUERY for the running statement, once; returns at once.
  void KillRunning();
  // Stops an unfinished statement before its result is freed: queues the KILL and waits for
  // it (a few seconds at most), else cuts the connection. True when the KILL got through.
  bool StopUnfinished();
  platform::Error LastError() const;
  // Marks the connection not reusable when the last error came from the client library.
  void NoteError();
  // Counts a statement that ended (ok, failed, or killed) after running since `started`.
  void CountStatement(std::chrono::steady_clock::time_point started, bool ok);
  // The context's error if the statement was stopped because the context ended.
  platform::Error StoppedBy(const platform::Context& ctx, platform::Error err) const;

  std::shared_ptr<PoolKey> key_;
  void* mysql_;  // MYSQL*
  std::mutex kill_mu_;
  bool running_ = false;
  bool killed_ = false;
  std::shared_ptr<KillTicket> kill_;  // set once a KILL was queued
  bool broken_ = false;
  bool session_changed_ = false;  // a statement that may leave state in the session ran
  const char* endpoint_ = "other";
};

// One request's lease on the connections of one key.
class Handle {
 public:
  // A handle without a pool: every connection is new and closed when given back.
  static platform::Result<std::unique_ptr<Handle>> Open(ConnectParams params);
  // Gives back the connection it still keeps.
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Makes sure one server connection works and keeps it for the next Acquire: an idle one that
  // is still alive, else a new one (waiting, within `ctx`, while the key is at its bound).
  platform::Status Ping(const platform::Context& ctx = platform::Context::Background());
  // Like Ping, but only with an idle connection; false (and no wait) when there is none.
  bool TakeIdle();
  // Waits (within `ctx` and the pool's wait bound) for an idle connection or a place under the
  // key's bound: true when it keeps an idle connection for the next Acquire, false when it
  // reserved a place, in which the next Acquire logs in. No login happens here, so on a fiber
  // nothing of it holds a thread.
  platform::Result<bool> Reserve(const platform::Context& ctx);
  // A server connection: the kept one, an idle one, or a new one.
  platform::Result<std::unique_ptr<Connection>> Acquire(
      const platform::Context& ctx = platform::Context::Background());
  // Gives back the kept connection; Acquire fails afterwards.
  platform::Status Close();

  const ConnectParams& params() const;

 private:
  friend class Pool;
  explicit Handle(std::shared_ptr<PoolKey> key) : key_(std::move(key)) {}

  std::shared_ptr<PoolKey> key_;
  std::mutex mu_;
  std::unique_ptr<Connection> kept_;
  bool reserved_ = false;  // a place under the bound is held for a login
  bool closed_ = false;
};

// How long resetting a returned connection's session (its role dropped, a new login on the same
// connection) may take before the connection is cut and closed instead.
constexpr auto kResetTimeout = std::chrono::seconds(5);

struct PoolOptions {
  size_t max_open = 10;  // connections open to one key at once, in use or idle
  size_t max_idle = 10;  // idle connections kept per key
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);  // an idle connection closes after
  std::chrono::milliseconds wait_bound = std::chrono::seconds(5);    // for a connection at the bound
  // A connection is not reused once this long after its login (zero: no limit).
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(10);
};

// No connection of a key came free within the pool's wait bound: a capacity limit of the
// service (503), not a fault of the caller.
class PoolExhausted : public platform::ErrorNode {
 public:
  PoolExhausted(size_t max_open, std::chrono::milliseconds waited) : max_open_(max_open), waited_(waited) {}
  std::string Text() const override {
    return "all " + std::to_string(max_open_) +
           " connections to this server are in use (database.max_opened_connections); none was free within " +
           std::to_string(waited_.count() / 1000) + " s";
  }
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  size_t max_open_;
  std::chrono::milliseconds waited_;
};

// Server connections kept per key. Closing it (or destroying it) closes every idle connection;
// connections still in use close when they come back.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A lease on the connections of `params` (checked for NUL characters; no connection yet).
  platform::Result<std::unique_ptr<Handle>> Lease(ConnectParams params);
  void Close();

  const PoolOptions& options() const { return options_; }

 private:
  void ReapIdle();
  PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::shared_ptr<PoolKey>> keys_;
  std::thread reaper_;
};

// The data source's figures for /metrics_v2, summed over the process: the pool's open and
// idle connections, waits, opened and closed connections (by reason); statements run and
// their duration (by endpoint and outcome); statements killed; connect failures (by kind).
std::shared_ptr<platform::prometheus::Collector> MetricsCollector();

// A connection attempt that failed with `err` (or that ran out of time, when `timed_out`).
void CountConnectFailure(const platform::Error& err, bool timed_out = false);

// KILL QUERY statements queued since the process started (each is one side login).
uint64_t KillsQueued();

// Process-wide client library setup; call once in main before threads start.
void LibraryInit();
void LibraryEnd();

}  // namespace plugin_service
