#include "libs/query-builder/sql-helpers/sql_helpers.h"

#include <map>
#include <utility>

namespace query_builder::sql_helpers {

std::vector<common::Table> CustomSchemeToTable(const std::vector<CustomSchemeTableList>& rows) {
  std::vector<common::Table> tables;
  // Keyed by the pair, so that dots inside names cannot make two tables one.
  std::map<std::pair<std::string, std::string>, size_t> position;
  for (const auto& row : rows) {
    auto key = std::make_pair(row.TableSchema, row.TableName);
    auto [it, fresh] = position.try_emplace(key, tables.size());
    if (fresh) tables.push_back({row.TableName, row.TableSchema, {}});
    tables[it->second].Columns.push_back({row.ColumnName, row.DataType});
  }
  return tables;
}

}  // namespace query_builder::sql_helpers
