// Request and response records of the connector protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/tools/remote/plugin-client/data_type.h"
#include "libs/tools/types/types.h"

namespace tools::plugin_client {

using platform::json::Field;
using types::List;


// The pattern shared by the records below: kName holds the record's name as text, and Fields()
// pairs each JSON key with a pointer to its member. The key is the wire name, so renaming a member
// alone does not change the protocol, while changing the string does. A member without an entry in
// Fields() is not part of the JSON.
struct ConnectRequest {
  static constexpr std::string_view kName = "ConnectRequest";
  List<types::FieldValue> connect_fields;
  static constexpr auto Fields() { return std::tuple{Field("connect_fields", &ConnectRequest::connect_fields)}; }
};

struct GetDSNRequest {
  static constexpr std::string_view kName = "GetDSNRequest";
  List<types::FieldValue> connect_fields;
  static constexpr auto Fields() { return std::tuple{Field("connect_fields", &GetDSNRequest::connect_fields)}; }
};

struct GetDSNResponse {
  static constexpr std::string_view kName = "GetDSNResponse";
  std::string DSN;
  // The key is upper case, unlike the snake-case keys of most neighbours.
  static constexpr auto Fields() { return std::tuple{Field("DSN", &GetDSNResponse::DSN)}; }
};

struct GetColumnsRequest {
  static constexpr std::string_view kName = "GetColumnsRequest";
  List<types::FieldValue> connect_fields;
  List<types::FieldValue> query_fields;
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &GetColumnsRequest::connect_fields),
                      Field("query_fields", &GetColumnsRequest::query_fields)};
  }
};

struct GetColumnsResponse {
  static constexpr std::string_view kName = "GetColumnsResponse";
  List<types::ColumnInfo> columns;
  // Optional, so that "no progress type" can be told apart from each real value.
  std::optional<types::ProgressType> progress_type;
  static constexpr auto Fields() {
    return std::tuple{Field("columns", &GetColumnsResponse::columns),
                      Field("progress_type", &GetColumnsResponse::progress_type)};
  }
};

// Carries the column list along with the two field lists, so the request itself says which columns
// are meant.
struct LoadDataRequest {
  static constexpr std::string_view kName = "LoadDataRequest";
  List<types::FieldValue> connect_fields;
  List<types::FieldValue> query_fields;
  List<types::ColumnInfo> columns;
  // Starts at 0, the value for which DataChunk describes one line written piece by piece as the
  // rows arrive.
  int64_t limit = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &LoadDataRequest::connect_fields),
                      Field("query_fields", &LoadDataRequest::query_fields),
                      Field("columns", &LoadDataRequest::columns), Field("limit", &LoadDataRequest::limit)};
  }
};

// One message of a load-data stream. `data` holds either rows or text that is already encoded; the
// encoder copies such text unchanged and unchecked, which is what lets a chunk carry a fragment
// that is not valid JSON by itself. A chunk whose `data` was never set writes null there, not an
// empty array.
struct DataChunk {
  static constexpr std::string_view kName = "DataChunk";
  DataType data;
  int64_t progress = 0;
  int64_t total = 0;
  bool complete = false;
  std::string error;
  // Not on the wire: the rows in `data` (already encoded) are a piece of one line that the
  // next chunk continues (a load-data with limit 0 writes its one line as the rows arrive).
  bool partial = false;
  // `partial` has no entry here, and that alone keeps it off the wire. Code that passes chunks on
  // inside the process has to look at the member itself.
  static constexpr auto Fields() {
    return std::tuple{Field("data", &DataChunk::data), Field("progress", &DataChunk::progress),
                      Field("total", &DataChunk::total), Field("complete", &DataChunk::complete),
                      Field("error", &DataChunk::error)};
  }
};

