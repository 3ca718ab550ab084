/*
 * Pins the SQL text that the query builder produces. The statement tests describe tables as Rule
 * values, pass them with a dialect name to BuildAggregate or BuildAggregateCount, and compare the
 * rendered statement or a piece of it; the filter tests go one level lower and render single
 * conditions. Sql and Cond turn a failed render into a test failure plus a marker text, so one
 * broken case does not stop the cases after it. The last tests cover the conversion of request
 * rules into Rule and the grouping of column rows into tables.
 */
#include "libs/query-builder/builder/builder.h"

#include <gtest/gtest.h>

#include "libs/query-builder/sql-helpers/sql_helpers.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace query_builder::builder {
namespace {

using common::Operand;
using common::Rule;
using common::RuleColumn;
using common::RuleFilter;
using common::RuleSort;
using L = Operand::List;

// Renders a statement that is expected to succeed. The streamed error text is evaluated only when
// the check fails, so r.error() is not touched on success. The marker returned on failure lets the
// caller's own comparison fail too, instead of reading an absent value.
std::string Sql(const Statement& s) {
  auto r = s.ToSql();
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string("<error>");
}

// Same contract as Sql, for a lone expression. An empty expression renders as an empty string
// without an error, so tests that expect no condition ask IsEmpty instead.
std::string Cond(const Expr& e) {
  auto r = e.Render();
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string("<error>");
}

// Builds a leaf filter. The logical word joins this filter to the one after it, not to the one
// before, so on the last filter of a list it has no effect.
RuleFilter F(std::string name, std::string action, Operand v, std::string logical = "and") {
  RuleFilter f;
  f.Name = std::move(name);
  f.Action = std::move(action);
  f.Value = std::move(v);
  f.Logical = std::move(logical);
  return f;
}

// Two grouped tables, joined on customers.id = orders.customer_id: ForeignKey belongs to the
// rule's own table and JoinColumn to JoinTable. Tests change copies of this pair, so an edit here
// changes the expected text in several of them.
std::vector<Rule> WorkedExample() {
  Rule orders;
  orders.TableName = {"shop", "orders"};
  orders.Column = {{"status", "", ""}, {"amount", "total", "SUM"}};
  orders.Group = {"status"};
  orders.Filter = {F("amount", "GT", 0)};
  orders.Sort = {{"total", "", 2}};
  orders.Limit = 10;
  orders.Offset = 20;
  Rule customers;
  customers.TableName = {"shop", "customers"};
  customers.ForeignKey = "id";
  customers.JoinTable = std::vector<std::string>{"shop", "orders"};
  customers.JoinColumn = "customer_id";
  customers.JoinType = "INNER";
  customers.Column = {{"city", "", ""}};
  customers.Group = {"city"};
  return {orders, customers};
}

// The inner query is the same for the data and the count statement. Sorting, limit and offset stay
// outside it, which is why the count covers all groups and not just one page of them.
const char kInner[] =
    "(SELECT `shop`.`orders`.`status`, SUM(`shop`.`orders`.`amount`) AS `total`, `shop`.`customers`.`city` FROM "
    "`shop`.`orders` INNER JOIN `shop`.`customers` ON (`shop`.`customers`.`id` = `shop`.`orders`.`customer_id`) "
    "WHERE (`amount` > 0) GROUP BY `shop`.`orders`.`status`, `shop`.`customers`.`city`) AS `t1`";

TEST(BuildAggregate, WorkedExample) {
  // The outer SELECT sees only output names of the inner one, so the summed amount is read and
  // sorted as `total`, its alias. Direction 2 gives DESC.
  EXPECT_EQ(Sql(BuildAggregate("mysql", WorkedExample())),
            std::string("SELECT `status`, `total`, `city` FROM ") + kInner + " ORDER BY `total` DESC LIMIT 10 OFFSET 20");
  EXPECT_EQ(Sql(BuildAggregateCount("mysql", WorkedExample())), std::string("SELECT COUNT(*) FROM ") + kInner);
}

// One plain grouping column and one median, with no filter, join or further aggregate. That keeps
// the short median form in use; tests add one of those to switch to the scoped form.
Rule MedianRule() {
  Rule r;
  r.TableName = {"shop", "sales"};
  r.Column = {{"region", "", ""}, {"price", "med", "MEDIAN"}};
  r.Group = {"region"};
  return r;
}

// `regions` joined to shop.sales on regions.id = sales.region_id, with no columns yet.
Rule RegionsJoinedToSales() {
  Rule r;
  r.TableName = {"regions"};
  r.ForeignKey = "id";
  r.JoinTable = std::vector<std::string>{"shop", "sales"};
  r.JoinColumn = "region_id";
  r.JoinType = "INNER";
  return r;
}

TEST(BuildAggregate, MedianForms) {
  // Without a median function, the prices of the group are numbered in order and the middle ones
  // averaged. In MySQL, where / keeps the fraction, 4 rows give FLOOR(2.5) = 2 and CEIL(2.5) = 3,
  // so rows 2 and 3 are averaged; 5 rows give 3 both times. NULL prices must be left out, or they
  // would be counted and shift the middle.
  const std::string mysql =
      "((SELECT AVG(`value`) AS `median` FROM (SELECT `price` AS value,\n\t\t\tROW_NUMBER() OVER (ORDER BY `price`) AS "
      "row_num,\n\t\t\tCOUNT(*) OVER () AS total_count FROM `shop`.`sales` AS `median_table` WHERE "
      "((`median_table`.`region` <=> `shop`.`sales`.`region`) AND (`price` IS NOT NULL))) AS `ranked` WHERE (`row_num` "
      "IN (FLOOR((total_count + 1) / 2), CEIL((total_count + 1) / 2))))) AS `med`";
  // MEDIAN is a window function here and repeats its value on each row of the group. DISTINCT
  // folds these into the single row that a subquery used as a value may return.
  const std::string mariadb =
      "((SELECT DISTINCT MEDIAN(`price`) OVER () FROM `shop`.`sales` AS `median_table` WHERE (`median_table`.`region` <=> "
      "`shop`.`sales`.`region`))) AS `med`";
  struct Case {
    std::string dialect, column;
  };
  // The correlation is NULL-safe where the dialect has `<=>`, so that a NULL group finds its
  // own rows.
  std::string sqlite = mysql;
  // Replaces the first `<=>` only, which is enough because the expected text holds one
  // correlation.
  sqlite.replace(sqlite.find("<=>"), 3, "=");
  // The first three dialects need a correlated subquery. The others compute the median as an
  // ordinary aggregate of the grouped query, so their column is a single call with nothing to
  // correlate.
  const Case cases[] = {
      {"mysql", mysql},
      {"sqlite3", sqlite},
      {"mariadb", mariadb},
      {"ydb", "MEDIAN(`price`) AS `med`"},
      {"vertica", "APPROXIMATE_MEDIAN(`price`) AS `med`"},
      {"clickhouse", "median(`price`) AS `med`"},
      {"postgres", "PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY `price`) AS `med`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect);
    // Only the median column is searched for, since the surrounding statement is not what varies
    // in this table. The full SQL is printed when the search fails.
    std::string sql = Sql(BuildAggregate(c.dialect, {MedianRule()}));
    EXPECT_NE(sql.find(c.column), std::string::npos) << sql;
  }
  // The median as the only column: no correlation, only the NULL exclusion, and selected
  // once (from DUAL), not once per row of the table.
  Rule alone;
  // With no grouping column there is nothing to correlate on, and the subquery yields one value
  // for the whole table. Selecting it from the table itself would repeat that value for each row.
  alone.TableName = {"sales"};
  alone.Column = {{"price", "", "MEDIAN"}};
  std::string sql = Sql(BuildAggregate("mysql", {alone}));
  EXPECT_NE(sql.find("FROM `sales` AS `median_table` WHERE (`price` IS NOT NULL)) AS `ranked`"), std::string::npos)
      << sql;
  EXPECT_NE(sql.find(") FROM DUAL) AS `t1`"), std::string::npos) << sql;
  std::string maria = Sql(BuildAggregate("mariadb", {alone}));
  EXPECT_EQ(maria, "SELECT `price` FROM (SELECT ((SELECT DISTINCT MEDIAN(`price`) OVER () FROM `sales` AS `median_table`)) FROM DUAL) AS `t1`");
}

// The MySQL and MariaDB statements differ exactly when a median is asked for (a caller builds
// once and builds again for MariaDB only then).
TEST(BuildAggregate, MySQLAndMariaDBDifferOnlyForAMedian) {
  // Covers the other functions together with a case-insensitive filter, to show that none of them
  // makes the two dialects differ.
  Rule plain = MedianRule();
  plain.Column = {{"region", "", ""}, {"price", "s", "SUM"}, {"price", "m", "MAX"}, {"note", "", "COUNT"}};
  plain.Filter = {F("note", "LIKE_I", "urgent")};
  Rule sibling = MedianRule();
  sibling.Column.push_back({"price", "top", "MAX"});
  // Puts a median in the second rule of a group, so HasMedian has to look beyond the first rule to
  // answer correctly.
  Rule joined = RegionsJoinedToSales();
  joined.Column = {{"name", "", "MEDIAN"}};
  const std::vector<std::vector<Rule>> groups = {{plain}, {MedianRule()}, {sibling}, {plain, joined}};
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    // Both the data and the count statement are compared, because the median sits in the inner
    // query that they share. A difference in either one means the caller needs the second build.
    const bool differ = Sql(BuildAggregate("mysql", groups[i])) != Sql(BuildAggregate("mariadb", groups[i])) ||
                        Sql(BuildAggregateCount("mysql", groups[i])) != Sql(BuildAggregateCount("mariadb", groups[i]));
    // The check works in both directions: a missed median would leave MariaDB with the wrong
    // statement, and a false alarm would cost a needless second build.
    EXPECT_EQ(HasMedian(groups[i]), differ);
  }
}

// A median whose rule filters, joins or has aggregated siblings repeats the main query's
// tables (aliased), joins and filters, and correlates on the group's plain and grouping
// columns only.
TEST(BuildAggregate, MedianSeesTheRowsOfTheMainQuery) {
  // This rule has two reasons for the scoped form, a filter and a COUNT beside the median, and the
  // joined regions rule adds the third.
  Rule sales = MedianRule();
  sales.Column.push_back({"note", "n", "COUNT"});
  sales.Filter = {F("note", "LIKE_I", "urgent")};
  Rule regions = RegionsJoinedToSales();
  regions.Column = {{"name", "", ""}};
  regions.Group = {"name"};
  // Tables are renamed to median_table and median_t1 inside the subquery, so that
  // `median_table`.`region` and `shop`.`sales`.`region` can name the inner and the outer row in
  // one condition. The counted note is absent from the correlation: it has no single plain value
  // per group to compare with.
  const std::string scope =
      "FROM `shop`.`sales` AS `median_table` INNER JOIN `regions` AS `median_t1` ON (`median_t1`.`id` = "
      "`median_table`.`region_id`) WHERE ((`median_table`.`region` <=> `shop`.`sales`.`region`) AND (`median_t1`.`name` <=> "
      "`regions`.`name`) AND (CAST(`note` AS TEXT) LIKE '%urgent%')";
  // The price is qualified in this form, unlike in the short one, because a joined table could
  // have a column of the same name. The sibling COUNT still reads the outer `shop`.`sales`.
  EXPECT_NE(Sql(BuildAggregate("mysql", {sales, regions}))
                .find("((SELECT AVG(`value`) AS `median` FROM (SELECT `median_table`.`price` AS value,\n\t\t\tROW_NUMBER() "
                      "OVER (ORDER BY `median_table`.`price`) AS row_num,\n\t\t\tCOUNT(*) OVER () AS total_count " +
                      scope +
                      " AND (`median_table`.`price` IS NOT NULL))) AS `ranked` WHERE (`row_num` IN (FLOOR((total_count + 1) / "
                      "2), CEIL((total_count + 1) / 2))))) AS `med`, COUNT(`shop`.`sales`.`note`) AS `n`"),
            std::string::npos);
  EXPECT_NE(Sql(BuildAggregate("mariadb", {sales, regions}))
                .find("((SELECT DISTINCT MEDIAN(`median_table`.`price`) OVER () " + scope + "))) AS `med`"),
            std::string::npos);
  // Each reason alone turns the scoped form on; none keeps the plain one.
  EXPECT_FALSE(medianNeedsScope({MedianRule()}, MedianRule()));
  Rule sibling = MedianRule();
  sibling.Column.push_back({"price", "top", "MAX"});
  EXPECT_TRUE(medianNeedsScope({sibling}, sibling));
  Rule filtered = MedianRule();
  filtered.Filter = {F("note", "EQ", "x")};
  EXPECT_TRUE(medianNeedsScope({filtered}, filtered));
  EXPECT_TRUE(medianNeedsScope({MedianRule(), regions}, MedianRule()));
}

TEST(BuildAggregate, StatementCases) {
  // A rule with only a table name selects everything at both levels, and the inner query is still
  // wrapped and named.
  Rule plain;
  plain.TableName = {"orders"};
  EXPECT_EQ(Sql(BuildAggregate("mysql", {plain})), "SELECT * FROM (SELECT * FROM `orders`) AS `t1`");

  Rule distinct;
  distinct.TableName = {"shop", "orders"};
  // COUNT_DISTINCT is not a function word of SQL. It becomes COUNT with DISTINCT inside the
  // parentheses, so it cannot be passed on by name like SUM.
  distinct.Column = {{"customer_id", "", "COUNT_DISTINCT"}};
  EXPECT_NE(Sql(BuildAggregate("mysql", {distinct})).find("COUNT(DISTINCT `shop`.`orders`.`customer_id`)"),
            std::string::npos);

  auto rules = WorkedExample();
  rules[1].JoinColumn.reset();  // no join, but columns and grouping stay
  std::string no_join = Sql(BuildAggregate("mysql", rules));
  EXPECT_EQ(no_join.find("JOIN"), std::string::npos);
  EXPECT_NE(no_join.find("`shop`.`customers`.`city` FROM"), std::string::npos);
  EXPECT_NE(no_join.find("GROUP BY `shop`.`orders`.`status`, `shop`.`customers`.`city`"), std::string::npos);

  // Known join types are matched in upper case and kept as written. A lower-case "left outer" and
  // an empty type both fall back to LEFT JOIN, which differs in text, though not in meaning, from
  // the LEFT OUTER JOIN of the last pair.
  for (const auto& [type, join] : std::vector<std::pair<std::string, std::string>>{
           {"left outer", " LEFT JOIN "}, {"FULL OUTER", " FULL OUTER JOIN "}, {"", " LEFT JOIN "},
           {"RIGHT", " RIGHT JOIN "}, {"LEFT OUTER", " LEFT OUTER JOIN "}}) {
    auto r = WorkedExample();
    r[1].JoinType = type;
    EXPECT_NE(Sql(BuildAggregate("mysql", r)).find(join), std::string::npos) << type;
  }

  auto two_filters = WorkedExample();
  // Filters of different rules are always ANDed here, each rule's own tree forming one member. The
  // statement has a single WHERE, whichever table a filter came from.
  two_filters[1].Filter = {F("city", "EQ", "Oslo")};
  EXPECT_NE(Sql(BuildAggregate("mysql", two_filters)).find("WHERE ((`amount` > 0) AND (`city` = 'Oslo'))"),
            std::string::npos);

  auto limits = WorkedExample();
  // A later rule overrides an earlier one field by field: the limit becomes 5, while the offset
  // stays 20 because the second rule sets none.
  limits[1].Limit = 5;
  EXPECT_NE(Sql(BuildAggregate("mysql", limits)).find("LIMIT 5 OFFSET 20"), std::string::npos);
  // Zero counts as a value when rules are merged, so it replaces the 10 of the first rule;
  // rendering then leaves out a zero LIMIT. An absent limit would have kept the 10.
  limits[1].Limit = 0;
  limits[1].Offset = -3;
  std::string zero = Sql(BuildAggregate("mysql", limits));
  EXPECT_EQ(zero.find("LIMIT"), std::string::npos);
  EXPECT_NE(zero.find("OFFSET -3"), std::string::npos);

  auto sorts = WorkedExample();
  // Direction 1 sorts ascending, and the other values tried, 0 and 7, sort descending. Sorting by
  // the source column amount is rewritten to its alias `total`, the only name the outer query
  // knows.
  sorts[0].Sort = {{"amount", "", 1}, {"status", "", 0}, {"status", "", 7}};
  EXPECT_NE(Sql(BuildAggregate("mysql", sorts)).find("ORDER BY `total` ASC, `status` DESC, `status` DESC"),
            std::string::npos);

  auto select = WorkedExample();
  // An explicit Select replaces the outer column list and sets its order, here the reverse of the
  // column order. Calling rfind with position 0 tests for a prefix.
  select[0].Select = {"total", "status"};
  EXPECT_EQ(Sql(BuildAggregate("mysql", select)).rfind("SELECT `total`, `status` FROM (SELECT", 0), 0u);
}

TEST(BuildAggregate, SortPicksTheColumnByNameAndFunction) {
  Rule r;
  r.TableName = {"t"};
  // Column entries read as name, alias, function, whereas the sort entries below read as name,
  // function, direction.
  r.Column = {{"x", "first_x", ""}, {"x", "sum_x", "SUM"}};
  // Name and function together choose the column: x with SUM gives `sum_x`, x with no function
  // gives `first_x`. No column has AVG, so the third entry falls back to the first column named x.
  r.Sort = {{"x", "SUM", 1}, {"x", "", 2}, {"x", "AVG", 2}};
  auto items = sort(r);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Cond(items[0]), "`sum_x` ASC");
  EXPECT_EQ(Cond(items[1]), "`first_x` DESC");
  EXPECT_EQ(Cond(items[2]), "`first_x` DESC");
}

