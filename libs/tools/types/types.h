// The connector protocol's shared records and enumerations.
//
// Each record declares its JSON members once (`Fields`), in wire order; see
// platform/json/record.h for how they are written and read. Lists that may be absent are
// std::optional<std::vector<…>>: absent is written as null, an empty list as [].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/record.h"
#include "platform/json/value.h"

namespace tools::types {

using platform::json::Field;
// Keep the optional when copying or rebuilding a record: a List without a value and one holding an
// empty vector are different states, and merging them changes what is written. Code that only
// reads the elements can go through Items and treat both alike.
template <class T>
using List = std::optional<std::vector<T>>;

// The elements of a list that may be absent.
template <class T>
const std::vector<T>& Items(const List<T>& list) {
  // One shared empty vector per element type outlives the call, so the absent case can return a
  // reference; a plain local would leave it dangling.
  static const std::vector<T> kEmpty;
  // With a value present the reference points into the argument itself. It is good only while that
  // list lives and keeps its vector, so don't pass a temporary and hold on to the result.
  return list ? *list : kEmpty;
}

// The fixed underlying type lets a number outside these four be held without undefined behaviour;
// ColumnType(7), for instance, reaches the default branch of ToString and reads as "string".
enum class ColumnType : int64_t {
  kString = 0,   // ColumnTypeString
  kNumber = 1,   // ColumnTypeNumber
  kDate = 2,     // ColumnTypeDate
  kBoolean = 3,  // ColumnTypeBoolean
};
// "int", "timestamp", "bool", and "string" for every other value.
std::string_view ToString(ColumnType t);

// Numbering starts at 1, so a zero-initialised SortOrder, or ProgressType below, matches no
// enumerator.
enum class SortOrder : uint8_t { kAsc = 1, kDesc = 2 };
enum class ProgressType : uint8_t { kBytes = 1, kRows = 2 };

using PluginType = std::string;
// PluginType is a std::string while the constants are string views: the two compare directly, but
// initialising a PluginType from a constant needs an explicit std::string(...).
inline constexpr std::string_view PluginTypeSource = "source";
inline constexpr std::string_view PluginTypeDataset = "dataset";
inline constexpr std::string_view PluginTypeDataReader = "reader";

// Zero is a real view here, so a value-initialised PluginQueryView means kFields rather than "not
// set".
enum class PluginQueryView : int64_t {
  kFields = 0,
  kFile = 1,
  kList = 2,
  kMultiList = 3,
  kPaginatedList = 4,
  kTable = 5,
};

using PluginFileType = std::string;
// The leading dot is part of the value, so it does not compare equal to SourceTypeJSON, which is
// "json".
inline constexpr std::string_view PluginFileTypeJson = ".json";

using PluginStatus = bool;

using SourceType = std::string;
inline constexpr std::string_view SourceTypeXLS = "xls";
inline constexpr std::string_view SourceTypeXML = "xml";
inline constexpr std::string_view SourceTypeCSV = "csv";
inline constexpr std::string_view SourceTypeJSON = "json";
inline constexpr std::string_view SourceTypeMongo = "mongo";
inline constexpr std::string_view SourceTypeClickHouse = "clickhouse";
inline constexpr std::string_view SourceTypePostgres = "postgres";
inline constexpr std::string_view SourceTypeMySql = "mysql";
inline constexpr std::string_view SourceTypeSqlServer = "sqlserver";
inline constexpr std::string_view SourceTypeBigQuery = "bigquery";
inline constexpr std::string_view SourceTypeVertica = "vertica";
inline constexpr std::string_view SourceTypeMSSql = "mssql";
inline constexpr std::string_view SourceTypeOracle = "oracle";
inline constexpr std::string_view SourceTypeYDB = "ydb";

struct FieldValue {
  static constexpr std::string_view kName = "FieldValue";
  std::string name;
  std::string value;
  List<std::string> multi_value;
  // Pairs each JSON name with a member pointer, as the records below do too. A member added to the
  // struct but not to this tuple is unseen by code that walks the tuple, and moving an entry
  // changes the wire order.
  static constexpr auto Fields() {
    return std::tuple{Field("name", &FieldValue::name), Field("value", &FieldValue::value),
                      Field("multi_value", &FieldValue::multi_value)};
  }
};

struct LabelLanguage {
  static constexpr std::string_view kName = "LabelLanguage";
  std::string region;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Field("region", &LabelLanguage::region), Field("value", &LabelLanguage::value)};
  }
};

struct FieldValidation {
  static constexpr std::string_view kName = "FieldValidation";
  std::string type;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Field("type", &FieldValidation::type), Field("value", &FieldValidation::value)};
  }
};

struct StringFormatParameter {
  static constexpr std::string_view kName = "StringFormatParameter";
  std::string name;
  std::string output;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &StringFormatParameter::name),
                      Field("output", &StringFormatParameter::output)};
  }
};