// Paging and sorting for a row query. As an aggregate it takes `limit` before `offset`: after the
// two field lists, 50, 100 means limit 50 and offset 100. TableListRequest has these two the other
// way round.
struct GetRowsRequest {
  static constexpr std::string_view kName = "GetRowsRequest";
  List<types::FieldValue> connect_fields;
  List<types::FieldValue> query_fields;
  int64_t limit = 0;
  int64_t offset = 0;
  std::string order_by;
  // The braces value-initialise the member, so it has a defined value even if nobody sets it.
  types::SortOrder sort_order{};
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &GetRowsRequest::connect_fields),
                      Field("query_fields", &GetRowsRequest::query_fields),
                      Field("limit", &GetRowsRequest::limit), Field("offset", &GetRowsRequest::offset),
                      Field("order_by", &GetRowsRequest::order_by),
                      Field("sort_order", &GetRowsRequest::sort_order)};
  }
};

// `rows` is a DataType, so encoding a const response may still change it: NaN and infinite doubles
// in the rows are replaced by null. Do not encode the same object from two threads at once. Rows
// that were never set are written as null, an empty list as [].
struct GetRowsResponse {
  static constexpr std::string_view kName = "GetRowsResponse";
  DataType rows;
  // A number of its own: nothing in this record ties it to the length of `rows`, so whoever fills
  // the record must set it.
  int64_t total = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("rows", &GetRowsResponse::rows), Field("total", &GetRowsResponse::total)};
  }
};

// Here `offset` comes before `limit`, the reverse of GetRowsRequest. In a positional initialiser
// 100, 50 after the connect fields means offset 100 and limit 50; naming the members avoids a
// mix-up that would compile without complaint.
struct TableListRequest {
  static constexpr std::string_view kName = "TableListRequest";
  List<types::FieldValue> connect_fields;
  int64_t offset = 0;
  int64_t limit = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &TableListRequest::connect_fields),
                      Field("offset", &TableListRequest::offset), Field("limit", &TableListRequest::limit)};
  }
};

// Declared ahead of TableListResponseTable, which holds a list of it; the table record in turn
// precedes the response that lists tables.
struct TableListResponseTableColumn {
  static constexpr std::string_view kName = "TableListResponseTableColumn";
  std::string name;
  std::string type;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &TableListResponseTableColumn::name),
                      Field("type", &TableListResponseTableColumn::type)};
  }
};

struct TableListResponseTable {
  static constexpr std::string_view kName = "TableListResponseTable";
  std::string name;
  std::string scheme;
  List<TableListResponseTableColumn> columns;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &TableListResponseTable::name),
                      Field("scheme", &TableListResponseTable::scheme),
                      Field("columns", &TableListResponseTable::columns)};
  }
};

struct TableListResponse {
  static constexpr std::string_view kName = "TableListResponse";
  List<TableListResponseTable> rows;
  int64_t total = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("rows", &TableListResponse::rows), Field("total", &TableListResponse::total)};
  }
};

// Has the same two members as CountAggregateRequest, yet stays a separate type with its own kName
// and its own Decode instantiation. A field added to one does not reach the other.
struct GetAggregateRequest {
  static constexpr std::string_view kName = "GetAggregateRequest";
  List<types::FieldValue> connect_fields;
  List<types::Rule> rule_group;
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &GetAggregateRequest::connect_fields),
                      Field("rule_group", &GetAggregateRequest::rule_group)};
  }
};

// Rows written without the row list's special handling of non-finite doubles.
struct GetAggregateResponse {
  static constexpr std::string_view kName = "GetAggregateResponse";
  List<Row> rows;
  static constexpr auto Fields() { return std::tuple{Field("rows", &GetAggregateResponse::rows)}; }
};

struct CountAggregateRequest {
  static constexpr std::string_view kName = "CountAggregateRequest";
  List<types::FieldValue> connect_fields;
  List<types::Rule> rule_group;
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &CountAggregateRequest::connect_fields),
                      Field("rule_group", &CountAggregateRequest::rule_group)};
  }
};

// Holds only the count, so a caller that needs the rows as well has to use the GetAggregate pair.
struct CountAggregateResponse {
  static constexpr std::string_view kName = "CountAggregateResponse";
  int64_t total = 0;
  static constexpr auto Fields() { return std::tuple{Field("total", &CountAggregateResponse::total)}; }
};

