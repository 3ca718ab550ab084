/*
 * Writes row values, rows and row lists as JSON, each level calling the one below it. A row list
 * that is already encoded is copied through; otherwise its rows are written to a buffer first, so
 * that non-finite doubles can be noticed and nulled in the rows as well.
 */
#include "libs/tools/remote/plugin-client/data_type.h"

#include <cmath>

namespace tools::plugin_client {

void EncodeJson(platform::json::Writer& w, const RowValue& value) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) w.Null();
        else if constexpr (std::is_same_v<X, std::string>) w.String(x);
        else if constexpr (std::is_same_v<X, int64_t>) w.Int(x);
        else if constexpr (std::is_same_v<X, double>) w.Double(x);
        else if constexpr (std::is_same_v<X, bool>) w.Bool(x);
        else if constexpr (std::is_same_v<X, DecimalText>) {
          // Text that AppendDecimal does not accept becomes null, so the output stays valid JSON.
          std::string number;
          if (platform::json::AppendDecimal(number, x.text)) w.Raw(number);
          else w.Null();
        } else w.Timestamp(x);
      },
      value.v);
}

void EncodeJson(platform::json::Writer& w, const Row& row) {
  w.BeginObject();
  for (const auto& [key, value] : row) {
    w.Key(key);
    EncodeJson(w, value);
  }
  w.EndObject();
}

void EncodeJson(platform::json::Writer& w, const DataType& data) {
  // Encoded text wins even if `rows` is set, and is not checked.
  if (data.encoded) {
    w.Raw(*data.encoded);
    return;
  }
  if (!data.rows) {
    w.Null();
    return;
  }
  std::string text;
  platform::json::Writer first(text);
  first.BeginArray();
  for (const auto& row : *data.rows) EncodeJson(first, row);
  first.EndArray();
  // The rows are scanned a second time only when the writer met such a value.
  if (!first.unsupported().empty()) {
    // Non-finite doubles become null, in the caller's rows too; the text written above
    // already holds null in their places.
    for (auto& row : *data.rows) {
      for (auto& [key, value] : row) {
        if (const double* d = std::get_if<double>(&value.v); d != nullptr && !std::isfinite(*d)) {
          value = RowValue();
        }
      }
    }
  }
  w.Raw(text);
}

}  // namespace tools::plugin_client