TEST(BuildAggregate, BuildErrorsInsteadOfAbruptFailures) {
  // Building does not fail by itself. The problem is carried inside the statement and comes out of
  // ToSql, so callers have one place to check.
  EXPECT_FALSE(BuildAggregate("mysql", {}).ToSql().ok());
  EXPECT_FALSE(BuildAggregateCount("mysql", {}).ToSql().ok());
  Rule bad_fun;
  bad_fun.TableName = {"t"};
  // A function name is written without quotes, so a text with characters outside letters, digits
  // and underscore is refused rather than escaped.
  bad_fun.Column = {{"x", "", "SUM(x)); DROP TABLE t; --"}};
  EXPECT_FALSE(BuildAggregate("mysql", {bad_fun}).ToSql().ok());
  Rule empty_table;
  EXPECT_FALSE(BuildAggregate("mysql", {empty_table}).ToSql().ok());
  Rule object;
  object.TableName = {"t"};
  // An object has no SQL form. The error names the value through PlainText, so the number 1 under
  // key a reads map[a:1].
  object.Filter = {F("x", "EQ", Operand(Operand::Object{{"a", Operand(1)}}))};
  auto err = BuildAggregate("mysql", {object}).ToSql();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Text().find("map[a:1]"), std::string::npos);
}

