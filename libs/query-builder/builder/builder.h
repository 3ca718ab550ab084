// The SQL builder: aggregate statements and filter conditions from a rule group.
//
// Pure functions: no I/O, no threads, no logging. Every operand is written into the text as a
// literal. The dialect name selects a few special cases ("mysql", "mariadb" — like "mysql"
// but with the server's own MEDIAN —, "sqlite3", "ydb", "vertica", "sqlserver",
// "clickhouse"); the text is rendered in the MySQL form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/query-builder/builder/expr.h"
#include "libs/query-builder/common/rule.h"

namespace query_builder::builder {

struct BuildOptions {
  std::string TextType = "TEXT";  // cast type of the text-match actions
  std::string DateType = "DATE";  // cast type when the operand is a calendar date
  std::string ParseDateExpr;      // fragment with one "?" turning a date-time text into a value
};
using Option = std::function<void(BuildOptions&)>;

Option WithTextType(std::string type);
Option WithDateType(std::string type);
Option WithParseDateExpr(std::string fragment);

// The aggregate query: inner query (tables, joins, columns, filters, grouping) wrapped in an
// outer query that picks the result columns and applies ordering and paging.
Statement BuildAggregate(std::string_view dialect, const std::vector<common::Rule>& rules,
                         const std::vector<Option>& options = {});
// True when some rule of the group has a MEDIAN column: the only case in which the "mysql"
// and "mariadb" dialects give different statements.
bool HasMedian(const std::vector<common::Rule>& rules);
// SELECT COUNT(*) FROM (inner query) AS `t1`.
Statement BuildAggregateCount(std::string_view dialect, const std::vector<common::Rule>& rules,
                              const std::vector<Option>& options = {});

// Bounds on what one rule group may ask for, so that no request can make the builder (or
// the server) do unbounded work: the statement grows with the number of medians times the
// size of their scope.
struct RuleGroupLimits {
  size_t rules = 64;          // rules in the group
  size_t columns = 512;       // columns over all rules
  size_t medians = 16;        // MEDIAN columns over all rules
  size_t filters = 4096;      // filter nodes (conditions and groups) over all rules
  size_t depth = 32;          // nesting of filter groups
};
// What a rule group asks for, in the units of the limits.
struct RuleGroupSize {
  size_t rules = 0, columns = 0, medians = 0, filters = 0, depth = 0;
  // A measure of the statement's size: each median repeats the group's columns and filters.
  size_t Expressions() const { return (columns + filters) * (1 + medians); }
};
RuleGroupSize MeasureRuleGroup(const std::vector<common::Rule>& rules);
// Fails with a message naming the bound a group of `size` exceeds.
platform::Status CheckRuleGroup(const RuleGroupSize& size, const RuleGroupLimits& limits = {});

// ---- steps, exposed for tests ----
BuildOptions MakeOptions(const std::vector<Option>& options);
Statement buildAggregateInternal(std::string_view dialect, const std::vector<common::Rule>& rules,
                                 const BuildOptions& opts);
Statement finalSelect(const std::vector<common::Rule>& rules, Statement inner);
void pagination(Statement& stmt, const std::vector<common::Rule>& rules);
std::vector<Expr> sort(const common::Rule& rule);
Expr getPath(std::string_view dialect, const std::string& table_ref, const std::string& column);
Expr handleQualifiedColumnName(const std::string& table_ref, const std::string& column);
Expr makeFuncExpr(std::string_view dialect, const common::Rule& rule, const common::RuleColumn& column, Expr path);
Expr makeAlias(Expr e, const std::string& as);
Expr medianFunc(std::string_view dialect, const common::Rule& rule, const std::string& name);
// True when a median column of `rule` must see exactly the rows of the main query: some rule
// of the group filters or joins, or `rule` has other aggregated columns.
bool medianNeedsScope(const std::vector<common::Rule>& rules, const common::Rule& rule);
// The filter condition of each rule of a group (null for a rule without filters), built once
// and shared by the main query's WHERE and every median's.
using GroupFilters = std::vector<std::shared_ptr<const Expr>>;
GroupFilters makeGroupFilters(const std::vector<common::Rule>& rules, const BuildOptions& opts);
// The median of `name` over the rows the group's tables, joins and filters select for the
// current group ("mysql", "sqlite3" and "mariadb"; other dialects get medianFunc).
Expr medianOverScope(std::string_view dialect, const std::vector<common::Rule>& rules, const common::Rule& rule,
                     const std::string& name, const GroupFilters& filters);

// The condition of a filter tree: OR of AND lists, each node's `Logical` deciding how the
// next node attaches.
Expr makeFiltersDeep(const std::vector<common::RuleFilter>& filters, const BuildOptions& opts);
// One node's condition, or an empty expression for none.
Expr makeFilterExpr(const common::RuleFilter& filter, const BuildOptions& opts);
Expr makeInExpr(Expr c, const common::Operand& v, const BuildOptions& opts);
Expr makeNinExpr(Expr c, const common::Operand& v);

struct FilteredList {
  common::Operand::List items;
  bool had_null = false;
  bool usable = true;
};
FilteredList filterNull(common::Operand::List items);
// The same for a list of scalars (every scalar but null is usable): the non-null elements, in
// the order filterNull leaves them.
common::ScalarList filterNull(const platform::json::Scalars& items);

bool IsValidValue(const common::Operand& v);
bool IsValueDate(const common::Operand& v);
bool IsValueDatetime(const common::Operand& v);

}  // namespace query_builder::builder
