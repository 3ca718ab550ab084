// Building the statement of the largest rule group the limits allow (64 rules, 16 MEDIAN
// columns, 4,032 filter nodes, filters nested 32 deep), for both dialects: its time is what a
// request of that size costs the thread that builds it.
//
//   cmake --build build --target rule_group_build_bench && build/bench/rule_group_build_bench
#include <benchmark/benchmark.h>

#include "libs/query-builder/builder/builder.h"

namespace {

namespace qb = query_builder;

std::vector<qb::common::RuleFilter> Filters(int leaves, int depth) {
  std::vector<qb::common::RuleFilter> level;
  for (int i = 0; i < leaves; ++i) {
    qb::common::RuleFilter f;
    f.Name = "k";
    f.Action = "GT";
    f.Value = qb::common::Operand(i);
    f.Logical = "and";
    level.push_back(std::move(f));
  }
  for (int d = 1; d < depth; ++d) {
    qb::common::RuleFilter group;
    group.Logical = "or";
    group.Child = std::move(level);
    level = {std::move(group)};
  }
  return level;
}

std::vector<qb::common::Rule> LargestGroup() {
  std::vector<qb::common::Rule> rules;
  for (int r = 0; r < 64; ++r) {
    qb::common::Rule rule;
    rule.TableName = {"bench_tiny"};
    rule.Column.push_back({"k", "k" + std::to_string(r), ""});
    if (r < 16) rule.Column.push_back({"id", "m" + std::to_string(r), "MEDIAN"});
    rule.Filter = r == 0 ? Filters(32, 32) : Filters(63, 1);
    rules.push_back(std::move(rule));
  }
  if (!qb::builder::CheckRuleGroup(qb::builder::MeasureRuleGroup(rules)).ok()) std::abort();
  return rules;
}

void BM_BuildLargestRuleGroup(benchmark::State& state, const char* dialect) {
  const auto rules = LargestGroup();
  size_t bytes = 0;
  for (auto _ : state) {
    auto sql = qb::builder::BuildAggregate(dialect, rules).ToSql();
    bytes = sql ? sql->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["sql_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_BuildLargestRuleGroup, mysql, "mysql")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildLargestRuleGroup, mariadb, "mariadb")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