TEST(Filters, WorkedExample) {
  RuleFilter group;
  group.Logical = "and";
  group.Child = {F("note", "LIKE_I", "urgent"), F("created", "EQ", "2024-03-01")};
  // The tree folds from the left. The first filter's default "and" joins it to the second, and the
  // second's "or" joins that pair to the group, giving ((A AND B) OR (C AND D)). The NULL in the
  // IN list becomes a separate IS NULL, since IN does not match NULL rows.
  std::vector<RuleFilter> tree = {F("status", "IN", L{"paid", nullptr, "sent"}), F("amount", "GTE", 100, "or"), group};
  EXPECT_EQ(Cond(makeFiltersDeep(tree, BuildOptions{})),
            "((((`status` IN ('paid', 'sent')) OR (`status` IS NULL)) AND (`amount` >= 100)) OR ((CAST(`note` AS TEXT) "
            "LIKE '%urgent%') AND (CAST(`created` AS DATE) = '2024-03-01')))");
}

TEST(Filters, ActionTable) {
  struct Case {
    std::string action;
    Operand v;
    std::string sql;  // "" for no condition
  };
  // Negative comparisons add OR IS NULL, because SQL would otherwise drop NULL rows; when the
  // operand itself holds NULL, they leave that out. Removing a NULL moves the last element into
  // its place, so 1, NULL, 2, 3 becomes 1, 3, 2. Text counts as a date only when the day exists:
  // 2024-02-29 is cast, 2023-02-29 is compared as plain text. LIKE uses the PlainText form, hence
  // 1e+06 for a million, while comparisons write numbers in full.
  const Case cases[] = {
      {"EQ", 10, "(`c` = 10)"},
      {"EQ", true, "(`c` IS TRUE)"},
      {"EQ", nullptr, "(`c` IS NULL)"},
      {"EQ", L{1, 2}, "(`c` IN (1, 2))"},
      {"NEQ", false, "((`c` IS NOT FALSE) OR (`c` IS NULL))"},
      {"NEQ", "x", "((`c` != 'x') OR (`c` IS NULL))"},
      {"NEQ", nullptr, "(`c` IS NOT NULL)"},
      {"NEQ", L{1}, "((`c` NOT IN (1)) OR (`c` IS NULL))"},
      {"GT", nullptr, "(`c` > NULL)"},
      {"GTE", true, "(`c` >= 1)"},
      {"LT", 0.5, "(`c` < 0.5)"},
      {"LTE", 1e21, "(`c` <= 1000000000000000000000)"},
      {"LT", L{1, 2}, "(`c` < (1, 2))"},
      {"IN", nullptr, "(`c` IS NULL)"},
      {"IN", L{nullptr}, "(`c` IS NULL)"},
      {"IN", L{1, nullptr, 2, 3}, "((`c` IN (1, 3, 2)) OR (`c` IS NULL))"},
      {"IN", L{}, "(`c` IN ())"},
      {"IN", L{Operand(L{})}, ""},
      {"IN", "x", "(`c` IN ('x'))"},
      {"NIN", L{nullptr}, "(`c` IS NOT NULL)"},
      {"NIN", L{}, "((`c` NOT IN ()) OR (`c` IS NULL))"},
      {"NIN", L{1, nullptr}, "(`c` NOT IN (1))"},
      {"NIN", nullptr, "(`c` IS NOT NULL)"},
      {"NIN", 5, "((`c` NOT IN (5)) OR (`c` IS NULL))"},
      {"RANGE", L{1, 5}, "((`c` >= 1) AND (`c` <= 5))"},
      {"DATE_RANGE", L{1, 5}, "((`c` >= 1) AND (`c` <= 5))"},
      {"NRANGE", L{1, 5}, "((`c` < 1) OR (`c` > 5))"},
      {"NDATE_RANGE", L{1, 5}, "((`c` < 1) OR (`c` > 5))"},
      {"RANGE", L{1, 2, 3}, ""},
      {"RANGE", 4, ""},
      {"LIKE", "ab", "(CAST(`c` AS TEXT) LIKE BINARY '%ab%')"},
      {"NLIKE", "ab", "(CAST(`c` AS TEXT) NOT LIKE BINARY '%ab%')"},
      {"LIKE_I", "ab", "(CAST(`c` AS TEXT) LIKE '%ab%')"},
      {"NLIKE_I", "ab", "(CAST(`c` AS TEXT) NOT LIKE '%ab%')"},
      {"START_LIKE", "ab", "(CAST(`c` AS TEXT) LIKE BINARY 'ab%')"},
      {"NSTART_LIKE", "ab", "(CAST(`c` AS TEXT) NOT LIKE BINARY 'ab%')"},
      {"START_LIKE_I", "ab", "(CAST(`c` AS TEXT) LIKE 'ab%')"},
      {"NSTART_LIKE_I", "ab", "(CAST(`c` AS TEXT) NOT LIKE 'ab%')"},
      {"END_LIKE", "ab", "(CAST(`c` AS TEXT) LIKE BINARY '%ab')"},
      {"NEND_LIKE", "ab", "(CAST(`c` AS TEXT) NOT LIKE BINARY '%ab')"},
      {"END_LIKE_I", "ab", "(CAST(`c` AS TEXT) LIKE '%ab')"},
      {"NEND_LIKE_I", "ab", "(CAST(`c` AS TEXT) NOT LIKE '%ab')"},
      // A backslash in the operand is a literal backslash of the pattern (doubled for LIKE,
      // then again for the text literal); % and _ stay wildcards.
      {"LIKE", "a\\b%_", "(CAST(`c` AS TEXT) LIKE BINARY _utf8mb4 X'25615C5C62255F25' ESCAPE _utf8mb4 X'5C')"},
      {"LIKE", 1000000, "(CAST(`c` AS TEXT) LIKE BINARY '%1e+06%')"},
      {"LIKE", 0.25, "(CAST(`c` AS TEXT) LIKE BINARY '%0.25%')"},
      {"LIKE", nullptr, "(CAST(`c` AS TEXT) LIKE BINARY '%<nil>%')"},
      {"LIKE", L{1, "a"}, "(CAST(`c` AS TEXT) LIKE BINARY '%[1 a]%')"},
      {"LIKE", Operand(Operand::Object{{"b", Operand(true)}, {"a", Operand(2)}}),
       "(CAST(`c` AS TEXT) LIKE BINARY '%map[a:2 b:true]%')"},
      {"LIKE", "2024-03-01", "(CAST(`c` AS TEXT) LIKE BINARY '%2024-03-01%')"},
      {"EQ", "2024-02-30", "(`c` = '2024-02-30')"},
      {"EQ", "2024-2-03", "(`c` = '2024-2-03')"},
      {"EQ", "2024-02-29", "(CAST(`c` AS DATE) = '2024-02-29')"},
      {"GT", "2023-02-29", "(`c` > '2023-02-29')"},
      {"eq", 1, ""},
      {"BETWEEN", 1, ""},
  };
  // A list of scalars as a request body carries it (held compactly) builds what the same list
  // of operands builds.
  auto compact = [](const Operand& v) -> std::optional<Operand> {
    const auto* list = v.get<L>();
    // Operands that are not lists have no compact form, so such a case runs once, with the
    // original operand only.
    if (list == nullptr) return std::nullopt;
    platform::json::Value::Array items;
    for (const Operand& e : *list) {
      platform::json::Value item;
      // Each get returns null unless the operand holds that type, so at most one of these
      // assignments takes effect. An item still null after them is either a true NULL or something
      // that is not a scalar.
      if (const bool* b = e.get<bool>()) item = *b;
      if (const double* d = e.get<double>()) item = *d;
      if (const auto* s = e.get<std::string>()) item = *s;
      if (!e.is_null() && item.is_null()) return std::nullopt;  // not a scalar
      items.push_back(item);
    }
    // The list goes through JSON text because that is how a ScalarList is filled, and so the
    // values are read back exactly as they would be from a request.
    auto scalars = platform::json::Scalars::Parse(platform::json::Encode(platform::json::Value(items)).value());
    return Operand(common::ScalarList{std::move(scalars)});
  };
  for (const auto& c : cases) {
    // The trace prints the action and the operand, since many rows share an action and the line
    // number alone would not tell them apart.
    SCOPED_TRACE(c.action + " " + PlainText(c.v));
    for (const auto& v : {std::optional<Operand>(c.v), compact(c.v)}) {
      if (!v) continue;
      Expr e = makeFilterExpr(F("c", c.action, *v), BuildOptions{});
      if (c.sql.empty()) {
        // An empty sql column means the filter must vanish from the surrounding AND or OR, which
        // is what IsEmpty reports. Comparing rendered text could not tell this from a condition
        // that merely prints nothing.
        EXPECT_TRUE(e.IsEmpty());
      } else {
        EXPECT_EQ(Cond(e), c.sql);
      }
    }
  }
}

