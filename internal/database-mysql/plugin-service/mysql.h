// A thin MySQL client over MariaDB Connector/C: handles, server connections, streamed
// results, and statements bound to a Context.
//
// A `Handle` stands for one server and one login; it opens server connections on demand
// (`Acquire`), so several statements can run at once, and `Close` closes them all. A statement
// run with `Query` is bound to a Context: when the context ends, `KILL QUERY <thread id>` is
// sent from a side connection, so the server stops working at once, and the running call
// returns the context's error. A `ResultSet` streams rows as they are consumed; destroying an
// unfinished one kills its statement first, so that nothing drains the rest of a large result.
//
// The client library's header stays in mysql.cpp. Thread-safety: a Handle may be used from
// several threads; a Connection and its ResultSet belong to one thread at a time.
//
// Cancel callbacks never block: they queue the KILL with a killer of its own (a few threads,
// short connect and read limits, failures logged). A connection that a KILL was sent for is
// closed, never reused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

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

struct ConnectParams {
  std::string user;
  std::string password;
  std::string host;      // "" means 127.0.0.1; always TCP
  std::string port;      // decimal text; checked when connecting
  std::string database;  // "" for none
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

class ResultSet {
 public:
  ~ResultSet();
  ResultSet(const ResultSet&) = delete;
  ResultSet& operator=(const ResultSet&) = delete;

  const std::vector<ColumnDesc>& Columns() const { return columns_; }
  // The next row, nullopt at the end. A failure while fetching (lost connection, killed
  // statement) is an error, never the end of the result.
  platform::Result<std::optional<RawRow>> Next();

 private:
  friend class Connection;
  ResultSet(Connection& conn, void* native_result, std::vector<ColumnDesc> columns, platform::Context ctx);
  Connection& conn_;
  void* result_;  // MYSQL_RES*
  std::vector<ColumnDesc> columns_;
  platform::Context ctx_;
  platform::CancelRegistration cancel_;
  bool done_ = false;
};

class Handle;
class KillTicket;

// One server connection, taken from a Handle and given back when destroyed.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql`, streaming its result (a statement without a result gives an empty one).
  platform::Result<std::unique_ptr<ResultSet>> Query(const platform::Context& ctx, std::string_view sql);
  // Runs `sql` and discards any result.
  platform::Status Exec(const platform::Context& ctx, std::string_view sql);
  // The result columns of `sql` from the server's prepared-statement metadata, without running
  // it (none for a statement without a result). Fails as the server does on a bad statement.
  platform::Result<std::vector<ColumnDesc>> Describe(const platform::Context& ctx, std::string_view sql);
  // Runs `sql` and reads the first column of its single row as a signed integer.
  platform::Result<int64_t> QueryInt(const platform::Context& ctx, std::string_view sql);

  // The server's version text, e.g. "10.11.19-MariaDB-0+deb12u1".
  std::string ServerVersion() const;
  // The server status flags of the session (512: NO_BACKSLASH_ESCAPES).
  unsigned ServerStatus() const;

 private:
  friend class Handle;
  friend class ResultSet;
  Connection(Handle& handle, void* mysql) : handle_(handle), mysql_(mysql) {}
  // Marks the statement running and arms the kill on `ctx`.
  platform::CancelRegistration Arm(const platform::Context& ctx);
  void Disarm();
  // Queues KILL QUERY for the running statement, once; returns at once.
  void KillRunning();
  // Stops an unfinished statement before its result is freed: queues the KILL and waits for
  // it (a few seconds at most), else cuts the connection. True when the KILL got through.
  bool StopUnfinished();
  platform::Error LastError() const;
  // The context's error if the statement was stopped because the context ended.
  platform::Error StoppedBy(const platform::Context& ctx, platform::Error err) const;

  Handle& handle_;
  void* mysql_;  // MYSQL*
  std::mutex kill_mu_;
  bool running_ = false;
  bool killed_ = false;
  std::shared_ptr<KillTicket> kill_;  // set once a KILL was queued
  bool broken_ = false;
};

class Handle {
 public:
  // Checks the parameters; makes no connection yet.
  static platform::Result<std::unique_ptr<Handle>> Open(ConnectParams params);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Makes sure one server connection works (connects if there is none yet).
  platform::Status Ping();
  // A server connection: an idle one, or a new one.
  platform::Result<std::unique_ptr<Connection>> Acquire();
  // Closes every idle server connection; connections still out close when given back.
  platform::Status Close();

  const ConnectParams& params() const { return params_; }

 private:
  friend class Connection;
  explicit Handle(ConnectParams params) : params_(std::move(params)) {}
  platform::Result<void*> NewNative() const;
  void GiveBack(void* mysql, bool broken);

  ConnectParams params_;
  std::mutex mu_;
  std::vector<void*> idle_;
  bool closed_ = false;
};

// KILL QUERY statements queued since the process started (each is one side login).
uint64_t KillsQueued();

// Process-wide client library setup; call once in main before threads start.
void LibraryInit();
void LibraryEnd();

}  // namespace plugin_service
