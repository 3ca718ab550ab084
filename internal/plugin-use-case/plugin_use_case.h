// The capability interfaces of a data source.
//
// Handlers hold the data source as `Interface` and ask at request time whether it also offers
// a wider interface (`As<T>`); every operation receives the request's context.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/tools/remote/plugin-client/plugin_client.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/core/sync.h"
#include "platform/json/value.h"

namespace plugin_use_case {

namespace pc = tools::plugin_client;

// How a load-data stream ended, decided once, by the stream itself: its complete chunk was
// handed over (kComplete); a failure ended it, which the client is told as the stream's last
// line (kFailed); or its request ended first, because the client left or the service is
// stopping (kCut). `err` tells why it failed or was cut.
struct StreamOutcome {
  enum class End { kComplete, kFailed, kCut };
  End end = End::kComplete;
  platform::Error err;
};

// The chunks (and at most one error) of one load-data request. The consumer runs the producer
// on its own thread and takes each chunk as it is made: the consumer's writes pace the
// producer, and no chunk waits in between.
class LoadDataStream {
 public:
  // What a producer calls to hand over a chunk; fails once the consumer can take no more.
  using EmitChunk = std::function<platform::Status(pc::DataChunk)>;
  // The producer: emits chunks (ending a successful run with a complete one) and returns the
  // error that ended it, if any. It must return promptly once `ctx` ends.
  using Producer = std::function<platform::Status(const platform::Context& ctx, const EmitChunk& emit)>;
  // Told the outcome once the stream has ended (the data source counts its streams).
  using OnEnd = std::function<void(const StreamOutcome&)>;

  LoadDataStream(const platform::Context& ctx, Producer producer, OnEnd on_end = nullptr)
      : ctx_(ctx), producer_(std::move(producer)), on_end_(std::move(on_end)) {}

  // Runs the producer with `sink` as its emit function, under the context given at
  // construction, and tells how the stream ended.
  StreamOutcome Run(const EmitChunk& sink);

 private:
  platform::Context ctx_;
  Producer producer_;
  OnEnd on_end_;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual platform::Status CheckConnection(const platform::Context& ctx, const pc::ConnectRequest& req) = 0;
  virtual platform::Result<pc::GetColumnsResponse> GetColumns(const platform::Context& ctx,
                                                              const pc::GetColumnsRequest& req) = 0;
  virtual pc::InfoResponse Info(const platform::Context& ctx) = 0;
  virtual std::unique_ptr<LoadDataStream> LoadData(const platform::Context& ctx, const pc::LoadDataRequest& req) = 0;

  // The wider interface `T` if this data source offers it, else nullptr.
  template <class T>
  T* As() {
    return dynamic_cast<T*>(this);
  }
};

class TabularSourceInterface : public virtual Interface {
 public:
  virtual platform::Result<pc::GetRowsResponse> GetRows(const platform::Context& ctx, const pc::GetRowsRequest& req) = 0;
};

class DatabaseInterface : public virtual Interface {
 public:
  virtual platform::Result<pc::GetAggregateResponse> Aggregate(const platform::Context& ctx,
                                                               const pc::GetAggregateRequest& req) = 0;
  virtual std::vector<std::string> AggregateFuncsImplemented() = 0;
  virtual platform::Result<pc::CountAggregateResponse> CountAggregate(const platform::Context& ctx,
                                                                      const pc::CountAggregateRequest& req) = 0;
  virtual pc::GetDSNResponse GetDsn(const pc::GetDSNRequest& req) = 0;
  // Takes the request's context too, so that its statements end with the request.
  virtual platform::Result<pc::TableListResponse> TableList(const platform::Context& ctx,
                                                            const pc::TableListRequest& req) = 0;
};

class ApiInterfaceList : public virtual Interface {
 public:
  virtual platform::Result<pc::DatasetListResponse> DatasetList(const platform::Context& ctx,
                                                                const pc::DatasetListRequest& req) = 0;
};

class ApiInterfaceTable : public virtual Interface {
 public:
  virtual platform::Result<pc::DatasetTableResponse> DatasetTable(const platform::Context& ctx,
                                                                  const pc::DatasetTableRequest& req) = 0;
};

// A readable byte stream that must be closed.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // The bytes put into `buf`; 0 at the end.
  virtual platform::Result<size_t> Read(char* buf, size_t size) = 0;
  virtual platform::Status Close() = 0;
};

struct ExportColumnInfo {
  std::string Name;
  std::string ColumnType;
};

using ExportRow = std::vector<platform::json::Value>;

struct ExportParams {
  std::vector<ExportColumnInfo> ColumnsInfo;
  // The rows, in order; the queue ends (Pop gives nullopt) after the last row.
  platform::BoundedQueue<ExportRow>* RowsChan = nullptr;
};

struct ArchiveParams {
  std::string ID;
  std::string NewPageName;
};

// A row whose column count differs from the column list's.
class ColumnNumberMismatchError : public platform::ErrorNode {
 public:
  ColumnNumberMismatchError(int64_t expected, int64_t actual) : NumOfColumnsExpected(expected), NumOfColumnsActual(actual) {}
  std::string Text() const override;
  int64_t NumOfColumnsExpected;
  int64_t NumOfColumnsActual;
};

// "archive not exist or in use"; exporters return it and handlers recognise it by identity.
extern const platform::Error kArchiveNotExist;

// The exporter capability (independent of Interface).
class ExporterInterface {
 public:
  virtual ~ExporterInterface() = default;
  virtual platform::Result<std::string> CreateArchive(const platform::Context& ctx) = 0;
  virtual platform::Result<std::unique_ptr<ReadCloser>> DownloadArchive(const platform::Context& ctx,
                                                                        const std::string& id) = 0;
  virtual platform::Result<std::unique_ptr<ReadCloser>> Export(const platform::Context& ctx, const ExportParams& params) = 0;
  virtual platform::Status ExportToArchive(const platform::Context& ctx, const ArchiveParams& archive,
                                           const ExportParams& params) = 0;
};

}  // namespace plugin_use_case
