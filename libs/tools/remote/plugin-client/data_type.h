// Row values and the row list `DataType`.
//
// A row object maps column names to values (null, text, integer, double, boolean, point in
// time, decimal text) and is written with its keys in ascending byte order. `DataType` writes doubles
// that JSON cannot hold (NaN, ±Inf) as null, and replaces them by null in the rows
// themselves while doing so.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/writer.h"

namespace tools::plugin_client {

// A DECIMAL value as the server wrote it; encoded by platform::json::AppendDecimal (the
// double's form when that is exact, else the server's digits).
struct DecimalText {
  std::string text;
  friend bool operator==(const DecimalText&, const DecimalText&) = default;
};

struct RowValue {
  std::variant<std::monostate, std::string, int64_t, double, bool, platform::json::Time, DecimalText> v;

  RowValue() = default;
  RowValue(std::nullptr_t) {}
  RowValue(std::string s) : v(std::move(s)) {}
  RowValue(const char* s) : v(std::string(s)) {}
  RowValue(int64_t i) : v(i) {}
  RowValue(int i) : v(int64_t{i}) {}
  RowValue(double d) : v(d) {}
  RowValue(bool b) : v(b) {}
  RowValue(platform::json::Time t) : v(t) {}
  RowValue(DecimalText d) : v(std::move(d)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  friend bool operator==(const RowValue&, const RowValue&) = default;
};

using Row = std::map<std::string, RowValue>;

// A row list; absent (nullopt) is written as null, empty as [].
struct DataType {
  // Mutable: encoding rewrites non-finite doubles to null in place.
  mutable std::optional<std::vector<Row>> rows;
  // Rows already written as a JSON array (streaming producers); written as they are.
  std::optional<std::string> encoded;

  DataType() = default;
  DataType(std::vector<Row> r) : rows(std::move(r)) {}
  static DataType FromEncoded(std::string json_array) {
    DataType d;
    d.encoded = std::move(json_array);
    return d;
  }
};

void EncodeJson(platform::json::Writer& w, const RowValue& v);
void EncodeJson(platform::json::Writer& w, const Row& row);
void EncodeJson(platform::json::Writer& w, const DataType& data);

}  // namespace tools::plugin_client
