// The builder's rule model: a copy of the wire rule group with the few fields the builder
// uses internally. Optional fields keep "absent" apart from "empty".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/tools/types/types.h"
#include "platform/core/result.h"

namespace query_builder::common {

// A calendar-date operand that library callers may pass; usable when not empty.
struct Date {
  std::string value;
  friend bool operator==(const Date&, const Date&) = default;
};

// A typed list of texts that library callers may pass (JSON arrays never become one).
struct TextList {
  std::vector<std::string> items;
  friend bool operator==(const TextList&, const TextList&) = default;
};

// A number given with more digits than a double holds (an integer beyond 2^53, a long
// decimal): written into SQL with exactly these digits, which the JSON parser checked.
struct ExactNumber {
  std::string digits;
  friend bool operator==(const ExactNumber&, const ExactNumber&) = default;
};

// A list of scalars as a request body carries it (see platform::json::Scalars), shared by
// every copy of the operand: a long IN list is held once, at about the size of its text.
struct ScalarList {
  std::shared_ptr<const platform::json::Scalars> items;
  friend bool operator==(const ScalarList& a, const ScalarList& b) { return *a.items == *b.items; }
};

// A filter operand: null, boolean, number (double, or exact digits), text, list (of operands,
// or of scalars held compactly), object, or one of the two library-only kinds.
struct Operand {
  using List = std::vector<Operand>;
  using Object = std::map<std::string, Operand>;
  std::variant<std::monostate, bool, double, std::string, List, Object, TextList, Date, ExactNumber, ScalarList> v;

  Operand() = default;
  Operand(std::nullptr_t) {}
  Operand(bool b) : v(b) {}
  Operand(double d) : v(d) {}
  Operand(int i) : v(static_cast<double>(i)) {}
  Operand(std::string s) : v(std::move(s)) {}
  Operand(const char* s) : v(std::string(s)) {}
  Operand(List l) : v(std::move(l)) {}
  Operand(Object o) : v(std::move(o)) {}
  Operand(TextList t) : v(std::move(t)) {}
  Operand(Date d) : v(std::move(d)) {}
  Operand(ExactNumber n) : v(std::move(n)) {}
  Operand(ScalarList l) : v(std::move(l)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const Operand&, const Operand&) = default;

  // From a free-typed JSON value (numbers are doubles already).
  static Operand FromJson(const platform::json::Value& value);
  static Operand FromJson(const platform::json::FreeValue& value);
};

struct RuleColumn {
  std::string Name;
  std::string As;
  std::string Fun;
};

// Sort direction: 1 ascending, every other value descending.
using OrderDirection = int64_t;

struct RuleSort {
  std::string Name;
  std::string AggFN;
  OrderDirection Direction = 0;
};

struct RuleFilter {
  std::string Name;
  std::string TableName;
  std::string Action;
  Operand Value;
  std::string Logical;
  std::string GroupUid;
  std::vector<RuleFilter> Child;

  // TableName + "." + Name.
  std::string ColumnPath() const { return TableName + "." + Name; }
};

struct Rule {
  std::vector<std::string> TableName;
  std::string Alias;
  std::optional<std::string> ForeignKey;
  std::optional<std::vector<std::string>> JoinTable;
  std::optional<std::string> JoinColumn;
  std::optional<std::string> JoinType;
  std::vector<std::string> Group;
  std::vector<RuleColumn> Column;
  std::vector<RuleSort> Sort;
  std::vector<RuleFilter> Filter;
  std::vector<std::string> Select;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;

  // TableName joined with ".".
  std::string BuildTableName() const;
  // JoinTable elements and JoinColumn joined with ".".
  std::string BuildJoinPath() const;
  // TableName elements and ForeignKey joined with "."; requires JoinTable, then ForeignKey.
  platform::Result<std::string> BuildForeignKeyPath() const;
};

struct TableColumn {
  std::string Name;
  std::string Type;
};

struct Table {
  std::string Name;
  std::string Scheme;
  std::vector<TableColumn> Columns;
};

std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<tools::types::Rule>& rules);
std::vector<RuleFilter> reqRuleFilterToRuleFilter(const std::vector<tools::types::RuleFilter>& filters);

}  // namespace query_builder::common
