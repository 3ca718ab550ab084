// The MySQL connection service: connection fields → DSN and checked connection handles (leases
// on a pool of server connections kept per server and login); the query text of the query
// fields; base types of MySQL type names.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database-mysql/plugin-service/mysql.h"
#include "libs/tools/types/types.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace plugin_service {

using FieldValues = std::vector<tools::types::FieldValue>;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::string GetDSN(const FieldValues& connect_fields) const = 0;
  // A checked handle on the pool's connections of these fields.
  virtual platform::Result<std::unique_ptr<Handle>> Connect(const platform::Context& ctx,
                                                            const FieldValues& connect_fields) = 0;
  // A checked handle on a new connection of its own, outside the pool: proves the fields now.
  virtual platform::Result<std::unique_ptr<Handle>> ConnectFresh(const platform::Context& ctx,
                                                                 const FieldValues& connect_fields) = 0;
  virtual platform::Status CloseConnect(std::unique_ptr<Handle> handle) = 0;
  virtual std::string PrepareSql(const FieldValues& query_fields) const = 0;
  virtual std::string Subquery(const std::string& sql) const = 0;
  virtual tools::types::ColumnType DetectBaseType(const std::string& type_name) const = 0;
  virtual bool ExcludeType(const std::string& type_name) const = 0;
};

struct ServiceOptions {
  PoolOptions pool;
  TlsSettings tls;
};

class Service : public Interface {
 public:
  explicit Service(ServiceOptions options = {});
  // Waits for connection attempts that are still under way, then closes the pool.
  ~Service() override;

  std::string GetDSN(const FieldValues& connect_fields) const override;
  // A checked handle within 20 s (or until ctx ends): at once with an idle connection that is
  // still alive, else with a new one. A late connection goes back to the pool on arrival.
  platform::Result<std::unique_ptr<Handle>> Connect(const platform::Context& ctx,
                                                    const FieldValues& connect_fields) override;
  platform::Result<std::unique_ptr<Handle>> ConnectFresh(const platform::Context& ctx,
                                                         const FieldValues& connect_fields) override;
  platform::Status CloseConnect(std::unique_ptr<Handle> handle) override;
  std::string PrepareSql(const FieldValues& query_fields) const override;
  // A line feed ends a trailing "--" or "#" comment of the caller before the closing
  // parenthesis.
  std::string Subquery(const std::string& sql) const override { return "(" + sql + "\n) t "; }
  tools::types::ColumnType DetectBaseType(const std::string& type_name) const override;
  bool ExcludeType(const std::string& type_name) const override;

  // The time bound of Connect (20 s; shorter in tests).
  void SetConnectBound(std::chrono::milliseconds bound) { connect_bound_ = bound; }

 private:
  void ReapFinished();
  // Checks `handle` (an idle connection, else a new one within the bound); closes it on failure.
  platform::Result<std::unique_ptr<Handle>> Check(const platform::Context& ctx,
                                                  platform::Result<std::unique_ptr<Handle>> handle);
  // Opens a connection of `handle` beside the caller, which waits until `deadline` at most (the
  // attempt goes on alone after that, and gives the handle up itself).
  platform::Result<std::unique_ptr<Handle>> OpenBeside(const platform::Context& ctx, std::unique_ptr<Handle> handle,
                                                       platform::Clock::time_point deadline);
  const TlsSettings tls_;
  Pool pool_;
  std::chrono::milliseconds connect_bound_{20000};
  std::mutex mu_;
  struct Attempt;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

// The connect fields' parameters (values trimmed of white space).
ConnectParams ParamsOf(const FieldValues& connect_fields);

}  // namespace plugin_service
