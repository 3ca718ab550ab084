/*
 * Names column types; the default branch covers kString as well as numbers outside the
 * enumeration.
 */
#include "libs/tools/types/types.h"

namespace tools::types {

std::string_view ToString(ColumnType t) {
  switch (t) {
    case ColumnType::kNumber: return "int";
    case ColumnType::kDate: return "timestamp";
    case ColumnType::kBoolean: return "bool";
    default: return "string";
  }
}

}  // namespace tools::types