// A list read in place loses its NULLs in the same order as a list of operands, for every
// placement of NULLs in lists of up to ten elements.
TEST(Filters, NullsLeaveListsReadInPlaceInTheSameOrder) {
  for (size_t n = 1; n <= 10; ++n) {
    // Each bit of nulls says whether that position is NULL. Lengths 1 to 10 give 2 + 4 + ... +
    // 1024 = 2046 lists, including those with no NULL and those with nothing else.
    for (uint32_t nulls = 0; nulls < (1u << n); ++nulls) {
      L list;
      std::string json = "[";
      for (size_t i = 0; i < n; ++i) {
        const bool null = (nulls >> i) & 1;
        if (null) {
          list.emplace_back(nullptr);
        } else {
          // An element's value is its own index, so a difference in the order of removal shows up
          // in the output. With NULL at index 1 of four, both sides must print [0 3 2].
          list.emplace_back(static_cast<int>(i));
        }
        json += (i > 0 ? "," : "") + (null ? std::string("null") : std::to_string(i));
      }
      // PlainText prints the different list kinds alike, as elements in brackets, which makes the
      // results of the two filterNull overloads comparable.
      const std::string want = PlainText(Operand(filterNull(list).items));
      const std::string got = PlainText(Operand(filterNull(*platform::json::Scalars::Parse(json + "]"))));
      EXPECT_EQ(want, got) << json;
    }
  }
}

