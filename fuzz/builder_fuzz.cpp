// The rule group → SQL builder, checked for what matters: whatever the caller sends, every
// name lands inside one back-quoted identifier and every value inside one literal. The output
// is tokenised the way MySQL reads it (back-quoted identifiers with `` doubled, single-quoted
// literals with backslash escapes); outside those tokens only the builder's own text may
// appear: no token left open, and none of ; # " \ -- /* that caller text would bring.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tools/rest-service/rest_service.h"
#include "libs/query-builder/builder/builder.h"
#include "libs/query-builder/common/rule.h"
#include "libs/tools/remote/plugin-client/plugin_client.h"

namespace {

// The text outside identifiers and literals, or "\x01" when a token is left open.
std::string OutsideTokens(std::string_view sql) {
  std::string out;
  for (size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (c == '`') {
      size_t j = i + 1;
      for (;;) {
        if (j >= sql.size()) return "\x01";
        if (sql[j] == '`') {
          if (j + 1 < sql.size() && sql[j + 1] == '`') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out += " I ";
      i = j + 1;
    } else if (c == '\'') {
      size_t j = i + 1;
      for (;;) {
        if (j >= sql.size()) return "\x01";
        if (sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      out += " L ";
      i = j + 1;
    } else {
      out += c;
      ++i;
    }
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
      const std::string outside = OutsideTokens(*sql);
      if (outside == "\x01") __builtin_trap();
      for (std::string_view bad : {";", "#", "\"", "\\", "--", "/*"}) {
        if (outside.find(bad) != std::string::npos) __builtin_trap();
      }
    }
  }
  return 0;
}
