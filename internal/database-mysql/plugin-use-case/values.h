// Conversion of MySQL result values into row values.
//
// Type names come from the protocol type code, the UNSIGNED flag and the character set
// (binary means character set 63; MariaDB marks utf8mb4_bin text, JSON included, with the
// BINARY flag, so the flag alone does not mean binary).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/database-mysql/plugin-service/mysql.h"
#include "libs/tools/remote/plugin-client/data_type.h"

namespace plugin_use_case_mysql {

// "INT", "UNSIGNED BIGINT", "VARCHAR", "BLOB", … ("" for an unknown type code).
std::string TypeName(const plugin_service::ColumnDesc& column);

// How one column's values are converted, decided once per result.
enum class ValueKind { kInteger, kDouble, kDecimal, kBit, kNull, kTime, kText };
ValueKind KindOf(const plugin_service::ColumnDesc& column);

// Reads a DATE/DATETIME/TIMESTAMP text as a UTC point in time; all-zero texts give
// 0001-01-01T00:00:00Z. Fails on a text that is not a date.
platform::Result<platform::json::Time> ParseTime(std::string_view text);

// The row value of one non-NULL raw value.
platform::Result<tools::plugin_client::RowValue> ConvertValue(ValueKind kind, std::string_view raw);

// The row object of one row (a later column of the same name wins).
platform::Result<tools::plugin_client::Row> parseRow(const plugin_service::RawRow& raw,
                                                     const std::vector<ValueKind>& kinds,
                                                     const std::vector<std::string>& names);

// Writes rows of one result straight into JSON text: keys sorted (a later duplicate name
// wins), values converted as they are written, no per-row maps.
class RowEncoder {
 public:
  explicit RowEncoder(const std::vector<plugin_service::ColumnDesc>& columns);
  // Appends the row object of `raw` to `out` (with a leading comma unless `first`).
  platform::Status Append(std::string& out, const plugin_service::RawRow& raw, bool first) const;

 private:
  struct Slot {
    size_t index;          // column index
    std::string key_json;  // "\"name\":"
    ValueKind kind;
  };
  std::vector<Slot> slots_;
};

}  // namespace plugin_use_case_mysql