TEST(Filters, TreeShapes) {
  BuildOptions o;
  EXPECT_EQ(Cond(makeFiltersDeep({F("price", "EQ", 10)}, o)), "(`price` = 10)");
  // The connective comes from the node before, even when that node produced nothing.
  EXPECT_EQ(Cond(makeFiltersDeep({F("a", "EQ", 1, "or"), F("b", "NOPE", 1, "and"), F("c", "EQ", 3)}, o)),
            "((`a` = 1) AND (`c` = 3))");
  EXPECT_EQ(Cond(makeFiltersDeep({F("a", "EQ", 1, "OR"), F("b", "EQ", 2)}, o)), "((`a` = 1) OR (`b` = 2))");
  // An empty action behaves like an unknown one: the leaf yields nothing, and a tree made only of
  // such leaves is empty as well.
  EXPECT_TRUE(makeFiltersDeep({F("a", "", 1)}, o).IsEmpty());
  // Qualified and odd column names.
  EXPECT_EQ(Cond(makeFilterExpr(F("orders.amount", "GT", 1), o)), "(`orders`.`amount` > 1)");
  EXPECT_EQ(Cond(makeFilterExpr(F("s.t.c", "GT", 1), o)), "(`.s.t.c` > 1)");
  EXPECT_EQ(Cond(makeFilterExpr(F("we`ird", "GT", 1), o)), "(`we``ird` > 1)");
  // A missing column name does not stop the expression from being built; the failure appears when
  // it is rendered.
  EXPECT_FALSE(makeFilterExpr(F("", "GT", 1), o).Render().ok());
}