// Describes one input field: its texts per region, its content and its checks. In a
// default-constructed record the list members are absent rather than empty.
struct FieldInfo {
  static constexpr std::string_view kName = "FieldInfo";
  List<LabelLanguage> labels;
  List<LabelLanguage> placeholder;
  List<LabelLanguage> help;
  List<StringFormatParameter> string_format_parameters;
  std::string type;
  std::string name;
  std::string value;
  List<std::string> multi_value;
  List<PluginFileType> file_type;
  List<FieldValidation> validation;
  // A plain bool has no third state: "false" and "not set" look the same in the record, unlike
  // ResultDatasetList::next.
  bool keep_secure = false;
  static constexpr auto Fields() {
    return std::tuple{Field("labels", &FieldInfo::labels),
                      Field("placeholder", &FieldInfo::placeholder),
                      Field("help", &FieldInfo::help),
                      Field("string_format_parameters", &FieldInfo::string_format_parameters),
                      Field("type", &FieldInfo::type),
                      Field("name", &FieldInfo::name),
                      Field("value", &FieldInfo::value),
                      Field("multi_value", &FieldInfo::multi_value),
                      Field("file_type", &FieldInfo::file_type),
                      Field("validation", &FieldInfo::validation),
                      Field("keep_secure", &FieldInfo::keep_secure)};
  }
};

struct DatasourceType {
  static constexpr std::string_view kName = "DatasourceType";
  std::string name;
  std::string logo_link;
  std::string title;
  List<LabelLanguage> translation;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &DatasourceType::name), Field("logo_link", &DatasourceType::logo_link),
                      Field("title", &DatasourceType::title),
                      Field("translation", &DatasourceType::translation)};
  }
};

struct AdditionalFieldInfo {
  static constexpr std::string_view kName = "AdditionalFieldInfo";
  std::string datasource_type_name;
  List<FieldInfo> connect_fields;
  static constexpr auto Fields() {
    return std::tuple{Field("datasource_type_name", &AdditionalFieldInfo::datasource_type_name),
                      Field("connect_fields", &AdditionalFieldInfo::connect_fields)};
  }
};

// One result column. Its keys are the capitalised field names; reading also accepts "name",
// "baseType" and so on (keys are matched without regard to case).
struct ColumnInfo {
  static constexpr std::string_view kName = "ColumnInfo";
  std::string Name;
  std::string Path;
  // Free text kept beside BaseType; the record does not derive one from the other, so code that
  // changes a column's type has to set both.
  std::string Type;
  ColumnType BaseType = ColumnType::kString;
  static constexpr auto Fields() {
    return std::tuple{Field("Name", &ColumnInfo::Name), Field("Path", &ColumnInfo::Path),
                      Field("Type", &ColumnInfo::Type), Field("BaseType", &ColumnInfo::BaseType)};
  }
};

struct ResultDatasetList {
  static constexpr std::string_view kName = "ResultDatasetList";
  std::string id;
  std::string name;
  // Three states: true, false and not stated. `if (next)` asks only whether a value is present, so
  // read `*next` for the answer itself.
  std::optional<bool> next;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &ResultDatasetList::id), Field("name", &ResultDatasetList::name),
                      Field("next", &ResultDatasetList::next)};
  }
};

struct RuleColumn {
  static constexpr std::string_view kName = "RuleColumn";
  std::string name;
  std::string as;
  std::string fun;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &RuleColumn::name), Field("as", &RuleColumn::as),
                      Field("fun", &RuleColumn::fun)};
  }
};

struct RuleSort {
  static constexpr std::string_view kName = "RuleSort";
  std::string name;
  // A raw number, not a SortOrder, so other values are held as they come. The default 0 is neither
  // kAsc (1) nor kDesc (2).
  int64_t direction = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &RuleSort::name), Field("direction", &RuleSort::direction)};
  }
};

struct RuleFilter {
  static constexpr std::string_view kName = "RuleFilter";
  std::string name;
  std::string action;
  // Free-typed; a long list of scalars (an IN list) is held compactly and shared.
  platform::json::FreeValue value;
  std::string logical;
  std::string group_uid;
  // Filters nest to any depth through this member. The vector makes that possible: it accepts an
  // element type that is still incomplete, whereas std::optional<RuleFilter> would need the full
  // size and not compile.
  List<RuleFilter> child;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &RuleFilter::name),         Field("action", &RuleFilter::action),
                      Field("value", &RuleFilter::value),       Field("logical", &RuleFilter::logical),
                      Field("group_uid", &RuleFilter::group_uid), Field("child", &RuleFilter::child)};
  }
};

// Every member is optional, so a default Rule states nothing and can be told apart from one with
// empty lists or texts.
struct Rule {
  static constexpr std::string_view kName = "Rule";
  List<std::string> table_name;
  std::optional<std::string> foreign_key;
  List<std::string> join_table;
  std::optional<std::string> join_column;
  std::optional<std::string> join_type;
  List<std::string> group;
  List<RuleColumn> column;
  List<RuleSort> sort;
  List<RuleFilter> filter;
  List<std::string> select;
  // An unset limit compares unequal to 0, while value_or(0) would merge the two states. The same
  // goes for `offset`.
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  static constexpr auto Fields() {
    return std::tuple{Field("table_name", &Rule::table_name), Field("foreign_key", &Rule::foreign_key),
                      Field("join_table", &Rule::join_table), Field("join_column", &Rule::join_column),
                      Field("join_type", &Rule::join_type),   Field("group", &Rule::group),
                      Field("column", &Rule::column),         Field("sort", &Rule::sort),
                      Field("filter", &Rule::filter),         Field("select", &Rule::select),
                      Field("limit", &Rule::limit),           Field("offset", &Rule::offset)};
  }
};

}  // namespace tools::types
