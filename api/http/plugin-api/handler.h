// The connector endpoints: bind the request, call one data-source operation, write the
// answer. An endpoint whose capability the data source lacks answers 501 with an empty body
// without reading the request body.
#pragma once

#include "internal/plugin-use-case/plugin_use_case.h"
#include "internal/tools/rest-service/rest_service.h"
#include "platform/http/http.h"

namespace plugin_api {

class Handler {
 public:
  // `data_source` may be null: every endpoint then answers 501.
  Handler(const rest_service::Service& service, plugin_use_case::Interface* data_source)
      : service_(service), ds_(data_source) {}

  void Info(platform::http::Exchange& ex);
  void CheckConnection(platform::http::Exchange& ex);
  void GetColumns(platform::http::Exchange& ex);
  void LoadDataMiddleware(platform::http::Exchange& ex);
  void LoadData(platform::http::Exchange& ex);
  void GetRows(platform::http::Exchange& ex);
  void Aggregate(platform::http::Exchange& ex);
  void CountAggregate(platform::http::Exchange& ex);
  void TableList(platform::http::Exchange& ex);
  void GetDsn(platform::http::Exchange& ex);
  void AggregateFuncsImplemented(platform::http::Exchange& ex);
  void DatasetList(platform::http::Exchange& ex);
  void DatasetTable(platform::http::Exchange& ex);
  // Whether the data source offers the dataset routes; without, they answer 501 at once.
  bool OffersDatasetList() const;
  bool OffersDatasetTable() const;

 private:
  template <class T>
  T* Capability(platform::http::Exchange& ex);
  void Fail(platform::http::Exchange& ex, const platform::Error& err);
  // Reads the body into `req` (answering the failure if it does not bind), then frees the body.
  template <class R>
  bool Bind(platform::http::Exchange& ex, R& req);
  template <class R>
  void Answer(platform::http::Exchange& ex, const platform::Result<R>& result);

  const rest_service::Service& service_;
  plugin_use_case::Interface* ds_;
};

// Writes a stream's chunks as JSON lines, one write each. A partial chunk is a piece of a
// line that the next chunk continues (the rows of a load-data with limit 0 as they arrive).
class ChunkLines {
 public:
  explicit ChunkLines(platform::http::ResponseWriter& w) : w_(w) {}
  platform::Status Write(const tools::plugin_client::DataChunk& chunk);
  // Ends a line whose pieces went out but whose last chunk never came, as a valid line that
  // is not complete.
  platform::Status EndOpenLine();

 private:
  platform::http::ResponseWriter& w_;
  bool open_ = false;
};

}  // namespace plugin_api
