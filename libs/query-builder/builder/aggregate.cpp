#include <algorithm>
#include <map>
#include <set>

#include "libs/query-builder/builder/builder.h"

namespace query_builder::builder {

using common::Operand;
using common::Rule;

namespace {

std::string JoinKind(const std::string& join_type) {
  static const std::map<std::string, std::string> kKinds = {
      {"INNER", "INNER JOIN"},           {"LEFT", "LEFT JOIN"},
      {"RIGHT", "RIGHT JOIN"},           {"FULL", "FULL JOIN"},
      {"LEFT OUTER", "LEFT OUTER JOIN"}, {"RIGHT OUTER", "RIGHT OUTER JOIN"},
      {"FULL OUTER", "FULL OUTER JOIN"}};
  auto it = kKinds.find(join_type);
  return it == kKinds.end() ? "LEFT JOIN" : it->second;
}

bool HasJoin(const Rule& rule) { return rule.JoinType && rule.JoinColumn && rule.ForeignKey && rule.JoinTable; }

// The join condition of a rule that has every join field.
Expr JoinCondition(const Rule& rule) {
  auto fk = rule.BuildForeignKeyPath();  // both parts are present here
  return Expr::Compare(Expr::Ident(*fk), "=", Expr::Ident(rule.BuildJoinPath()));
}

// Adds the rule's join; a rule missing any join field adds none.
void makeJoin(Statement& stmt, const Rule& rule) {
  if (!HasJoin(rule)) return;
  Expr table = Expr::Ident(rule.BuildTableName());
  if (!rule.Alias.empty()) table = Expr::Alias(std::move(table), rule.Alias);
  stmt.joins.push_back({JoinKind(*rule.JoinType), std::move(table), JoinCondition(rule)});
}

// The "mysql"/"sqlite3" median: the non-NULL values of `n` among `rows` (FROM and joins set)
// under `where`, ranked, and the average of the middle one or two. NULLs are not part of the
// ranking (they would shift the middle).
Expr RankedMedian(Statement rows, const Expr& n, std::vector<Expr> where) {
  where.push_back(Expr::IsNotNull(n));
  rows.columns = {Expr::Fragment(
      "? AS value,\n\t\t\tROW_NUMBER() OVER (ORDER BY ?) AS row_num,\n\t\t\tCOUNT(*) OVER () AS total_count", {n, n})};
  rows.where = Expr::And(std::move(where));
  Statement median;
  median.columns = {Expr::Alias(Expr::Func("AVG", {Expr::Ident("value")}), "median")};
  median.from = {Expr::Subquery(std::move(rows), "ranked")};
  median.where = Expr::Compare(
      Expr::Ident("row_num"), "IN",
      Expr::List({Expr::Fragment("FLOOR((total_count + 1) / 2)"), Expr::Fragment("CEIL((total_count + 1) / 2)")}));
  return Expr::Fragment("(?)", {Expr::Subquery(std::move(median))});
}

// The "mariadb" median: the server's MEDIAN window over `rows` under `where`.
Expr WindowMedian(Statement rows, const Expr& n, std::vector<Expr> where) {
  rows.columns = {Expr::Fragment("DISTINCT MEDIAN(?) OVER ()", {n})};
  rows.where = Expr::And(std::move(where));
  return Expr::Fragment("(?)", {Expr::Subquery(std::move(rows))});
}

std::string TableRef(const Rule& rule) { return rule.Alias.empty() ? rule.BuildTableName() : rule.Alias; }

// How a median's rows are tied to the main query's current group: NULL-safe where the
// dialect has it, so that the group whose key is NULL finds its own rows.
const char* CorrelationOperator(std::string_view dialect) {
  return dialect == "mysql" || dialect == "mariadb" ? "<=>" : "=";
}

// True when every column of the group is a MEDIAN and nothing groups: the medians are scalar
// subqueries over the whole scope, and the answer is one row.
bool OnlyMedians(const std::vector<Rule>& rules) {
  bool any = false;
  for (const auto& rule : rules) {
    if (!rule.Group.empty()) return false;
    for (const auto& col : rule.Column) {
      if (col.Fun != "MEDIAN") return false;
      any = true;
    }
  }
  return any;
}

bool IsAggregated(const common::RuleColumn& col) { return !col.Fun.empty() && col.Fun != "GROUP"; }

void makeSelect(std::vector<Expr>& columns, std::string_view dialect, const std::vector<Rule>& rules, const Rule& rule,
                const GroupFilters& filters) {
  const std::string table_ref = TableRef(rule);
  const bool scoped = medianNeedsScope(rules, rule);
  for (const auto& col : rule.Column) {
    Expr e = col.Fun == "MEDIAN" && scoped ? medianOverScope(dialect, rules, rule, col.Name, filters)
                                           : makeFuncExpr(dialect, rule, col, getPath(dialect, table_ref, col.Name));
    columns.push_back(makeAlias(std::move(e), col.As));
  }
}

void makeGroup(std::vector<Expr>& group, std::string_view dialect, const Rule& rule) {
  for (const auto& g : rule.Group) group.push_back(getPath(dialect, rule.BuildTableName(), g));
}

}  // namespace

Option WithTextType(std::string type) {
  return [type = std::move(type)](BuildOptions& o) { o.TextType = type; };
}
Option WithDateType(std::string type) {
  return [type = std::move(type)](BuildOptions& o) { o.DateType = type; };
}
Option WithParseDateExpr(std::string fragment) {
  return [fragment = std::move(fragment)](BuildOptions& o) { o.ParseDateExpr = fragment; };
}

BuildOptions MakeOptions(const std::vector<Option>& options) {
  BuildOptions o;
  for (const auto& f : options) f(o);
  return o;
}

Expr handleQualifiedColumnName(const std::string& table_ref, const std::string& column) {
  auto parts = SplitDots(table_ref);
  if (parts.size() == 1) return Expr::IdentParts({parts[0], column});
  return Expr::IdentParts({parts[0], parts[1], column});
}

Expr getPath(std::string_view dialect, const std::string& table_ref, const std::string& column) {
  if (dialect == "ydb") return Expr::Fragment(QuoteIdent(table_ref) + "." + QuoteIdent(column));
  if (column.find('.') != std::string::npos) return handleQualifiedColumnName(table_ref, column);
  return Expr::Ident(table_ref + "." + column);
}

Expr makeFuncExpr(std::string_view dialect, const Rule& rule, const common::RuleColumn& column, Expr path) {
  if (column.Fun.empty() || column.Fun == "GROUP") return path;
  if (column.Fun == "MEDIAN") return medianFunc(dialect, rule, column.Name);
  if (column.Fun == "COUNT_DISTINCT") return Expr::Func("COUNT", {Expr::Fragment("DISTINCT ?", {std::move(path)})});
  return Expr::Func(column.Fun, {std::move(path)});
}

Expr makeAlias(Expr e, const std::string& as) {
  if (as.empty()) return e;
  return Expr::Alias(std::move(e), as);
}

Expr medianFunc(std::string_view dialect, const Rule& rule, const std::string& name) {
  const std::string table = rule.BuildTableName();
  const Expr n = Expr::Ident(name);
  if (dialect == "ydb") return Expr::Fragment("MEDIAN(?)", {n});
  if (dialect == "vertica") return Expr::Fragment("APPROXIMATE_MEDIAN(?)", {n});
  if (dialect == "clickhouse") return Expr::Fragment("median(?)", {n});

  // K: the median's rows belong to the current group of the other columns (a NULL group
  // included: its members compare NULL-safe).
  const char* same = CorrelationOperator(dialect);
  std::vector<Expr> correlation;
  for (const auto& col : rule.Column) {
    if (col.Name == name) continue;
    correlation.push_back(
        Expr::Compare(Expr::Ident("median_table." + col.Name), same, getPath(dialect, table, col.Name)));
  }
  Expr source = Expr::Alias(Expr::Ident(table), "median_table");

  Statement rows;
  rows.from = {source};
  if (dialect == "mysql" || dialect == "sqlite3") return RankedMedian(std::move(rows), n, std::move(correlation));
  if (dialect == "mariadb") return WindowMedian(std::move(rows), n, std::move(correlation));
  if (dialect == "sqlserver") {
    Statement bottom;
    bottom.columns = {Expr::Alias(Expr::Fragment("TOP 50 PERCENT ?", {n}), "median_value")};
    bottom.from = {source};
    bottom.where = Expr::And(std::move(correlation));
    bottom.order_by = {Expr::Order(Expr::Ident("median_value"), true)};
    Statement top;
    top.columns = {Expr::Func("MAX", {Expr::Ident("median_value")})};
    top.from = {Expr::Subquery(std::move(bottom), "bottom_half")};
    return Expr::Fragment("(?)", {Expr::Subquery(std::move(top))});
  }
  return Expr::Fragment("PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY ?)", {n});
}

bool medianNeedsScope(const std::vector<Rule>& rules, const Rule& rule) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].Filter.empty() || (i > 0 && HasJoin(rules[i]))) return true;
  }
  int aggregated = 0;
  for (const auto& col : rule.Column) aggregated += IsAggregated(col);
  return aggregated > 1;
}

