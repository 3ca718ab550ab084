#include <string>

#include "libs/query-builder/builder/builder.h"

namespace query_builder::builder {

namespace {

// Counts the nodes of a filter tree and its depth (1 for a flat list).
void Measure(const std::vector<common::RuleFilter>& filters, size_t level, size_t& nodes, size_t& depth) {
  if (filters.empty()) return;
  depth = std::max(depth, level);
  for (const auto& f : filters) {
    ++nodes;
    Measure(f.Child, level + 1, nodes, depth);
  }
}

platform::Error Beyond(std::string_view what, size_t count, size_t limit) {
  return platform::Error::New("the rule group has " + std::to_string(count) + " " + std::string(what) +
                              ", more than the " + std::to_string(limit) + " allowed");
}

}  // namespace

platform::Status CheckRuleGroup(const std::vector<common::Rule>& rules, const RuleGroupLimits& limits) {
  if (rules.size() > limits.rules) return Beyond("rules", rules.size(), limits.rules);
  size_t columns = 0, medians = 0, filters = 0, depth = 0;
  for (const auto& rule : rules) {
    columns += rule.Column.size();
    for (const auto& col : rule.Column) medians += col.Fun == "MEDIAN";
    Measure(rule.Filter, 1, filters, depth);
  }
  if (columns > limits.columns) return Beyond("columns", columns, limits.columns);
  if (medians > limits.medians) return Beyond("MEDIAN columns", medians, limits.medians);
  if (filters > limits.filters) return Beyond("filter conditions", filters, limits.filters);
  if (depth > limits.depth) return Beyond("levels of nested filters", depth, limits.depth);
  return platform::OkStatus();
}

}  // namespace query_builder::builder
