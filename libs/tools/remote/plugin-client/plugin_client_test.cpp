/*
 * Checks the JSON form of the plugin client's records in both directions. The encoding tests build
 * a record, pass it through J and compare the whole text, so key spelling, key order and the
 * choice between null, an empty list and a value are all fixed. The decoding tests feed literal
 * bodies to platform::json::Decode and check how keys are matched, how numbers and lists are held,
 * and which member a rejected body is blamed on. The tests share no state and may run in any
 * order.
 */
#include "libs/tools/remote/plugin-client/plugin_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tools::plugin_client {
namespace {

using namespace types;
using platform::json::Encode;
using platform::json::Value;

// A failed encode is reported with EXPECT, not ASSERT, because ASSERT can only be used in a
// function returning void. The empty string returned then also fails the caller's comparison, and
// the remaining cases still run.
template <class T>
std::string J(const T& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}


// Default-built records must write their unset members rather than drop them: an unset list or
// optional becomes null, a string "" and a number or enum 0. A peer can therefore rely on the keys
// being present.
TEST(WireGolden, EmptyRecords) {
  struct Case {
    std::string got, want;
  };
  // Key spelling is not uniform and has to stay as it is: ColumnInfo writes capitalised keys,
  // GetDSNResponse writes DSN, DatasetListRequest writes camelCase, while its neighbour
  // DatasetTableRequest writes snake_case.
  const Case cases[] = {
      {J(FieldValue{}), R"({"name":"","value":"","multi_value":null})"},
      {J(LabelLanguage{}), R"({"region":"","value":""})"},
      {J(FieldValidation{}), R"({"type":"","value":""})"},
      {J(StringFormatParameter{}), R"({"name":"","output":""})"},
      {J(FieldInfo{}),
       R"({"labels":null,"placeholder":null,"help":null,"string_format_parameters":null,"type":"","name":"","value":"","multi_value":null,"file_type":null,"validation":null,"keep_secure":false})"},
      {J(DatasourceType{}), R"({"name":"","logo_link":"","title":"","translation":null})"},
      {J(AdditionalFieldInfo{}), R"({"datasource_type_name":"","connect_fields":null})"},
      {J(ColumnInfo{}), R"({"Name":"","Path":"","Type":"","BaseType":0})"},
      {J(ResultDatasetList{}), R"({"id":"","name":"","next":null})"},
      {J(RuleColumn{}), R"({"name":"","as":"","fun":""})"},
      {J(RuleSort{}), R"({"name":"","direction":0})"},
      {J(RuleFilter{}), R"({"name":"","action":"","value":null,"logical":"","group_uid":"","child":null})"},
      {J(Rule{}),
       R"({"table_name":null,"foreign_key":null,"join_table":null,"join_column":null,"join_type":null,"group":null,"column":null,"sort":null,"filter":null,"select":null,"limit":null,"offset":null})"},
      {J(ConnectRequest{}), R"({"connect_fields":null})"},
      {J(GetDSNRequest{}), R"({"connect_fields":null})"},
      {J(GetDSNResponse{}), R"({"DSN":""})"},
      {J(GetColumnsRequest{}), R"({"connect_fields":null,"query_fields":null})"},
      {J(GetColumnsResponse{}), R"({"columns":null,"progress_type":null})"},
      {J(LoadDataRequest{}), R"({"connect_fields":null,"query_fields":null,"columns":null,"limit":0})"},
      {J(DataChunk{}), R"({"data":null,"progress":0,"total":0,"complete":false,"error":""})"},
      {J(GetRowsRequest{}),
       R"({"connect_fields":null,"query_fields":null,"limit":0,"offset":0,"order_by":"","sort_order":0})"},
      {J(GetRowsResponse{}), R"({"rows":null,"total":0})"},
      {J(TableListRequest{}), R"({"connect_fields":null,"offset":0,"limit":0})"},
      {J(TableListResponse{}), R"({"rows":null,"total":0})"},
      {J(TableListResponseTable{}), R"({"name":"","scheme":"","columns":null})"},
      {J(TableListResponseTableColumn{}), R"({"name":"","type":""})"},
      {J(GetAggregateRequest{}), R"({"connect_fields":null,"rule_group":null})"},
      {J(GetAggregateResponse{}), R"({"rows":null})"},
      {J(CountAggregateRequest{}), R"({"connect_fields":null,"rule_group":null})"},
      {J(CountAggregateResponse{}), R"({"total":0})"},
      {J(DatasetListRequest{}), R"({"connectFields":null,"queryFields":null})"},
      {J(DatasetListResponse{}), R"({"rows":null,"total":0})"},
      {J(DatasetTableRequest{}), R"({"connect_fields":null,"query_fields":null})"},
      {J(DatasetTableResponse{}), R"({"columns":null,"rows":null,"total":0})"},
      {J(TableColumn{}), R"({"key":"","labels":null})"},
      {J(InfoResponse{}),
       R"({"plugin_name":"","datasource_types":null,"version":"","type":null,"source_type":"","cache_type":"","status":false,"connect_fields":null,"additional_connect_fields":null,"query_view":0,"query_fields":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WireGolden, FilledRecords) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Covers the three states of an optional list in one record: labels is filled and gives an
  // array, help is set but empty and gives [], and placeholder is never set and gives null.
  FieldInfo fi;
  fi.labels = std::vector<LabelLanguage>{{"ru", "Пароль"}, {"en", "Password"}};
  fi.help = std::vector<LabelLanguage>{};
  fi.type = "password";
  fi.name = "password";
  fi.validation = std::vector<FieldValidation>{{"required", ""}};
  fi.file_type = std::vector<std::string>{std::string(PluginFileTypeJson)};
  fi.keep_secure = true;
  EXPECT_EQ(J(fi),
            R"({"labels":[{"region":"ru","value":"Пароль"},{"region":"en","value":"Password"}],"placeholder":null,"help":[],"string_format_parameters":null,"type":"password","name":"password","value":"","multi_value":null,"file_type":[".json"],"validation":[{"type":"required","value":""}],"keep_secure":true})");

  Rule rule;
  rule.table_name = std::vector<std::string>{"shop", "sales"};
  rule.foreign_key = "customer_id";
  rule.join_table = std::vector<std::string>{"shop", "customers"};
  rule.join_column = "id";
  rule.join_type = "left";
  rule.group = std::vector<std::string>{"region"};
  rule.column = std::vector<RuleColumn>{{"price", "total", "SUM"}};
  rule.sort = std::vector<RuleSort>{{"total", 2}};
  // The last {} leaves the child's own child list unset, so nesting ends with "child":null. The
  // value mixes a number and a string to show that a filter value may be a list of unlike
  // elements.
  RuleFilter child{"b", "in", Value(Value::Array{Value(1), Value("x")}), "or", "", {}};
  rule.filter = std::vector<RuleFilter>{{"a", "eq", Value(2.5), "and", "g1", std::vector<RuleFilter>{child}}};
  // Set but empty, so it is written as [] and not as the null of an untouched Rule.
  rule.select = std::vector<std::string>{};
  rule.limit = 10;
  // A set zero must differ from an unset offset: this gives "offset":0, while the default Rule
  // gives "offset":null.
  rule.offset = 0;
  EXPECT_EQ(J(rule),
            R"({"table_name":["shop","sales"],"foreign_key":"customer_id","join_table":["shop","customers"],"join_column":"id","join_type":"left","group":["region"],"column":[{"name":"price","as":"total","fun":"SUM"}],"sort":[{"name":"total","direction":2}],"filter":[{"name":"a","action":"eq","value":2.5,"logical":"and","group_uid":"g1","child":[{"name":"b","action":"in","value":[1,"x"],"logical":"or","group_uid":"","child":null}]}],"select":[],"limit":10,"offset":0})");

  // Enums travel as numbers, not as names: kNumber is written as 1, kDate as 2 and kRows as 2.
  // Renumbering an enumerator would change the protocol.
  GetColumnsResponse cols;
  cols.columns = std::vector<ColumnInfo>{{"id", "id", "int", ColumnType::kNumber}, {"when", "when", "datetime", ColumnType::kDate}};
  cols.progress_type = ProgressType::kRows;
  EXPECT_EQ(J(cols),
            R"({"columns":[{"Name":"id","Path":"id","Type":"int","BaseType":1},{"Name":"when","Path":"when","Type":"datetime","BaseType":2}],"progress_type":2})");

  DataChunk chunk;
  chunk.data = DataType(std::vector<Row>{
      {{"b", RowValue("x<y")}, {"a", RowValue(int64_t{-5})}, {"c", RowValue(1e21)}, {"d", RowValue()},
       {"e", RowValue(true)},
       {"f", RowValue(platform::json::Time(sys_days{year{2024} / 3 / 5} + 10h + 20min + 30s + 500ms))}}});
  chunk.progress = 1;
  chunk.total = 1;
  chunk.complete = true;
  EXPECT_EQ(J(chunk),
            R"({"data":[{"a":-5,"b":"x\u003cy","c":1e+21,"d":null,"e":true,"f":"2024-03-05T10:20:30.5Z"}],"progress":1,"total":1,"complete":true,"error":""})");

  // A DataType holding an empty vector gives [], whereas a default one gives null. The total of 7
  // is written as set and isn't derived from the number of rows.
  GetRowsResponse rows;
  rows.rows = DataType(std::vector<Row>{});
  rows.total = 7;
  EXPECT_EQ(J(rows), R"({"rows":[],"total":7})");

  TableListResponse tables;
  tables.rows = std::vector<TableListResponseTable>{{"orders", "shop", std::vector<TableListResponseTableColumn>{{"id", "int"}}}};
  tables.total = 1;
  EXPECT_EQ(J(tables), R"({"rows":[{"name":"orders","scheme":"shop","columns":[{"name":"id","type":"int"}]}],"total":1})");

  EXPECT_EQ(J(GetDSNResponse{"login:****@tcp(h:1)/db"}), R"({"DSN":"login:****@tcp(h:1)/db"})");
  EXPECT_EQ(J(CountAggregateResponse{42}), R"({"total":42})");
  EXPECT_EQ(J(DatasetListResponse{std::vector<ResultDatasetList>{{"1", "n", true}}, 1}),
            R"({"rows":[{"id":"1","name":"n","next":true}],"total":1})");

  InfoResponse info;
  info.plugin_name = "database-mysql";
  info.datasource_types = std::vector<DatasourceType>{{"mysql", "/logo.svg", "", std::vector<LabelLanguage>{{"en", "MySQL"}}}};
  info.version = "2.9.1";
  info.type = std::vector<std::string>{std::string(PluginTypeSource)};
  info.cache_type = std::string(SourceTypeMySql);
  // Set to an empty list to contrast with additional_connect_fields, which stays unset and is
  // written as null.
  info.connect_fields = std::vector<FieldInfo>{};
  // kFields is 0, so the text is the same as for a record whose query_view was never set.
  info.query_view = PluginQueryView::kFields;
  EXPECT_EQ(J(info),
            R"({"plugin_name":"database-mysql","datasource_types":[{"name":"mysql","logo_link":"/logo.svg","title":"","translation":[{"region":"en","value":"MySQL"}]}],"version":"2.9.1","type":["source"],"source_type":"","cache_type":"mysql","status":false,"connect_fields":[],"additional_connect_fields":null,"query_view":0,"query_fields":null})");
}

// JSON has no NaN or infinity, so one such cell would make a whole page of rows unwritable.
// DataType turns these cells into null and leaves their neighbours alone.
TEST(DataType, NonFiniteDoublesBecomeNullInTheTextAndInTheRows) {
  GetRowsResponse resp;
  resp.rows = DataType(std::vector<Row>{
      {{"n", RowValue(std::nan(""))}, {"x", RowValue(1.5)}, {"s", RowValue("keep")}},
      {{"n", RowValue(std::numeric_limits<double>::infinity())}, {"x", RowValue(-0.0)}}});
  // Negative zero is finite and keeps its sign, hence "x":-0.
  EXPECT_EQ(J(resp), R"({"rows":[{"n":null,"s":"keep","x":1.5},{"n":null,"x":-0}],"total":0})");
  // Looks at the record and not at the text: the null is in the stored rows too, so code reading
  // them sees the same cell as the peer does.
  EXPECT_TRUE(resp.rows.rows->at(0).at("n").is_null());
  EXPECT_TRUE(resp.rows.rows->at(1).at("n").is_null());
  EXPECT_EQ(resp.rows.rows->at(0).at("x"), RowValue(1.5));
  // Aggregate rows have no such rule: writing them fails.
  GetAggregateResponse agg;
  // These rows are assigned as a plain vector of Row, without DataType around them, so the NaN
  // reaches the encoder unchanged.
  agg.rows = std::vector<Row>{{{"n", RowValue(std::nan(""))}}};
  EXPECT_FALSE(Encode(agg).ok());
}

// Writing gives "Name" and "BaseType", but reading also takes "name" and "baseType", so a peer
// with the lower-case spelling is understood. The number 1 is read back as kNumber.
TEST(WireRead, ColumnInfoAcceptsLowerCaseKeys) {
  LoadDataRequest req;
  ASSERT_TRUE(platform::json::Decode(
                  R"({"connect_fields":[{"name":"host","value":"h"}],"columns":[{"name":"id","path":"p","type":"int","baseType":1}],"limit":100})",
                  req)
                  .ok());
  // Asserted, not merely expected, because the next lines dereference columns, which must not
  // happen when it is unset.
  ASSERT_EQ(Items(req.columns).size(), 1u);
  EXPECT_EQ(req.columns->at(0).Name, "id");
  EXPECT_EQ(req.columns->at(0).Path, "p");
  EXPECT_EQ(req.columns->at(0).Type, "int");
  EXPECT_EQ(req.columns->at(0).BaseType, ColumnType::kNumber);
  EXPECT_EQ(req.limit, 100);
  EXPECT_EQ(req.connect_fields->at(0).value, "h");
}

// An unknown key is skipped without an error: Decode succeeds although "connect_fields" fills
// nothing here. Only letter case is forgiven, so "queryfields" finds queryFields.
TEST(WireRead, DatasetListKeysAreCamelCase) {
  DatasetListRequest req;
  ASSERT_TRUE(platform::json::Decode(R"({"connect_fields":[{"name":"a"}],"queryfields":[{"name":"q"}]})", req).ok());
  EXPECT_FALSE(req.connectFields.has_value());  // not case-blind across the underscore
  ASSERT_TRUE(req.queryFields.has_value());     // but case-blind otherwise
}

TEST(WireRead, FilterValuesKeepNumbersAsDoublesAndListsCompact) {
  GetAggregateRequest req;
  // The two literals join into one body. The outer filter holds a plain number, and its three
  // children hold an object, a list of scalars and a list with a list inside, in that order.
  ASSERT_TRUE(platform::json::Decode(
                  R"({"rule_group":[{"filter":[{"name":"a","value":1000000,"child":[{"value":{"k":[1,true]}},)"
                  R"({"value":[null,false,2.5,"t\u00e9",12345678901234567890]},{"value":[1,[2]]}]}],"limit":5}]})",
                  req)
                  .ok());
  const auto& f = req.rule_group->at(0).filter->at(0);
  ASSERT_TRUE(f.value.value().is_number());
  // Written as the integer 1000000 in the body but held as a double.
  EXPECT_EQ(f.value.value().as_number(), 1e6);
  EXPECT_TRUE(f.child->at(0).value.value().is_object());
  EXPECT_EQ(req.rule_group->at(0).limit, 5);
  EXPECT_FALSE(req.rule_group->at(0).offset.has_value());

  // An array of scalars is read from the body's text, element for element what a Value holds.
  const auto& list = f.child->at(1).value.scalars();
  // scalars() yields something only for a list without nested arrays or objects, so it has to be
  // tested before it is dereferenced.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 5u);
  EXPECT_TRUE(list->has_null());
  EXPECT_TRUE(list->At(0).is_null());
  EXPECT_EQ(list->At(1), platform::json::Value(false));
  EXPECT_EQ(list->At(2), platform::json::Value(2.5));
  EXPECT_EQ(list->At(3), platform::json::Value("t\xc3\xa9"));
  // The number is above the int64 maximum of about 9.22e18, and a double can't hold its 20 digits
  // exactly. The list keeps the digits as text, so they can still be read in full.
  EXPECT_EQ(list->At(4).number_digits(), "12345678901234567890");
  // Encoding gives the number as a double instead: 17 significant digits remain and 890 at the end
  // becomes 000. Code needing the exact value must take number_digits().
  EXPECT_EQ(platform::json::Encode(f.child->at(1).value).value(), "[null,false,2.5,\"t\xc3\xa9\",12345678901234567000]");
  // An array holding an array or object stays a Value.
  EXPECT_FALSE(f.child->at(2).value.scalars());
  EXPECT_TRUE(f.child->at(2).value.value().is_array());
}

TEST(WireRead, Rejections) {
  struct Case {
    std::string body, fragment;
  };
  // Each body breaks one rule: text for a number, a fraction for an integer, 30 digits for an
  // int64, 300 for a uint8 whose maximum is 255, and a number for a string. The last shows that
  // the path carries the list index.
  const Case cases[] = {
      {R"({"limit":"10"})", "GetRowsRequest.limit of type int64"},
      {R"({"limit":1.5})", "GetRowsRequest.limit of type int64"},
      {R"({"limit":123456789012345678901234567890})", "GetRowsRequest.limit of type int64"},
      {R"({"sort_order":300})", "GetRowsRequest.sort_order of type uint8"},
      {R"({"connect_fields":[{"name":1}]})", "GetRowsRequest.connect_fields[0].name of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    GetRowsRequest req;
    auto st = platform::json::Decode(c.body, req);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find(c.fragment), std::string::npos) << st.error().Text();
  }
}

TEST(ColumnTypeText, ToString) {
  EXPECT_EQ(ToString(ColumnType::kString), "string");
  EXPECT_EQ(ToString(ColumnType::kNumber), "int");
  EXPECT_EQ(ToString(ColumnType::kDate), "timestamp");
  EXPECT_EQ(ToString(ColumnType::kBoolean), "bool");
  // A number outside the tested enumerators falls back to the same word as kString, so an
  // unexpected value from a peer still gives a usable type name.
  EXPECT_EQ(ToString(static_cast<ColumnType>(7)), "string");
}

}  // namespace
}  // namespace tools::plugin_client