// The only record with lower-camel-case keys.
struct DatasetListRequest {
  static constexpr std::string_view kName = "DatasetListRequest";
  List<types::FieldValue> connectFields;
  List<types::FieldValue> queryFields;
  // The members are camel case like their keys. DatasetTableRequest carries the same two lists
  // under snake-case keys, so JSON written for one does not fit the other.
  static constexpr auto Fields() {
    return std::tuple{Field("connectFields", &DatasetListRequest::connectFields),
                      Field("queryFields", &DatasetListRequest::queryFields)};
  }
};

struct DatasetListResponse {
  static constexpr std::string_view kName = "DatasetListResponse";
  List<types::ResultDatasetList> rows;
  int64_t total = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("rows", &DatasetListResponse::rows), Field("total", &DatasetListResponse::total)};
  }
};

struct DatasetTableRequest {
  static constexpr std::string_view kName = "DatasetTableRequest";
  List<types::FieldValue> connect_fields;
  List<types::FieldValue> query_fields;
  static constexpr auto Fields() {
    return std::tuple{Field("connect_fields", &DatasetTableRequest::connect_fields),
                      Field("query_fields", &DatasetTableRequest::query_fields)};
  }
};

struct TableColumn {
  static constexpr std::string_view kName = "TableColumn";
  std::string key;
  List<types::LabelLanguage> labels;
  static constexpr auto Fields() {
    return std::tuple{Field("key", &TableColumn::key), Field("labels", &TableColumn::labels)};
  }
};

// `rows` is a plain list of Row, not a DataType. It can therefore hold no pre-encoded text, and
// encoding it does not replace non-finite doubles in the caller's rows.
struct DatasetTableResponse {
  static constexpr std::string_view kName = "DatasetTableResponse";
  List<TableColumn> columns;
  List<Row> rows;
  int64_t total = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("columns", &DatasetTableResponse::columns), Field("rows", &DatasetTableResponse::rows),
                      Field("total", &DatasetTableResponse::total)};
  }
};

struct InfoResponse {
  static constexpr std::string_view kName = "InfoResponse";
  std::string plugin_name;
  List<types::DatasourceType> datasource_types;
  std::string version;
  List<types::PluginType> type;
  std::string source_type;
  types::SourceType cache_type;
  // Starts as false, so a plugin that does not set its status reports false.
  types::PluginStatus status = false;
  List<types::FieldInfo> connect_fields;
  List<types::AdditionalFieldInfo> additional_connect_fields;
  // Starts as kFields, which a plugin with another query view has to override.
  types::PluginQueryView query_view = types::PluginQueryView::kFields;
  List<types::FieldInfo> query_fields;
  // Eleven members, eleven entries. A member added above without an entry here would compile and
  // silently be missing from the JSON.
  static constexpr auto Fields() {
    return std::tuple{Field("plugin_name", &InfoResponse::plugin_name),
                      Field("datasource_types", &InfoResponse::datasource_types),
                      Field("version", &InfoResponse::version),
                      Field("type", &InfoResponse::type),
                      Field("source_type", &InfoResponse::source_type),
                      Field("cache_type", &InfoResponse::cache_type),
                      Field("status", &InfoResponse::status),
                      Field("connect_fields", &InfoResponse::connect_fields),
                      Field("additional_connect_fields", &InfoResponse::additional_connect_fields),
                      Field("query_view", &InfoResponse::query_view),
                      Field("query_fields", &InfoResponse::query_fields)};
  }
};

}  // namespace tools::plugin_client

namespace platform::json {
// Reading is compiled once, in plugin_client.cpp.
extern template Status Decode(std::string_view, tools::plugin_client::ConnectRequest&, std::shared_ptr<const std::string>);
// Each of these lines promises a matching definition in plugin_client.cpp; without it, code that
// calls Decode for the record fails to link. Only request records are listed, so reading a
// response record would need the template's body at the place of use or a new pair of lines. The
// declarations stand after the records because they name them.
extern template Status Decode(std::string_view, tools::plugin_client::GetDSNRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::GetColumnsRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::LoadDataRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::GetRowsRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::TableListRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::GetAggregateRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::CountAggregateRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::DatasetListRequest&, std::shared_ptr<const std::string>);
extern template Status Decode(std::string_view, tools::plugin_client::DatasetTableRequest&, std::shared_ptr<const std::string>);
}  // namespace platform::json