TEST(Filters, LiteralsAndOptions) {
  BuildOptions o;
  // Literals read the same with and without NO_BACKSLASH_ESCAPES: quotes doubled; a text with
  // a backslash, NUL or 0x1A in hexadecimal.
  EXPECT_EQ(Cond(makeFilterExpr(F("n", "EQ", "O'Brien"), o)), "(`n` = 'O''Brien')");
  // Line breaks and double quotes go into the literal unchanged, as they have no special meaning
  // between single quotes.
  EXPECT_EQ(Cond(makeFilterExpr(F("n", "EQ", "a\nb\r\"c"), o)), "(`n` = 'a\nb\r\"c')");
  // The length is given because the text contains a NUL, where a plain C string would end. The
  // eight bytes 61 0A 62 0D 22 5C 00 1A appear in the expected digits in that order.
  EXPECT_EQ(Cond(makeFilterExpr(F("n", "EQ", std::string("a\nb\r\"\\\0\x1a", 8)), o)),
            "(`n` = _utf8mb4 X'610A620D225C001A')");
  // The two cast types are independent options: one is used by the LIKE family, the other by
  // comparisons with a date.
  BuildOptions chars = MakeOptions({WithTextType("CHAR"), WithDateType("DATETIME")});
  EXPECT_EQ(Cond(makeFilterExpr(F("n", "LIKE", "x"), chars)), "(CAST(`n` AS CHAR) LIKE BINARY '%x%')");
  EXPECT_EQ(Cond(makeFilterExpr(F("n", "EQ", "2024-01-31"), chars)), "(CAST(`n` AS DATETIME) = '2024-01-31')");
  // The question mark is the slot for the quoted value. A single datetime under IN becomes a plain
  // equality, while a list keeps IN and wraps each element separately.
  BuildOptions parse = MakeOptions({WithParseDateExpr("parseDateTime(?)")});
  EXPECT_EQ(Cond(makeFilterExpr(F("t", "IN", "2024-03-01T10:20:30.123Z"), parse)),
            "(`t` = parseDateTime('2024-03-01T10:20:30.123Z'))");
  EXPECT_EQ(Cond(makeFilterExpr(F("t", "IN", Operand(common::TextList{{"2024-03-01T1:20", "2024-03-02T23:59"}})), parse)),
            "(`t` IN (parseDateTime('2024-03-01T1:20'), parseDateTime('2024-03-02T23:59')))");
}

