// The rule group → SQL builder, checked for what matters: whatever the caller sends, every
// name lands inside one back-quoted identifier and every value inside one literal. The output
// is tokenised the way MySQL reads it (back-quoted identifiers with `` doubled, single-quoted
// literals with backslash escapes, or without them as in NO_BACKSLASH_ESCAPES mode: both
// readings must agree); outside those tokens only the builder's own text may appear: no token
// left open, and none of ; # " \ -- /* that caller text would bring.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tools/rest-service/rest_service.h"
#include "libs/query-builder/builder/builder.h"
#include "libs/query-builder/common/rule.h"
#include "libs/tools/remote/plugin-client/plugin_client.h"

namespace {

// The index just past the token that opens at `sql[i]` with `quote` (a doubled quote stands
// for itself; in literals a backslash escapes the next character), or npos when it never
// closes.
size_t TokenEnd(std::string_view sql, size_t i, char quote, bool backslash_escapes) {
  for (size_t j = i + 1; j < sql.size(); ++j) {
    if (quote == '\'' && backslash_escapes && sql[j] == '\\') {
      ++j;
    } else if (sql[j] == quote) {
      if (j + 1 < sql.size() && sql[j + 1] == quote) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  return std::string_view::npos;
}

// The text outside identifiers and literals, or "\x01" when a token is left open.
std::string OutsideTokens(std::string_view sql, bool backslash_escapes) {
  std::string out;
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c != '`' && c != '\'') {
      out += c;
      ++i;
      continue;
    }
    const size_t end = TokenEnd(sql, i, c, backslash_escapes);
    if (end == std::string_view::npos) return "\x01";
    out += c == '`' ? " I " : " L ";
    i = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rest_service::Service* service = new rest_service::Service();
  tools::plugin_client::GetAggregateRequest req;
  if (!service->Bind(platform::Context(), std::string_view(reinterpret_cast<const char*>(data), size), req).ok()) {
    return 0;
  }
  auto rules = query_builder::common::ReqRuleGroupToRuleGroup(tools::types::Items(req.rule_group));
  for (const char* dialect : {"mysql", "mariadb"}) {
    for (auto sql : {query_builder::builder::BuildAggregate(dialect, rules).ToSql(),
                     query_builder::builder::BuildAggregateCount(dialect, rules).ToSql()}) {
      if (!sql) continue;  // a clean build error
      const std::string outside = OutsideTokens(*sql, true);
      if (outside == "\x01" || outside != OutsideTokens(*sql, false)) __builtin_trap();
      for (std::string_view bad : {";", "#", "\"", "\\", "--", "/*"}) {
        if (outside.find(bad) != std::string::npos) __builtin_trap();
      }
    }
  }
  return 0;
}
