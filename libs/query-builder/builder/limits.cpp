/*
 * Measures how large a rule group is and refuses one that goes over a given limit.
 * MeasureRuleGroup fills the counts and CheckRuleGroup compares them with the limits, so the first
 * has to run before the second.
 */
#include <string>

#include "libs/query-builder/builder/builder.h"

namespace query_builder::builder {

namespace {

// Counts the nodes of a filter tree and its depth (1 for a flat list).
void Measure(const std::vector<common::RuleFilter>& filters, size_t level, size_t& nodes, size_t& depth) {
  // Returning before depth is touched keeps a leaf's empty Child list from counting as a level. A
  // group holding two leaves gives 3 nodes and depth 2.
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

RuleGroupSize MeasureRuleGroup(const std::vector<common::Rule>& rules) {
  RuleGroupSize size;
  size.rules = rules.size();
  for (const auto& rule : rules) {
    size.columns += rule.Column.size();
    for (const auto& col : rule.Column) size.medians += col.Fun == "MEDIAN";
    Measure(rule.Filter, 1, size.filters, size.depth);
  }
  return size;
}

// A count equal to its limit passes, and only the first excess found in this order is reported.
platform::Status CheckRuleGroup(const RuleGroupSize& size, const RuleGroupLimits& limits) {
  if (size.rules > limits.rules) return Beyond("rules", size.rules, limits.rules);
  if (size.columns > limits.columns) return Beyond("columns", size.columns, limits.columns);
  if (size.medians > limits.medians) return Beyond("MEDIAN columns", size.medians, limits.medians);
  if (size.filters > limits.filters) return Beyond("filter conditions", size.filters, limits.filters);
  if (size.depth > limits.depth) return Beyond("levels of nested filters", size.depth, limits.depth);
  return platform::OkStatus();
}

}  // namespace query_builder::builder