TEST(Filters, ValueKinds) {
  EXPECT_TRUE(IsValueDate(Operand("2024-02-29")));
  EXPECT_FALSE(IsValueDate(Operand("2023-02-29")));
  EXPECT_FALSE(IsValueDate(Operand(" 2024-02-01")));
  EXPECT_FALSE(IsValueDate(Operand(L{"2024-02-01"})));  // a JSON array is never a date
  // A list of texts qualifies when its elements are dates; an empty one does not, as it has no
  // element to judge by.
  EXPECT_TRUE(IsValueDate(Operand(common::TextList{{"2024-02-01", "2024-12-31"}})));
  EXPECT_FALSE(IsValueDate(Operand(common::TextList{})));
  // Hours may have one digit and must stay below 24. Seconds are optional, but when present they
  // need three fraction digits after a dot or comma: none at all or four of them fail.
  EXPECT_TRUE(IsValueDatetime(Operand("2024-03-01T10:20:30.123Z")));
  EXPECT_TRUE(IsValueDatetime(Operand("2024-03-01T9:20:30,123Z")));
  EXPECT_TRUE(IsValueDatetime(Operand("2024-03-01T10:20")));
  EXPECT_FALSE(IsValueDatetime(Operand("2024-03-01T24:20")));
  EXPECT_FALSE(IsValueDatetime(Operand("2024-03-01T10:20:30Z")));
  EXPECT_FALSE(IsValueDatetime(Operand("2024-03-01T10:20:30.1234Z")));
  // Null, an empty list and an empty date count as no value. An empty string and an empty object
  // do count, so filtering for an empty text stays possible.
  EXPECT_FALSE(IsValidValue(Operand()));
  EXPECT_TRUE(IsValidValue(Operand("")));
  EXPECT_FALSE(IsValidValue(Operand(L{})));
  EXPECT_FALSE(IsValidValue(Operand(common::Date{""})));
  EXPECT_TRUE(IsValidValue(Operand(Operand::Object{})));
  // The last element, post, moves into the hole left by the NULL. This avoids shifting the rest
  // but changes the order, which IN does not care about.
  auto f = filterNull(L{"paid", nullptr, "sent", "post"});
  EXPECT_EQ(f.items, (L{"paid", "post", "sent"}));
  EXPECT_TRUE(f.had_null);
}