GroupFilters makeGroupFilters(const std::vector<Rule>& rules, const BuildOptions& opts) {
  GroupFilters filters(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].Filter.empty()) filters[i] = std::make_shared<const Expr>(makeFiltersDeep(rules[i].Filter, opts));
  }
  return filters;
}

Expr medianOverScope(std::string_view dialect, const std::vector<Rule>& rules, const Rule& rule,
                     const std::string& name, const GroupFilters& filters) {
  if (dialect != "mysql" && dialect != "sqlite3" && dialect != "mariadb") return medianFunc(dialect, rule, name);
  // Inside the subquery every table of the group has an alias of its own, so that a
  // reference by table name still means the main query's current row (the correlation).
  // The group's filters are not copied: each median writes the shared conditions under
  // its aliases, so a group costs the size of its statement, not a copy per median.
  auto owned = std::make_shared<Expr::TableAliases>();
  Expr::TableAliases& aliases = *owned;
  aliases[SplitDots(TableRef(rule))] = "median_table";
  for (size_t i = 0; i < rules.size(); ++i) aliases.emplace(SplitDots(TableRef(rules[i])), "median_t" + std::to_string(i));
  const std::shared_ptr<const Expr::TableAliases> shared_aliases = std::move(owned);
  auto inner = [&](Expr e) { return Expr::Shared(std::make_shared<const Expr>(std::move(e)), shared_aliases); };
  auto aliased_table = [&](const Rule& r) { return Expr::Alias(Expr::Ident(r.BuildTableName()), aliases.at(SplitDots(TableRef(r)))); };

  Statement rows;  // FROM, joins and WHERE of the main query, aliased
  rows.from = {aliased_table(rules.front())};
  for (size_t i = 1; i < rules.size(); ++i) {
    if (HasJoin(rules[i])) rows.joins.push_back({JoinKind(*rules[i].JoinType), aliased_table(rules[i]), inner(JoinCondition(rules[i]))});
  }
  // K: the group of the current row: every plain column and grouping column of the group.
  std::vector<Expr> where;
  std::set<std::string> seen;
  const char* same = CorrelationOperator(dialect);
  for (const auto& r : rules) {
    auto correlate = [&](const std::string& table_ref, const std::string& column) {
      if (&r == &rule && column == name) return;
      Expr outer = getPath(dialect, table_ref, column);
      auto text = outer.Render();
      if (!text || !seen.insert(std::move(*text)).second) return;
      where.push_back(Expr::Compare(inner(outer), same, outer));
    };
    for (const auto& col : r.Column) {
      if (!IsAggregated(col)) correlate(TableRef(r), col.Name);
    }
    for (const auto& g : r.Group) correlate(r.BuildTableName(), g);
  }
  for (const auto& f : filters) {
    if (f) where.push_back(Expr::Shared(f, shared_aliases));
  }
  const Expr n = inner(getPath(dialect, TableRef(rule), name));
  if (dialect == "mariadb") return WindowMedian(std::move(rows), n, std::move(where));
  return RankedMedian(std::move(rows), n, std::move(where));
}

