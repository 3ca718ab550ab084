// Topic routing of the consumer server: which handlers a routing key reaches, in which order.
#include <gtest/gtest.h>

#include "libs/tools/rabbitmq/server.h"

namespace tools::rabbitmq {
namespace {

// Each handler appends its name when run, so the routed list can be compared by name.
struct Routed {
  std::vector<std::string> names;
};

std::vector<std::string> RouteNames(RouterEngine& engine, const std::string& key) {
  std::vector<std::string> names;
  for (auto& h : engine.Route(key)) {
    DeliveryContext dc(platform::Context::Background(), {}, nullptr, {}, tools::logging::Discard());
    dc.Delivery.routing_key = "";
    h(dc);
    names.push_back(dc.Delivery.routing_key);
  }
  return names;
}

ControllerFunc Named(std::string name) {
  return [name](DeliveryContext& dc) { dc.Delivery.routing_key = name; };
}

TEST(TopicRouting, PatternsMatchKeysByWords) {
  struct Case {
    std::string pattern, key;
    bool match;
  } cases[] = {
      {"logs.*", "logs.error", true},   {"logs.*", "logs", false},       {"logs.*", "logs.error.x", false},
      {"logs.#", "logs", true},         {"logs.#", "logs.error", true},  {"logs.#", "logs.error.x", true},
      {"#", "", true},                  {"#", "a.b.c", true},            {"*", "", true},
      {"a.*.c", "a.b.c", true},         {"a.*.c", "a.c", false},         {"a.#.c", "a.c", true},
      {"a.#.c", "a.b.b.c", true},       {"logs.error", "logs.error", true}, {"logs.error", "logs.info", false},
  };
  for (const auto& c : cases) {
    auto engine = NewTopicRouterEngine();
    engine->AddBinding(c.pattern, {Named("h")});
    EXPECT_EQ(RouteNames(*engine, c.key).size(), c.match ? 1u : 0u) << c.pattern << " vs \"" << c.key << "\"";
  }
}

TEST(TopicRouting, SeveralPatternsContributeInWalkOrder) {
  auto engine = NewTopicRouterEngine();
  // Added in reverse of the walk order: at each node "#" comes first, then "*", then the word.
  engine->AddBinding("logs.error", {Named("exact")});
  engine->AddBinding("logs.*", {Named("star")});
  engine->AddBinding("logs.#", {Named("hash"), Named("hash2")});
  engine->AddBinding("#", {Named("all")});
  EXPECT_EQ(RouteNames(*engine, "logs.error"),
            (std::vector<std::string>{"all", "hash", "hash2", "star", "exact"}));
  // "#.#" reaches one key through several splits, once for each.
  auto twice = NewTopicRouterEngine();
  twice->AddBinding("#.#", {Named("x")});
  EXPECT_EQ(RouteNames(*twice, "a").size(), 2u);
  // Adding a pattern again replaces its handlers.
  engine->AddBinding("logs.error", {Named("replaced")});
  EXPECT_EQ(RouteNames(*engine, "logs.error").back(), "replaced");
}

TEST(DeliveryChain, NextRunsHandlersInOrderAndHandlersMayWrapTheRest) {
  std::vector<std::string> trace;
  std::vector<ControllerFunc> chain = {
      [&](DeliveryContext& dc) {
        trace.push_back("outer before");
        dc.Next();
        trace.push_back("outer after");
      },
      [&](DeliveryContext&) { trace.push_back("inner"); },
      [&](DeliveryContext&) { trace.push_back("last"); },
  };
  DeliveryContext dc(platform::Context::Background(), {}, nullptr, chain, tools::logging::Discard());
  dc.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"outer before", "inner", "last", "outer after"}));
}

}  // namespace
}  // namespace tools::rabbitmq
