// The MySQL data source: self-description, connection check, table list, query columns, the
// load-data stream, row pages with totals, aggregates and their counts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/database-mysql/plugin-service/plugin_service.h"
#include "internal/plugin-use-case/plugin_use_case.h"

namespace plugin_use_case_mysql {

namespace pc = tools::plugin_client;

// The whole result of `sql` as row objects; absent when the result has no rows. Stops (and
// stops the statement) when `ctx` ends; a failure while fetching is an error.
platform::Result<std::optional<std::vector<pc::Row>>> scanRows(
    const platform::Context& ctx, plugin_service::Connection& conn, const std::string& sql,
    plugin_service::SessionEffect effect = plugin_service::SessionEffect::kMayChange);
// The rows of `source` as row objects, as scanRows reads them.
platform::Result<std::optional<std::vector<pc::Row>>> readRows(const platform::Context& ctx,
                                                                plugin_service::RowSource& source);
// The rows of `source` as load-data chunks of `n` rows (all in one when `n` is 0): every full
// chunk is emitted, the last one (marked complete) is returned for the caller to send once it
// has let go of the source. Nothing when `ctx` ended (stop quietly); a failure while reading is
// an error.
platform::Result<std::optional<pc::DataChunk>> streamChunks(const platform::Context& ctx,
                                                            plugin_service::RowSource& source, size_t n,
                                                            const plugin_use_case::LoadDataStream::EmitChunk& emit);

// "x" → `x`, "t.x" → `t`.`x`, "s.t.x" → `s`.`t`.`x`, anything else one quoted name.
std::string QuoteOrderBy(const std::string& order_by);

class UseCase : public plugin_use_case::TabularSourceInterface, public plugin_use_case::DatabaseInterface {
 public:
  explicit UseCase(plugin_service::Interface& service) : service_(service) {}

  platform::Status CheckConnection(const platform::Context& ctx, const pc::ConnectRequest& req) override;
  platform::Result<pc::GetColumnsResponse> GetColumns(const platform::Context& ctx,
                                                      const pc::GetColumnsRequest& req) override;
  pc::InfoResponse Info(const platform::Context& ctx) override;
  std::unique_ptr<plugin_use_case::LoadDataStream> LoadData(const platform::Context& ctx,
                                                            const pc::LoadDataRequest& req) override;
  platform::Result<pc::GetRowsResponse> GetRows(const platform::Context& ctx, const pc::GetRowsRequest& req) override;
  platform::Result<pc::GetAggregateResponse> Aggregate(const platform::Context& ctx,
                                                       const pc::GetAggregateRequest& req) override;
  std::vector<std::string> AggregateFuncsImplemented() override;
  platform::Result<pc::CountAggregateResponse> CountAggregate(const platform::Context& ctx,
                                                              const pc::CountAggregateRequest& req) override;
  pc::GetDSNResponse GetDsn(const pc::GetDSNRequest& req) override;
  platform::Result<pc::TableListResponse> TableList(const platform::Context& ctx,
                                                    const pc::TableListRequest& req) override;

 private:
  plugin_service::Interface& service_;
};

// Translates a MySQL server error: a syntax error (1064) into a "validation error"
// ServiceError with the "query" entry, any other server error into a "bad request" one.
platform::Error parseError(const platform::Error& err);

}  // namespace plugin_use_case_mysql