Statement buildAggregateInternal(std::string_view dialect, const std::vector<Rule>& rules, const BuildOptions& opts) {
  Statement stmt;
  if (rules.empty()) {
    stmt.error = platform::Error::New("builder: the rule group has no rules");
    return stmt;
  }
  stmt.from = {Expr::Ident(rules.front().BuildTableName())};
  const GroupFilters filters = makeGroupFilters(rules, opts);
  std::vector<Expr> columns;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (i > 0) makeJoin(stmt, rule);
    makeSelect(columns, dialect, rules, rule, filters);
    makeGroup(stmt.group_by, dialect, rule);
  }
  stmt.columns = std::move(columns);
  if ((dialect == "mysql" || dialect == "mariadb") && OnlyMedians(rules)) {
    // Each median carries its own scope (tables, joins, filters): selected once, not once
    // per row of the main table.
    stmt.from = {Expr::Fragment("DUAL")};
    stmt.joins.clear();
    return stmt;
  }
  std::vector<Expr> conditions;
  for (const auto& f : filters) {
    if (f) conditions.push_back(Expr::Shared(f));
  }
  stmt.where = Expr::And(std::move(conditions));
  return stmt;
}

Statement finalSelect(const std::vector<Rule>& rules, Statement inner) {
  Statement outer;
  for (const auto& rule : rules) {
    for (const auto& s : rule.Select) outer.columns.push_back(Expr::Ident(s));
  }
  if (outer.columns.empty()) {
    for (const auto& rule : rules) {
      for (const auto& col : rule.Column) outer.columns.push_back(Expr::Ident(col.As.empty() ? col.Name : col.As));
    }
  }
  outer.error = inner.error;
  outer.from = {Expr::Subquery(std::move(inner))};
  return outer;
}

