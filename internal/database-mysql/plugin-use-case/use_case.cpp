#include "internal/database-mysql/plugin-use-case/use_case.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "config/config.h"
#include "internal/database-mysql/plugin-use-case/stream_metrics.h"
#include "internal/database-mysql/plugin-use-case/values.h"
#include "libs/query-builder/builder/builder.h"
#include "libs/query-builder/sql-helpers/sql_helpers.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/server-errors/server_errors.h"
#include "platform/core/fiber.h"
#include "platform/core/task_group.h"

namespace plugin_use_case_mysql {

using platform::Error;
using platform::Result;
using platform::Status;
using tools::types::FieldInfo;
using tools::types::FieldValidation;
using tools::types::Items;
using tools::types::LabelLanguage;
namespace qb = query_builder;

namespace {

tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }

std::vector<LabelLanguage> RuEn(std::string ru, std::string en) { return {{"ru", std::move(ru)}, {"en", std::move(en)}}; }

FieldInfo MakeField(std::string name, std::string type, bool secure, std::vector<LabelLanguage> labels,
                    std::vector<std::string> rules, std::optional<std::vector<LabelLanguage>> help) {
  FieldInfo f;
  f.labels = std::move(labels);
  f.help = std::move(help);
  f.type = std::move(type);
  f.name = std::move(name);
  std::vector<FieldValidation> v;
  for (auto& r : rules) v.push_back({std::move(r), ""});
  f.validation = std::move(v);
  f.keep_secure = secure;
  return f;
}

// Statements built from rules: MySQL text, "CHAR" as the text cast (CAST(x AS TEXT) is not
// MySQL), the server's own MEDIAN on MariaDB.
std::vector<qb::builder::Option> BuildOptions() { return {qb::builder::WithTextType("CHAR")}; }

std::string DialectOf(const plugin_service::Connection& conn) {
  return conn.ServerVersion().find("MariaDB") != std::string::npos ? "mariadb" : "mysql";
}

// A request's rule group, checked, with its size.
struct RuleGroup {
  std::vector<qb::common::Rule> rules;
  qb::builder::RuleGroupSize size;
};

// Builds a statement of `group` with `build`: where the request runs in a fiber and the group
// is large (each median repeats the group's filters), on the executor, so that the I/O thread
// the fiber shares is not held for it.
template <class F>
std::invoke_result_t<F&> Build(const RuleGroup& group, F&& build) {
  constexpr size_t kBuiltInPlace = 2000;  // expressions: well under a millisecond
  if (platform::fiber::InFiber() && group.size.Expressions() > kBuiltInPlace) return platform::fiber::BlockingCall(build);
  return build();
}

// The aggregate functions this source runs. FIRST and LAST have no counterpart on MySQL or
// MariaDB servers (and no row order to take "first" from): they are not offered, and a rule
// that asks for one is refused up front.
constexpr std::string_view kAggregateFuncs[] = {"SUM", "MIN", "MAX", "AVG", "COUNT", "COUNT_DISTINCT", "MEDIAN"};

// The request's rule group, within the builder's bounds and asking only for functions this
// source runs; a 400 naming the fault otherwise.
Result<RuleGroup> Rules(const tools::types::List<tools::types::Rule>& group) {
  RuleGroup checked{qb::common::ReqRuleGroupToRuleGroup(Items(group)), {}};
  checked.size = qb::builder::MeasureRuleGroup(checked.rules);
  if (auto st = qb::builder::CheckRuleGroup(checked.size); !st.ok()) {
    return tools::server_errors::NewBadRequest(st.error().Text());
  }
  for (const auto& rule : checked.rules) {
    for (const auto& col : rule.Column) {
      if (col.Fun == "FIRST" || col.Fun == "LAST") {
        return tools::server_errors::NewBadRequest("aggregate function " + col.Fun +
                                                   " is not offered by this source");
      }
    }
  }
  return checked;
}

// A request's handle, given back through the service on every way out of the scope (after
// the connections and results declared later). A failure to give it back is logged under
// `what`, when set.
class Lease {
 public:
  Lease(plugin_service::Interface& service, std::unique_ptr<plugin_service::Handle> handle,
        const platform::Context& ctx, const char* what = nullptr)
      : service_(service), handle_(std::move(handle)), ctx_(ctx), what_(what) {}
  ~Lease() {
    if (auto st = service_.CloseConnect(std::move(handle_)); !st.ok() && what_ != nullptr) {
      Log().ErrorfWithCtx(ctx_, "{} CloseConnect failed: {}", what_, st.error());
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  plugin_service::Handle* operator->() const { return handle_.get(); }

 private:
  plugin_service::Interface& service_;
  std::unique_ptr<plugin_service::Handle> handle_;
  const platform::Context& ctx_;
  const char* what_;
};

}  // namespace

std::string QuoteOrderBy(const std::string& order_by) {
  std::vector<std::string> parts = qb::builder::SplitDots(order_by);
  if (parts.size() != 2 && parts.size() != 3) return qb::builder::QuoteIdent(order_by);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += qb::builder::QuoteIdent(parts[i]);
  }
  return out;
}

Error parseError(const Error& err) {
  if (!err) return err;
  const auto* my = platform::As<plugin_service::MySQLError>(err);
  if (my == nullptr || !my->FromServer()) return err;
  if (my->Number() == 1064) {
    return tools::server_errors::NewValidationError("syntax error: " + my->Message(),
                                                    {{"query", {"query", "syntax error", ""}}});
  }
  return tools::server_errors::NewBadRequest(my->Message(), platform::MakeError<plugin_service::MySQLError>(*my));
}

// From this many rows on, the row list grows on the executor.
constexpr size_t kRowsGrownAside = 16384;

Result<std::optional<std::vector<pc::Row>>> readRows(const platform::Context& ctx, plugin_service::RowSource& source) {
  std::vector<ValueKind> kinds;
  std::vector<std::string> names;
  for (const auto& c : source.Columns()) {
    kinds.push_back(KindOf(c));
    names.push_back(c.name);
  }
  std::optional<std::vector<pc::Row>> rows;
  for (size_t n = 0;; ++n) {
    if ((n & 1023) == 1023 && ctx.Done()) return platform::Wrap(ctx.Err(), "plugin_use_case - scanRows Scan failed");
    auto raw = source.Next();
    if (!raw) return platform::Wrap(raw.error(), "plugin_use_case - scanRows Scan failed");
    if (!raw->has_value()) break;
    auto row = parseRow(**raw, kinds, names);
    if (!row) return platform::Wrap(row.error(), "plugin_use_case - scanRows parseRow failed");
    if (!rows) rows.emplace();
    if (rows->size() == rows->capacity() && rows->size() >= kRowsGrownAside) {
      // Growing moves every row read so far (milliseconds for a large result): done on the
      // executor, so that a fiber does not hold its I/O thread meanwhile.
      platform::fiber::Blocking([&] { rows->reserve(rows->size() * 2); });
    }
    rows->push_back(std::move(*row));
  }
  return rows;
}

Result<std::optional<std::vector<pc::Row>>> scanRows(const platform::Context& ctx, plugin_service::Connection& conn,
                                                     const std::string& sql, plugin_service::SessionEffect effect) {
  auto rs = conn.Query(ctx, sql, effect);
  if (!rs) return platform::Wrap(rs.error(), "plugin_use_case - scanRows Query failed");
  return readRows(ctx, **rs);
}

Result<std::optional<pc::DataChunk>> streamChunks(const platform::Context& ctx, plugin_service::RowSource& source,
                                                  size_t n, const plugin_use_case::LoadDataStream::EmitChunk& emit) {
  RowEncoder encoder(source.Columns());
  // Room for a chunk: a guess at first, then the size of the previous one and a little more,
  // so that a chunk is not copied while it grows.
  size_t room = n > 0 ? std::min<size_t>(n * 128, 8u << 20) : 4096;
  auto fresh = [&] {
    std::string chunk;
    chunk.reserve(room);
    chunk += '[';
    return chunk;
  };
  auto send = [&](pc::DataChunk c) -> Status {
    if (auto st = emit(std::move(c)); !st.ok()) return platform::Wrap(st.error(), "module_use_case useCase read sendData failed");
    return platform::OkStatus();
  };
  // With one line for every row (n == 0), the line goes out in pieces as the rows arrive, so
  // that memory stays flat whatever the result's size.
  constexpr size_t kPiece = 64 * 1024;
  std::string chunk = fresh();
  size_t count = 0;         // rows in `chunk`
  bool first_in_line = true;
  for (;;) {
    if (ctx.Done()) return std::optional<pc::DataChunk>();  // the request ended: stop quietly
    auto raw = source.Next();
    if (!raw) return platform::Wrap(raw.error(), "module_use_case useCase read scanRow failed");
    if (!raw->has_value()) break;
    if (auto st = encoder.Append(chunk, **raw, first_in_line); !st.ok()) {
      return platform::Wrap(st.error(), "module_use_case useCase read parseRow failed");
    }
    first_in_line = false;
    ++count;
    if (n == 0 && chunk.size() >= kPiece) {
      CountStreamed(count, chunk.size());
      pc::DataChunk piece;
      piece.data = pc::DataType::FromEncoded(std::exchange(chunk, std::string()));
      piece.partial = true;
      if (auto st = send(std::move(piece)); !st.ok()) return st.error();
      chunk.reserve(kPiece + kPiece / 4);
      count = 0;
    } else if (count == n) {
      chunk += ']';
      CountStreamed(count, chunk.size());
      room = std::min<size_t>(std::max(room, chunk.size() + chunk.size() / 8 + 64), 16u << 20);
      pc::DataChunk c;
      c.data = pc::DataType::FromEncoded(std::move(chunk));
      if (auto st = send(std::move(c)); !st.ok()) return st.error();
      chunk = fresh();
      count = 0;
      first_in_line = true;
    }
  }
  chunk += ']';
  CountStreamed(count, chunk.size());
  pc::DataChunk last;
  last.data = pc::DataType::FromEncoded(std::move(chunk));
  last.complete = true;
  return std::optional<pc::DataChunk>(std::move(last));
}

pc::InfoResponse UseCase::Info(const platform::Context&) {
  pc::InfoResponse r;
  r.plugin_name = std::string(config::kServiceName);
  r.datasource_types = std::vector<tools::types::DatasourceType>{
      {"database-mysql", "/static/connectors/mysql.svg", "", RuEn("MySQL", "MySQL")}};
  r.version = config::ServiceVersion();
  r.type = std::vector<std::string>{std::string(tools::types::PluginTypeSource),
                                    std::string(tools::types::PluginTypeDataReader)};
  r.source_type = "";
  r.cache_type = std::string(tools::types::SourceTypeMySql);
  r.status = false;
  auto space_help = RuEn("Допустимы любые символы, кроме пробела.", "Any symbols are allowed, except space.");
  r.connect_fields = std::vector<FieldInfo>{
      MakeField("host", "string", false, RuEn("Адрес сервера", "Server address"), {"required", "forbidden_whitespace"},
                space_help),
      MakeField("port", "string", false, RuEn("Порт сервера", "Port"), {"required", "forbidden_whitespace"}, space_help),
      MakeField("database", "string", false, RuEn("База данных", "Database"), {"required"}, std::nullopt),
      MakeField("login", "string", false, RuEn("Имя пользователя", "Username"), {"required"}, std::nullopt),
      MakeField("password", "password", true, RuEn("Пароль", "Password"), {"required"}, std::nullopt),
  };
  FieldInfo sql = MakeField("sql", "textarea", false, RuEn("Строка запроса", "Query string"), {"required"}, std::nullopt);
  sql.placeholder = RuEn("Введите SQL-запрос", "Введите SQL-запрос");
  r.query_fields = std::vector<FieldInfo>{sql};
  r.query_view = tools::types::PluginQueryView::kFields;
  return r;
}

Status UseCase::CheckConnection(const platform::Context& ctx, const pc::ConnectRequest& req) {
  auto handle = service_.ConnectFresh(ctx, Items(req.connect_fields));
  if (!handle) return platform::Wrap(handle.error(), "module_use_case useCase CheckConnection Connect failed");
  if (auto st = service_.CloseConnect(std::move(*handle)); !st.ok()) {
    return platform::Wrap(st.error(), "plugin_use_case useCase CheckConnection CloseConnect failed");
  }
  return platform::OkStatus();
}

pc::GetDSNResponse UseCase::GetDsn(const pc::GetDSNRequest& req) { return {service_.GetDSN(Items(req.connect_fields))}; }

std::vector<std::string> UseCase::AggregateFuncsImplemented() {
  return {std::begin(kAggregateFuncs), std::end(kAggregateFuncs)};
}

Result<pc::TableListResponse> UseCase::TableList(const platform::Context& ctx, const pc::TableListRequest& req) {
  auto handle = service_.Connect(ctx, Items(req.connect_fields));
  if (!handle) return handle.error();
  Lease lease(service_, std::move(*handle), ctx);
  auto conn = lease->Acquire(ctx);
  if (!conn) return platform::Wrap(conn.error(), "TableList failed sql ScanOne");
  (*conn)->SetEndpoint("table-list");
  const std::string count_sql =
      "\n\t\tSELECT count(*)\t"
      "\n\t\tFROM information_schema.tables "
      "\n\t\tWHERE table_schema NOT IN ('mysql', 'information_schema', 'performance_schema');";
  auto total = (*conn)->QueryInt(ctx, count_sql, plugin_service::SessionEffect::kUnchanged);
  if (!total) return platform::Wrap(total.error(), "TableList failed sql ScanOne");

  const std::string page_sql =
      "\n\t\tSELECT f.table_schema table_schema, f.table_name table_name, f.column_name column_name, f.data_type "
      "data_type"
      "\n\t\tFROM information_schema.columns\tf"
      "\n\t\tJOIN ( SELECT table_schema, table_name "
      "\n\t\t\tFROM information_schema.TABLES "
      "\n\t\t\tWHERE table_schema NOT IN ('mysql', 'information_schema', 'performance_schema')"
      "\n\t\t\tORDER BY table_schema, table_name"
      "\n\t\t\tLIMIT " +
      std::to_string(req.offset) + ", " + std::to_string(req.limit) +
      "\n\t\t) t ON t.table_schema = f.table_schema AND t.table_name = f.table_name"
      "\n\t\tORDER BY f.table_schema, f.table_name, f.column_name, f.data_type;";
  auto rs = (*conn)->Query(ctx, page_sql, plugin_service::SessionEffect::kUnchanged);
  if (!rs) return rs.error();
  std::map<std::string, size_t> index;
  const auto& cols = (*rs)->Columns();
  for (size_t i = 0; i < cols.size(); ++i) index[cols[i].name] = i;
  auto col = [&](const plugin_service::RawRow& r, const char* name) -> std::string {
    auto it = index.find(name);
    if (it == index.end() || r.IsNull(it->second)) return {};
    return std::string(r.Value(it->second));
  };
  std::vector<qb::sql_helpers::CustomSchemeTableList> rows;
  for (;;) {
    auto raw = (*rs)->Next();
    if (!raw) return raw.error();
    if (!raw->has_value()) break;
    rows.push_back({col(**raw, "table_schema"), col(**raw, "table_name"), col(**raw, "column_name"),
                    col(**raw, "data_type")});
  }
  pc::TableListResponse resp;
  resp.rows.emplace();
  for (const auto& t : qb::sql_helpers::CustomSchemeToTable(rows)) {
    pc::TableListResponseTable table{t.Name, t.Scheme, std::vector<pc::TableListResponseTableColumn>{}};
    for (const auto& c : t.Columns) table.columns->push_back({c.Name, c.Type});
    resp.rows->push_back(std::move(table));
  }
  resp.total = *total;
  return resp;
}

Result<pc::GetColumnsResponse> UseCase::GetColumns(const platform::Context& ctx, const pc::GetColumnsRequest& req) {
  auto handle = service_.Connect(ctx, Items(req.connect_fields));
  if (!handle) return platform::Wrap(handle.error(), "module_use_case useCase GetColumns Connect failed");
  Lease lease(service_, std::move(*handle), ctx, "plugin_use_case useCase GetColumns");
  auto failed = [](const Error& err) {
    return platform::Wrap(platform::Wrap(parseError(err), "module_use_case useCase getColumns Rows failed"),
                          "module_use_case useCase GetColumns getColumns failed");
  };
  auto conn = lease->Acquire(ctx);
  if (!conn) return failed(conn.error());
  (*conn)->SetEndpoint("get-columns");
  const std::string sql = service_.PrepareSql(Items(req.query_fields));
  // The server describes the prepared statement: nothing of the caller's text runs (a
  // function with a side effect, a SLEEP), whatever the text holds.
  auto read_columns = [&]() { return (*conn)->Describe(ctx, sql); };
  auto columns = read_columns();
  if (!columns) return failed(columns.error());
  pc::GetColumnsResponse resp;
  for (const auto& c : *columns) {
    std::string type = TypeName(c);
    if (service_.ExcludeType(type)) continue;
    if (!resp.columns) resp.columns.emplace();
    resp.columns->push_back({c.name, c.name, type, service_.DetectBaseType(type)});
  }
  return resp;
}

std::unique_ptr<plugin_use_case::LoadDataStream> UseCase::LoadData(const platform::Context& ctx,
                                                                   const pc::LoadDataRequest& req) {
  auto connect_fields = Items(req.connect_fields);
  std::string sql = service_.PrepareSql(Items(req.query_fields));
  const size_t n = req.limit > 0 ? static_cast<size_t>(req.limit) : 0;  // a negative limit counts as 0
  plugin_service::Interface& service = service_;
  auto stream = [&service, connect_fields, sql, n](const platform::Context& pctx,
                                                   const plugin_use_case::LoadDataStream::EmitChunk& emit) -> Status {
    auto handle = service.Connect(pctx, connect_fields);
    if (!handle) return platform::Wrap(handle.error(), "module_use_case useCase read Connect failed");
    Result<std::optional<pc::DataChunk>> last = std::optional<pc::DataChunk>();
    {
      Lease lease(service, std::move(*handle), pctx, "plugin_use_case useCase read");
      auto conn = lease->Acquire(pctx);
      if (!conn) return platform::Wrap(conn.error(), "module_use_case useCase read Rows failed");
      (*conn)->SetEndpoint("load-data");
      auto rs = (*conn)->Query(pctx, sql);
      if (!rs) return platform::Wrap(rs.error(), "module_use_case useCase read Rows failed");
      last = streamChunks(pctx, **rs, n, emit);
    }
    // The connection is back in the pool before the client sees the end of the stream, so
    // that its next request finds it idle.
    if (!last) return last.error();
    if (!last->has_value()) return platform::OkStatus();
    if (auto st = emit(std::move(**last)); !st.ok()) {
      return platform::Wrap(st.error(), "module_use_case useCase read sendData failed");
    }
    return platform::OkStatus();
  };
  return std::make_unique<plugin_use_case::LoadDataStream>(ctx, std::move(stream), CountStreamEnd);
}

// The caller's text as the derived table of a page. Without an order of the request's own,
// the text's own ORDER BY must stay in force: the server drops an ORDER BY inside a derived
// table unless a LIMIT goes with it, so a text without a LIMIT gets the largest one. Whether
// it has one is for the server to say: the form with the added LIMIT is prepared (nothing
// runs) and, if the server refuses it, the text alone, whose error is then the answer (so a
// text that would close the wrap early gets the server's syntax error, not another
// statement).
Result<std::string> PageSource(const platform::Context& ctx, plugin_service::Connection& conn, const std::string& sql,
                               bool keep_own_order) {
  if (keep_own_order) {
    std::string limited = sql + "\nLIMIT 18446744073709551615";
    if (conn.Describe(ctx, limited)) return limited;
  }
  if (auto described = conn.Describe(ctx, sql); !described) return described.error();
  return sql;
}

Result<pc::GetRowsResponse> UseCase::GetRows(const platform::Context& ctx, const pc::GetRowsRequest& req) {
  auto handle = service_.Connect(ctx, Items(req.connect_fields));
  if (!handle) return platform::Wrap(handle.error(), "module_use_case useCase GetRows Connect failed");
  const std::string sql = service_.PrepareSql(Items(req.query_fields));
  auto failed = [](const Error& err, const char* step) {
    return platform::Wrap(platform::Wrap(err, "module_use_case useCase scanRows failed"), step);
  };
  // One connection, page then count: a bound of N connections serves N concurrent requests.
  Lease lease(service_, std::move(*handle), ctx, "plugin_use_case GetRows GetColumns");
  auto conn = lease->Acquire(ctx);
  if (!conn) return failed(conn.error(), "module_use_case useCase GetRows getRows failed");
  (*conn)->SetEndpoint("get-rows");
  auto source = PageSource(ctx, **conn, sql, req.order_by.empty());
  if (!source) return failed(source.error(), "module_use_case useCase GetRows getRows failed");
  std::string page = "SELECT * FROM " + service_.Subquery(*source);
  if (!req.order_by.empty()) {
    page += " ORDER BY " + QuoteOrderBy(req.order_by) + (req.sort_order == tools::types::SortOrder::kDesc ? " DESC" : " ASC");
  }
  if (req.limit != 0) page += " LIMIT " + std::to_string(static_cast<uint64_t>(req.limit));
  if (req.offset != 0) page += " OFFSET " + std::to_string(static_cast<uint64_t>(req.offset));
  pc::GetRowsResponse resp;
  auto rows = scanRows(ctx, **conn, page);
  if (!rows) return failed(rows.error(), "module_use_case useCase GetRows getRows failed");
  resp.rows.rows = std::move(*rows);
  auto total = (*conn)->QueryInt(ctx, "SELECT COUNT(*) FROM " + service_.Subquery(sql));
  if (!total) return platform::Wrap(total.error(), "module_use_case useCase GetRows getTotal failed");
  resp.total = *total;
  return resp;
}

Result<pc::GetAggregateResponse> UseCase::Aggregate(const platform::Context& ctx, const pc::GetAggregateRequest& req) {
  auto checked = Rules(req.rule_group);
  if (!checked) return checked.error();
  const auto& rules = checked->rules;
  auto sql = Build(*checked, [&] { return qb::builder::BuildAggregate("mysql", rules, BuildOptions()).ToSql(); });
  if (!sql) return platform::Wrap(sql.error(), "plugin_use_case useCase Aggregate ToSQL failed");
  auto handle = service_.Connect(ctx, Items(req.connect_fields));
  if (!handle) return handle.error();
  Lease lease(service_, std::move(*handle), ctx);
  auto failed = [](const Error& err) { return platform::Wrap(err, "plugin_use_case useCase Aggregate scanRows failed"); };
  auto conn = lease->Acquire(ctx);
  if (!conn) return failed(conn.error());
  (*conn)->SetEndpoint("aggregate");
  std::string dialect = DialectOf(**conn);
  if (dialect != "mysql" && qb::builder::HasMedian(rules)) {
    auto again = Build(*checked, [&] { return qb::builder::BuildAggregate(dialect, rules, BuildOptions()).ToSql(); });
    if (!again) return platform::Wrap(again.error(), "plugin_use_case useCase Aggregate ToSQL failed");
    sql = std::move(again);
  }
  auto rows = scanRows(ctx, **conn, *sql, plugin_service::SessionEffect::kUnchanged);
  if (!rows) return failed(rows.error());
  pc::GetAggregateResponse resp;
  resp.rows = std::move(*rows);
  return resp;
}

Result<pc::CountAggregateResponse> UseCase::CountAggregate(const platform::Context& ctx,
                                                           const pc::CountAggregateRequest& req) {
  auto checked = Rules(req.rule_group);
  if (!checked) return checked.error();
  const auto& rules = checked->rules;
  auto handle = service_.Connect(ctx, Items(req.connect_fields));
  if (!handle) return handle.error();
  Lease lease(service_, std::move(*handle), ctx);
  auto conn = lease->Acquire(ctx);
  if (!conn) return conn.error();
  (*conn)->SetEndpoint("count-aggregate");
  const std::string dialect = DialectOf(**conn);
  auto sql = Build(*checked, [&] { return qb::builder::BuildAggregateCount(dialect, rules, BuildOptions()).ToSql(); });
  if (!sql) return platform::Wrap(sql.error(), "plugin_use_case useCase CountAggregate ToSQL failed");
  auto total = (*conn)->QueryInt(ctx, *sql, plugin_service::SessionEffect::kUnchanged);
  if (!total) return total.error();
  return pc::CountAggregateResponse{*total};
}

}  // namespace plugin_use_case_mysql
