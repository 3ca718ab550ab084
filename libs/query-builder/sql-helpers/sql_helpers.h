// Grouping the rows of a schema query into tables with their columns.
#pragma once

#include <string>
#include <vector>

#include "libs/query-builder/common/rule.h"

namespace query_builder::sql_helpers {

// One row of a schema query (columns table_schema, table_name, column_name, data_type).
struct CustomSchemeTableList {
  std::string TableSchema;
  std::string TableName;
  std::string ColumnName;
  std::string DataType;
};

// Tables in the order their schema.table key first appears; columns in row order.
std::vector<common::Table> CustomSchemeToTable(const std::vector<CustomSchemeTableList>& rows);

}  // namespace query_builder::sql_helpers