std::vector<Expr> sort(const Rule& rule) {
  std::map<std::string, const common::RuleColumn*> index;
  for (const auto& col : rule.Column) {
    if (!index.count(col.Name)) {
      index[col.Name] = &col;
    } else {
      index[col.Name + col.Fun] = &col;
    }
  }
  std::vector<Expr> items;
  for (const auto& s : rule.Sort) {
    auto it = index.find(s.Name + s.AggFN);
    if (it == index.end()) it = index.find(s.Name);
    const std::string& target = (it != index.end() && !it->second->As.empty()) ? it->second->As : s.Name;
    items.push_back(Expr::Order(Expr::Ident(target), s.Direction == 1));
  }
  return items;
}

void pagination(Statement& stmt, const std::vector<Rule>& rules) {
  for (const auto& rule : rules) {
    for (auto& item : sort(rule)) stmt.order_by.push_back(std::move(item));
    if (rule.Limit) stmt.limit = rule.Limit;
    if (rule.Offset) stmt.offset = rule.Offset;
  }
}

Statement BuildAggregate(std::string_view dialect, const std::vector<Rule>& rules, const std::vector<Option>& options) {
  BuildOptions opts = MakeOptions(options);
  Statement outer = finalSelect(rules, buildAggregateInternal(dialect, rules, opts));
  pagination(outer, rules);
  return outer;
}

bool HasMedian(const std::vector<Rule>& rules) {
  for (const auto& rule : rules) {
    for (const auto& col : rule.Column) {
      if (col.Fun == "MEDIAN") return true;
    }
  }
  return false;
}

Statement BuildAggregateCount(std::string_view dialect, const std::vector<Rule>& rules,
                              const std::vector<Option>& options) {
  BuildOptions opts = MakeOptions(options);
  Statement inner = buildAggregateInternal(dialect, rules, opts);
  Statement count;
  count.error = inner.error;
  count.columns = {Expr::Func("COUNT", {Expr::Fragment("*")})};
  count.from = {Expr::Subquery(std::move(inner))};
  return count;
}

}  // namespace query_builder::builder