TEST(Filters, HostileNamesAndValuesStayInsideOneIdentifierOrLiteral) {
  // The samples contain each character with a meaning to one of the quoting rules: backtick,
  // single quote, double quote and backslash, along with a semicolon and comment marks.
  const std::string hostile[] = {"x` OR 1=1 -- ", "a'b", "a;DROP TABLE t", "/* c */", "\\'", "a\"b"};
  for (const auto& h : hostile) {
    SCOPED_TRACE(h);
    Rule r;
    r.TableName = {h};
    r.Column = {{h, h, ""}};
    r.Group = {h};
    r.Sort = {{h, "", 1}};
    r.Filter = {F(h, "EQ", Operand(h)), F(h, "LIKE", Operand(h))};
    std::string sql = Sql(BuildAggregate("mysql", {r}));
    // The expected tokens come from the same quoting functions the builder uses. What is tested
    // here is that the builder sends each name and value through them; their exact output is
    // pinned in other tests.
    std::string ident = QuoteIdent(h);
    std::string literal = QuoteText(h);
    std::string pattern;  // the LIKE pattern: a backslash of the operand is a literal one
    for (char c : h) pattern += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // Take out every quoted occurrence; what remains must be the fixed statement skeleton.
    std::string rest = sql;
    // For a'b the tokens are 'a''b', '%a''b%' and the name in backticks. If a name or value
    // reached the statement unquoted, its text would be left over and the skeleton would not
    // match.
    for (const auto& token : {literal, QuoteText("%" + pattern + "%"), ident}) {
      // Each pass swaps one occurrence for X. The tokens contain quotes and X does not, so a
      // replacement cannot create a new match and the loop ends.
      for (size_t p; (p = rest.find(token)) != std::string::npos;) rest.replace(p, token.size(), "X");
    }
    // A pattern holding an escaped backslash names its escape character.
    const std::string escape = h.find('\\') != std::string::npos ? " ESCAPE _utf8mb4 X'5C'" : "";
    EXPECT_EQ(rest,
              "SELECT X FROM (SELECT X.X AS X FROM X WHERE ((X = X) AND (CAST(X AS TEXT) LIKE BINARY X" + escape +
                  ")) GROUP BY X.X) AS `t1` ORDER BY X ASC")
        << sql;
  }
}

TEST(RuleModel, ConversionKeepsAbsentApartFromEmpty) {
  tools::types::Rule w;
  w.table_name = std::vector<std::string>{"shop", "items"};
  // Directions 0 and 7 have no meaning of their own here; they show that conversion copies the
  // number unchanged and leaves its interpretation to the builder.
  w.sort = std::vector<tools::types::RuleSort>{{"a", 2}, {"b", 0}, {"c", 7}};
  tools::types::RuleFilter leaf{"x", "EQ", platform::json::Value(1), "and", "g2", {}};
  // Three levels of nesting, g0 holding g1 holding g2, prove that children are converted
  // recursively and not only one level down.
  tools::types::RuleFilter mid{"", "", {}, "or", "g1", std::vector<tools::types::RuleFilter>{leaf}};
  tools::types::RuleFilter top{"", "", {}, "and", "g0", std::vector<tools::types::RuleFilter>{mid}};
  w.filter = std::vector<tools::types::RuleFilter>{top};
  auto rules = common::ReqRuleGroupToRuleGroup({w});
  ASSERT_EQ(rules.size(), 1u);
  const Rule& r = rules[0];
  // These fields were not set in the request and must stay absent. A default such as 0 would
  // override the limit of an earlier rule when the rules are merged.
  EXPECT_FALSE(r.ForeignKey || r.JoinTable || r.JoinColumn || r.JoinType || r.Limit || r.Offset);
  EXPECT_EQ(r.Sort[1].Direction, 0);
  EXPECT_EQ(r.Sort[2].Direction, 7);
  ASSERT_EQ(r.Filter[0].Child[0].Child.size(), 1u);
  EXPECT_EQ(r.Filter[0].Child[0].Child[0].GroupUid, "g2");
  EXPECT_EQ(r.Filter[0].Child[0].Child[0].TableName, "");
  // The JSON integer 1 equals an operand made from a double, so code that reads numbers need not
  // treat integers apart.
  EXPECT_EQ(r.Filter[0].Child[0].Child[0].Value, Operand(1.0));
  EXPECT_TRUE(common::ReqRuleGroupToRuleGroup({}).empty());

  Rule fk;
  fk.TableName = {"shop", "items"};
  fk.ForeignKey = "order_id";
  // The path is this table's name parts followed by its foreign key, joined with dots. JoinTable
  // does not appear in the path but is still required, whereas the unset JoinColumn is not.
  EXPECT_EQ(fk.BuildForeignKeyPath().error().Text(), "JoinTable is required");
  fk.JoinTable = std::vector<std::string>{"shop", "orders"};
  EXPECT_EQ(*fk.BuildForeignKeyPath(), "shop.items.order_id");
  fk.ForeignKey.reset();
  EXPECT_EQ(fk.BuildForeignKeyPath().error().Text(), "ForeignKey is required");
}

TEST(SqlHelpers, CustomSchemeToTable) {
  // Rows are scheme, table, column and type. Tables come out in the order they are first seen: the
  // third row joins the first table although another lies between them, and a in s2 stays apart
  // from a in s1.
  auto tables = sql_helpers::CustomSchemeToTable(
      {{"s1", "a", "x", "int"}, {"s1", "b", "y", "text"}, {"s1", "a", "z", "date"}, {"s2", "a", "w", "int"}});
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].Name, "a");
  ASSERT_EQ(tables[0].Columns.size(), 2u);
  EXPECT_EQ(tables[0].Columns[1].Name, "z");
  EXPECT_EQ(tables[1].Name, "b");
  EXPECT_EQ(tables[2].Scheme, "s2");
}

}  // namespace
}  // namespace query_builder::builder
