/*
 * Converts wire rules and JSON operands into the builder's own model and builds the dotted paths
 * of tables and join columns. ReqRuleGroupToRuleGroup converts each rule and hands its filters to
 * reqRuleFilterToRuleFilter, which calls itself for children and Operand::FromJson for values.
 */
#include "libs/query-builder/common/rule.h"

namespace query_builder::common {
namespace {

std::string JoinDotted(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

}  // namespace

Operand Operand::FromJson(const platform::json::Value& value) {
  if (value.is_bool()) return Operand(value.as_bool());
  if (value.is_number()) {
    // Digits supplied by the parser are kept as text: as a double, 9007199254740993 would become
    // 9007199254740992.
    if (!value.number_digits().empty()) return Operand(ExactNumber{value.number_digits()});
    return Operand(value.as_number());
  }
  if (value.is_string()) return Operand(value.as_string());
  if (value.is_array()) {
    List list;
    list.reserve(value.as_array().size());
    for (const auto& e : value.as_array()) list.push_back(FromJson(e));
    return Operand(std::move(list));
  }
  if (value.is_object()) {
    Object obj;
    for (const auto& [k, v] : value.as_object()) obj[k] = FromJson(v);
    return Operand(std::move(obj));
  }
  return Operand();
}

// A compact scalar list is shared through its pointer, not expanded into one Operand per element,
// so code that reads list operands must handle both ScalarList and List.
Operand Operand::FromJson(const platform::json::FreeValue& value) {
  if (value.scalars()) return Operand(ScalarList{value.scalars()});
  return FromJson(value.value());
}

std::string Rule::BuildTableName() const { return JoinDotted(TableName); }

// Absent parts do not fail here: JoinTable {shop, sales} without a JoinColumn gives "shop.sales."
// with a trailing dot.
std::string Rule::BuildJoinPath() const {
  std::vector<std::string> parts = JoinTable.value_or(std::vector<std::string>{});
  parts.push_back(JoinColumn.value_or(""));
  return JoinDotted(parts);
}

// JoinTable is only tested for presence; the path itself is made from this rule's TableName.
platform::Result<std::string> Rule::BuildForeignKeyPath() const {
  if (!JoinTable) return platform::Error::New("JoinTable is required");
  if (!ForeignKey) return platform::Error::New("ForeignKey is required");
  std::vector<std::string> parts = TableName;
  parts.push_back(*ForeignKey);
  return JoinDotted(parts);
}

std::vector<RuleFilter> reqRuleFilterToRuleFilter(const std::vector<tools::types::RuleFilter>& filters) {
  std::vector<RuleFilter> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    // TableName is not filled in, so ColumnPath of a converted filter starts with a dot.
    RuleFilter r;
    r.Name = f.name;
    r.Action = f.action;
    r.Value = Operand::FromJson(f.value);
    r.Logical = f.logical;
    r.GroupUid = f.group_uid;
    r.Child = reqRuleFilterToRuleFilter(tools::types::Items(f.child));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<tools::types::Rule>& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& w : rules) {
    Rule r;
    r.TableName = tools::types::Items(w.table_name);
    r.ForeignKey = w.foreign_key;
    r.JoinTable = w.join_table;
    r.JoinColumn = w.join_column;
    r.JoinType = w.join_type;
    r.Group = tools::types::Items(w.group);
    for (const auto& c : tools::types::Items(w.column)) r.Column.push_back({c.name, c.as, c.fun});
    // The middle field is AggFN, which a converted sort leaves empty.
    for (const auto& s : tools::types::Items(w.sort)) r.Sort.push_back({s.name, "", s.direction});
    r.Filter = reqRuleFilterToRuleFilter(tools::types::Items(w.filter));
    r.Select = tools::types::Items(w.select);
    r.Limit = w.limit;
    r.Offset = w.offset;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace query_builder::common
