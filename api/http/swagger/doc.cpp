// The OpenAPI 2.0 document, derived from the wire records' own declarations so that it
// cannot drift from what the service reads and writes.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "api/http/swagger/swagger.h"
#include "config/config.h"
#include "libs/tools/remote/plugin-client/plugin_client.h"
#include "libs/tools/types/types.h"

// The operation table below leaves trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace api_http::swagger {
namespace {

using J = nlohmann::ordered_json;
namespace pc = tools::plugin_client;
namespace types = tools::types;

// A false that depends on a template parameter. A plain static_assert(false) in a discarded if
// constexpr branch may fail the build even when unused; this one fires when the branch is
// instantiated for a type that no other branch handles.
template <class>
struct Unsupported : std::false_type {};

// Definitions by name; written in name order.
struct Defs {
  // Filled as a side effect of building schemas: a name that is present counts as described and is
  // not built again. References in the document are plain text, so a name passed to Ref must end
  // up here.
  std::map<std::string, J> byName;
};

J Ref(std::string_view name) { return J{{"$ref", "#/definitions/" + std::string(name)}}; }

// An enumeration and the names of its constants.
J EnumRef(Defs& d, std::string_view name, const char* type, J values, std::vector<std::string> constants) {
  // Indexing creates a null entry for a new name, so null marks the first call, which fills it in.
  // Later calls leave the definition alone and return the reference.
  auto& def = d.byName[std::string(name)];
  if (def.is_null()) {
    // Values and constants are matched by position, so both lists need the same length and order.
    def = J{{"type", type}, {"enum", std::move(values)}, {"x-enum-varnames", std::move(constants)}};
  }
  return Ref(name);
}

// Chooses the description by C++ type, for enumerations documented as integers. The numbers and
// names are copied by hand: a new enumeration type stops the build at the static_assert, but a
// constant added to a known one goes unnoticed, so update its list here.
template <class E>
J EnumSchema(Defs& d) {
  if constexpr (std::is_same_v<E, types::ColumnType>) {
    return EnumRef(d, "ColumnType", "integer", {0, 1, 2, 3},
                   {"ColumnTypeString", "ColumnTypeNumber", "ColumnTypeDate", "ColumnTypeBoolean"});
  } else if constexpr (std::is_same_v<E, types::SortOrder>) {
    return EnumRef(d, "SortOrder", "integer", {1, 2}, {"SortOrderAsc", "SortOrderDesc"});
  } else if constexpr (std::is_same_v<E, types::ProgressType>) {
    return EnumRef(d, "ProgressType", "integer", {1, 2}, {"ProgressTypeBytes", "ProgressTypeRows"});
  } else if constexpr (std::is_same_v<E, types::PluginQueryView>) {
    return EnumRef(d, "PluginQueryView", "integer", {0, 1, 2, 3, 4, 5},
                   {"PluginQueryViewFields", "PluginQueryViewFile", "PluginQueryViewList", "PluginQueryViewMultiList",
                    "PluginQueryViewPaginatedList", "PluginQueryViewTable"});
  } else {
    static_assert(Unsupported<E>::value, "an enumeration without a description");
  }
}

// The text enumerations are plain strings in C++; the fields that hold them are named here.
J PluginTypeRef(Defs& d) {
  return EnumRef(d, "PluginType", "string", {"source", "dataset", "reader"},
                 {"PluginTypeSource", "PluginTypeDataset", "PluginTypeDataReader"});
}
J PluginFileTypeRef(Defs& d) { return EnumRef(d, "PluginFileType", "string", {".json"}, {"PluginFileTypeJson"}); }
J SourceTypeRef(Defs& d) {
  return EnumRef(d, "SourceType", "string",
                 {"xls", "xml", "csv", "json", "mongo", "clickhouse", "postgres", "mysql", "sqlserver", "bigquery",
                  "vertica", "mssql", "oracle", "ydb"},
                 {"SourceTypeXLS", "SourceTypeXML", "SourceTypeCSV", "SourceTypeJSON", "SourceTypeMongo",
                  "SourceTypeClickHouse", "SourceTypePostgres", "SourceTypeMySql", "SourceTypeSqlServer",
                  "SourceTypeBigQuery", "SourceTypeVertica", "SourceTypeMSSql", "SourceTypeOracle", "SourceTypeYDB"});
}
J ArrayOf(J items) { return J{{"type", "array"}, {"items", std::move(items)}}; }

// Looks a field up by its record's kName and its key on the wire, since its C++ type would yield a
// bare string. The result replaces the field's whole schema, so list fields are wrapped in ArrayOf
// here. Renaming a record or key without changing this table quietly turns the field back into
// plain text.
std::optional<J> TextEnumField(Defs& d, std::string_view record, std::string_view key) {
  if (record == "InfoResponse" && key == "type") return ArrayOf(PluginTypeRef(d));
  if (record == "InfoResponse" && key == "cache_type") return SourceTypeRef(d);
  if (record == "FieldInfo" && key == "file_type") return ArrayOf(PluginFileTypeRef(d));
  return std::nullopt;
}

// Column names depend on the query, so none can be listed; the empty additionalProperties schema
// admits any value under any name.
J RowObject() { return J{{"type", "object"}, {"additionalProperties", J::object()}}; }

// A member that may be null on the wire, in the OpenAPI 2.0 convention generators read. A
// reference cannot carry siblings, so it is wrapped.
J Nullable(J schema) {
  // A reference to R becomes an object with x-nullable true and an allOf list holding that one
  // reference; an inline schema takes the flag beside its type.
  if (schema.contains("$ref")) return J{{"x-nullable", true}, {"allOf", J::array({std::move(schema)})}};
  schema["x-nullable"] = true;
  return schema;
}

// Declared ahead because RecordRef and Schema call each other: a record's fields need schemas, and
// a field may itself be a record.
template <class T>
J Schema(Defs& d);

// Describes a record on first use and returns a plain reference from then on. No member is listed
// as required, so the document does not say which fields a request must carry.
template <platform::json::Record T>
J RecordRef(Defs& d) {
  const std::string name(T::kName);
  if (d.byName.count(name)) return Ref(name);
  // Without this entry, a record that holds a vector of itself would miss the check above on the
  // inner call and recurse until the stack ran out.
  d.byName[name] = J::object();  // reserved: a record may contain itself
  J properties = J::object();
  std::apply(
      [&](const auto&... field) {
        auto add = [&](const auto& f) {
          if (f.key.empty()) return;  // filled from the route, not the body
          using M = typename std::decay_t<decltype(f)>::Member;
          std::optional<J> text_enum = TextEnumField(d, T::kName, f.key);
          // TextEnumField does not see the member's type, so an optional one gets its null flag
          // here; on the other path Schema adds it.
          if (text_enum && platform::json::IsOptional<M>::value) text_enum = Nullable(std::move(*text_enum));
          properties[std::string(f.key)] = text_enum ? *text_enum : Schema<M>(d);
        };
        (add(field), ...);
      },
      T::Fields());
  d.byName[name] = J{{"type", "object"}, {"properties", std::move(properties)}};
  return Ref(name);
}

// Maps a C++ member type to its schema at compile time, recursing through optionals and vectors.
// For an optional vector of strings, the optional branch calls Nullable on ArrayOf of a string
// schema, giving type array, items of type string and x-nullable true. Record types end in
// RecordRef, which also registers their definition in d.
template <class T>
J Schema(Defs& d) {
  if constexpr (platform::json::IsOptional<T>::value) {
    // An absent optional member is written as null, and null is read as absent.
    return Nullable(Schema<typename T::value_type>(d));
  } else if constexpr (platform::json::IsVector<T>::value) {
    return ArrayOf(Schema<typename T::value_type>(d));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return J{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is an integral type in C++, so this branch must come before is_integral_v, or booleans
    // would be documented as integers.
    return J{{"type", "boolean"}};
  } else if constexpr (std::is_enum_v<T>) {
    return EnumSchema<T>(d);
  } else if constexpr (std::is_integral_v<T>) {
    return J{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return J{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, platform::json::Value> || std::is_same_v<T, platform::json::FreeValue>) {
    return J::object();  // any JSON value
  } else if constexpr (std::is_same_v<T, pc::DataType>) {
    return Nullable(ArrayOf(RowObject()));  // no rows: null
  } else if constexpr (std::is_same_v<T, pc::Row>) {
    return RowObject();
  } else if constexpr (platform::json::Record<T>) {
    return RecordRef<T>(d);
  } else {
    static_assert(Unsupported<T>::value, "a field type without a schema");
  }
}

// Records of the error answer and the operational endpoints, which are written by hand.
void AddAnswerRecords(Defs& d) {
  // OperationJson and Build refer to these three by name without a check. Nothing here ties them
  // to the code that writes the answers, so a change to those fields must be repeated by hand. The
  // empty errors schema admits any value.
  d.byName["ResponseError"] = J{{"type", "object"},
                                {"properties",
                                 {{"code", {{"type", "string"}}},
                                  {"httpCode", {{"type", "integer"}}},
                                  {"title", {{"type", "string"}}},
                                  {"message", {{"type", "string"}}},
                                  {"error", {{"type", "string"}}},
                                  {"errors", J::object()},
                                  {"traceID", {{"type", "string"}}}}}};
  d.byName["ResponseBody"] = J{
      {"type", "object"}, {"properties", {{"version", {{"type", "string"}}}, {"success", {{"type", "integer"}}}}}};
  d.byName["ResponseMetrics"] = J{
      {"type", "object"}, {"properties", {{"cpu", {{"type", "number"}}}, {"memory", {{"type", "number"}}}}}};
}

// Build fills this by position, so the member order matters: a new member belongs at the end, and
// a row that sets a late member must spell out those before it. A row that stops early gets the
// defaults, such as JSON in both directions.
struct Operation {
  const char* method;
  const char* path;
  const char* tag;
  const char* summary;
  const char* description;
  // Empty means no body parameter, and then consumes is not written either.
  std::optional<J> body;                       // the body parameter's schema
  std::optional<J> ok;                         // the 200 answer's schema
  bool binds_body = false;                     // a 400 answer with ResponseError
  std::vector<const char*> path_params;        // text path parameters
  std::vector<const char*> produces = {"application/json"};
  std::vector<const char*> consumes = {"application/json"};
  bool not_offered = false;  // the MySQL source answers 501 without a body
};

J OperationJson(const Operation& op) {
  J o = J::object();
  o["description"] = op.description;
  // The archive creation and download rows have no body; they name a consumes value just to reach
  // not_offered, and it is not written out.
  if (op.body) o["consumes"] = op.consumes;
  o["produces"] = op.produces;
  o["tags"] = {op.tag};
  o["summary"] = op.summary;
  J params = J::array();
  // Path parameters are marked required because OpenAPI 2.0 demands it; the names must match the
  // braces in the path, as in {id}.
  for (const char* name : op.path_params) {
    params.push_back({{"type", "string"}, {"description", name}, {"name", name}, {"in", "path"}, {"required", true}});
  }
  if (op.body) {
    params.push_back({{"description", "request body"}, {"name", "request"}, {"in", "body"}, {"required", true},
                      {"schema", *op.body}});
  }
  if (!params.empty()) o["parameters"] = params;
  J responses = J::object();
  J ok = {{"description", "OK"}};
  if (op.ok) ok["schema"] = *op.ok;
  responses["200"] = ok;
  if (op.binds_body) responses["400"] = {{"description", "Bad Request"}, {"schema", Ref("ResponseError")}};
  // Anything unexpected (a MySQL error outside get-columns, a failure in a handler) answers
  // 500 with the error body, on every route.
  responses["500"] = {{"description", "Internal Server Error"}, {"schema", Ref("ResponseError")}};
  if (op.not_offered) {
    responses["501"] = {{"description", "Not Implemented: the MySQL source does not offer this (no body)"}};
  }
  o["responses"] = responses;
  return o;
}

// Example request bodies, ready for "Try it out" against the demo database of scripts/demo:
// each is valid by its definition (the API test checks them against the document).
void AddExamples(Defs& d) {
  // nlohmann turns a braced list of pairs that start with a string into an object, so a name pair
  // and a value pair make one field object; J::array states that the outer level is a list. The
  // port is text, like the other connection values.
  const J fields = J::array({{{"name", "host"}, {"value", "127.0.0.1"}},
                             {{"name", "port"}, {"value", "33306"}},
                             {{"name", "database"}, {"value", "demo"}},
                             {{"name", "login"}, {"value", "dbm"}},
                             {{"name", "password"}, {"value", "dbm-test-pass"}}});
  const J query = J::array({{{"name", "sql"}, {"value", "SELECT id, name, city FROM customers ORDER BY id"}}});
  const J rules = J::array({{{"table_name", {"orders"}},
                             {"column",
                              J::array({{{"name", "status"}},
                                        {{"name", "amount"}, {"as", "total"}, {"fun", "SUM"}},
                                        {{"name", "amount"}, {"as", "median"}, {"fun", "MEDIAN"}}})},
                             {"group", {"status"}},
                             {"filter", J::array({{{"name", "quantity"}, {"action", "GT"}, {"value", 0}}})},
                             {"sort", J::array({{{"name", "status"}, {"direction", 1}}})}}});
  // Uses find because indexing would add a definition holding nothing but an example for a name
  // that no operation uses. An unknown name is skipped without notice, so a renamed record loses
  // its example until the name here follows.
  auto set = [&](const char* name, J example) {
    if (auto it = d.byName.find(name); it != d.byName.end()) it->second["example"] = std::move(example);
  };
  set("ConnectRequest", {{"connect_fields", fields}});
  set("GetDSNRequest", {{"connect_fields", fields}});
  set("GetColumnsRequest", {{"connect_fields", fields}, {"query_fields", query}});
  set("LoadDataRequest", {{"connect_fields", fields}, {"query_fields", query}, {"limit", 5}});
  set("GetRowsRequest",
      {{"connect_fields", fields}, {"query_fields", query}, {"limit", 5}, {"offset", 0}, {"order_by", "name"},
       {"sort_order", 1}});
  set("GetAggregateRequest", {{"connect_fields", fields}, {"rule_group", rules}});
  set("CountAggregateRequest", {{"connect_fields", fields}, {"rule_group", rules}});
  set("TableListRequest", {{"connect_fields", fields}, {"offset", 0}, {"limit", 10}});
  set("DatasetListRequest", {{"connect_fields", fields}});
  set("DatasetTableRequest", {{"connect_fields", fields}});
}

// The document without its descriptive header.
J Build() {
  // The order matters: the Schema calls in the operation table register request and answer records
  // in d, AddExamples can attach examples to records that are already there, and the copy into
  // definitions comes last so that it sees both.
  Defs d;
  AddAnswerRecords(d);
  const J file = {{"type", "file"}};
  const J row_stream = ArrayOf(J::object());
  // One row per documented route, kept by hand apart from the route table in NewRouter: a route
  // added or moved there needs its row changed here. Router parameters written :id appear here as
  // {id}. After the schemas come binds_body, path_params, produces, consumes and not_offered; the
  // load-data row, for instance, passes true, no path parameters and application/x-ndjson as
  // produces, then stops.
  std::vector<Operation> ops = {
      {"get", "/api/health-check", "Internal", "Health check", "Answers while the service runs, with its version.",
       std::nullopt, Ref("ResponseBody")},
      {"get", "/api/v1/metrics", "metrics", "Process metrics",
       "CPU load since the previous call (percent of one CPU) and share of physical memory of this process.",
       std::nullopt, Ref("ResponseMetrics")},
      {"get", "/api/v1/info", "Module", "Connector description",
       "The connector's name, version, source kinds and the fields it asks for.", std::nullopt,
       Schema<pc::InfoResponse>(d)},
      {"post", "/api/v1/get-columns", "Module", "Query columns", "The columns a query returns, with their types.",
       Schema<pc::GetColumnsRequest>(d), Schema<pc::GetColumnsResponse>(d), true},
      {"post", "/api/v1/load-data", "Module", "Load rows",
       "Streams the query's rows as newline-separated chunks; a failure after the start is reported in a chunk.",
       Schema<pc::LoadDataRequest>(d), Schema<pc::DataChunk>(d), true, {}, {"application/x-ndjson"}},
      {"post", "/api/v1/dataset-list", "Module", "Dataset list", "The datasets a source offers.",
       Schema<pc::DatasetListRequest>(d), Schema<pc::DatasetListResponse>(d), true, {}, {"application/json"},
       {"application/json"}, true},
      {"post", "/api/v1/dataset-table", "Module", "Dataset table", "The rows of one dataset.",
       Schema<pc::DatasetTableRequest>(d), Schema<pc::DatasetTableResponse>(d), true, {}, {"application/json"},
       {"application/json"}, true},
      {"post", "/api/v1/get-rows", "Module", "Row page", "One page of the query's rows and the total row count.",
       Schema<pc::GetRowsRequest>(d), Schema<pc::GetRowsResponse>(d), true},
      {"post", "/api/v1/get-dsn", "Module", "Connection string", "The data source name of the connection fields.",
       Schema<pc::GetDSNRequest>(d), Schema<pc::GetDSNResponse>(d), true},
      {"post", "/api/v1/aggregate", "Module", "Aggregate", "Runs the aggregate query a rule group describes.",
       Schema<pc::GetAggregateRequest>(d), Schema<pc::GetAggregateResponse>(d), true},
      {"post", "/api/v1/count-aggregate", "Module", "Count aggregate",
       "The number of rows the aggregate query of a rule group returns.", Schema<pc::CountAggregateRequest>(d),
       Schema<pc::CountAggregateResponse>(d), true},
      {"post", "/api/v1/table-list", "Module", "Table list", "The tables of the database with their columns.",
       Schema<pc::TableListRequest>(d), Schema<pc::TableListResponse>(d), true},
      {"get", "/api/v1/aggregate-func-implemented", "Module", "Aggregate functions",
       "The aggregate functions this connector implements.", std::nullopt, ArrayOf(J{{"type", "string"}})},
      {"post", "/api/v1/export", "Module", "Export",
       "Exports a stream of rows (first the column list, then one array per row) into a file sent back.",
       row_stream, file, true, {}, {"application/octet-stream"}, {"application/x-json-stream"}, true},
      {"post", "/api/v1/archive", "Module", "Create archive", "Creates an archive and answers its identifier.",
       std::nullopt, J{{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}}, false, {},
       {"application/json"}, {"application/json"}, true},
      {"post", "/api/v1/archive/{id}/{page_name}/export", "Module", "Add archive page",
       "Adds a stream of rows as a named page of an archive.", row_stream, std::nullopt, true, {"id", "page_name"},
       {"application/json"}, {"application/x-json-stream"}, true},
      {"post", "/api/v1/archive/{id}/download", "Module", "Download archive", "Sends the archive as a file.",
       std::nullopt, file, false, {"id"}, {"application/octet-stream"}, {"application/json"}, true},
      {"post", "/api/module/v1/check-connection", "Module", "Check connection",
       "Connects with the given fields; 200 without a body when the connection works.",
       Schema<pc::ConnectRequest>(d), std::nullopt, true},
  };
  AddExamples(d);
  J paths = J::object();
  for (const Operation& op : ops) paths[op.path][op.method] = OperationJson(op);
  J definitions = J::object();
  for (auto& [name, def] : d.byName) definitions[name] = def;
  return J{{"paths", std::move(paths)}, {"definitions", std::move(definitions)}};
}

}  // namespace

// Used when the caller gives no description. The demo address and database repeat the connection
// values in AddExamples, so change them together.
constexpr std::string_view kDescription =
    "The MySQL data source of the analytics platform: checks connection fields, lists tables and columns, "
    "describes a query's columns, streams query rows as NDJSON, pages rows with totals and runs aggregates "
    "built from rule groups. Every example body points at the demo database that scripts/demo starts "
    "(127.0.0.1:33306, database demo), so \"Try it out\" works against it as it comes. The README (in "
    "/usr/share/doc/database-mysql/README.md of the package, or at the top of the repository) describes the "
    "endpoints (section Endpoints), every configuration key (section Configuration) and the execution model "
    "and limits (sections Execution model and Notes).";

// Joins the caller's header fields to the shared body. Empty title, description and version fall
// back to defaults, while schemes is written as given.
std::string Document(const DocInfo& info) {
  // Built on the first call and reused; C++ makes this initialisation thread-safe, and later calls
  // just read the const body. It must not depend on info, since another call may pass a different
  // one.
  static const J body = Build();
  J doc = J::object();
  doc["schemes"] = info.schemes;
  doc["swagger"] = "2.0";
  doc["info"] = {{"description", info.description.empty() ? std::string(kDescription) : info.description},
                 {"title", info.title.empty() ? std::string("database-mysql") : info.title},
                 {"contact", J::object()},
                 {"version", info.version.empty() ? config::ServiceVersionOrDefault() : info.version}};
  // An empty host or base path is left out: the document then means "the host and path it
  // was read from", and stays valid (an empty text matches neither field's pattern).
  if (!info.host.empty()) doc["host"] = info.host;
  if (!info.base_path.empty()) doc["basePath"] = info.base_path;
  doc["paths"] = body["paths"];
  doc["definitions"] = body["definitions"];
  // nlohmann throws here if a text is not valid UTF-8, which the caller's info fields could cause.
  return doc.dump(4);
}

}  // namespace api_http::swagger
