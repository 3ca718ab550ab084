// The MySQL connection service: connection fields → DSN and checked connection handles; the
// query text of the query fields; base types of MySQL type names.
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
  virtual platform::Result<std::unique_ptr<Handle>> Connect(const platform::Context& ctx,
                                                            const FieldValues& connect_fields) = 0;
  virtual platform::Status CloseConnect(std::unique_ptr<Handle> handle) = 0;
  virtual std::string PrepareSql(const FieldValues& query_fields) const = 0;
  virtual std::string Subquery(const std::string& sql) const = 0;
  virtual tools::types::ColumnType DetectBaseType(const std::string& type_name) const = 0;
  virtual bool ExcludeType(const std::string& type_name) const = 0;
};

class Service : public Interface {
 public:
  Service() = default;
  // Waits for connection attempts that are still under way.
  ~Service() override;

  std::string GetDSN(const FieldValues& connect_fields) const override;
  // A checked handle within 20 s (or until ctx ends). A late handle is closed on arrival.
  platform::Result<std::unique_ptr<Handle>> Connect(const platform::Context& ctx,
                                                    const FieldValues& connect_fields) override;
  platform::Status CloseConnect(std::unique_ptr<Handle> handle) override;
  std::string PrepareSql(const FieldValues& query_fields) const override;
  std::string Subquery(const std::string& sql) const override { return "(" + sql + ") t "; }
  tools::types::ColumnType DetectBaseType(const std::string& type_name) const override;
  bool ExcludeType(const std::string& type_name) const override;

  // The time bound of Connect (20 s; shorter in tests).
  void SetConnectBound(std::chrono::milliseconds bound) { connect_bound_ = bound; }

 private:
  void ReapFinished();
  std::chrono::milliseconds connect_bound_{20000};
  std::mutex mu_;
  struct Attempt;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

// The connect fields' parameters (values trimmed of white space).
ConnectParams ParamsOf(const FieldValues& connect_fields);

}  // namespace plugin_service
