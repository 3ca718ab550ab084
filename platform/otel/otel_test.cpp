/*
 * Checks trace header parsing and formatting, and how spans and baggage travel through a Context.
 * The propagation tests replace real HTTP headers with maps, reached through the get and set
 * callbacks that Extract and Inject expect. Span and trace identifiers are random, so the tests
 * compare them with each other or with the incoming header and not with fixed outputs.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/otel/propagation.h"

namespace platform::otel {
namespace {

TEST(Traceparent, ParseAndFormat) {
  auto sc = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(sc->span_id.Hex(), "00f067aa0ba902b7");
  EXPECT_EQ(sc->flags, 1);
  EXPECT_EQ(FormatTraceparent(*sc), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Each entry breaks one rule: empty input, zero trace id, zero span id, version ff, upper-case
  // hex, extra data after version 00, and missing flags.
  for (const char* bad : {"", "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
                          "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                          "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",
                          "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7"}) {
    EXPECT_FALSE(ParseTraceparent(bad).has_value()) << bad;
  }
  // Unlike version 00, a later version may carry more fields after a dash.
  EXPECT_TRUE(ParseTraceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-future").has_value());
}

TEST(Propagation, ExtractThenChildSpanKeepsTraceAndInjectWritesHeaders) {
  std::map<std::string, std::string, std::less<>> in = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"tracestate", "vendor=1"},
      {"baggage", "user=ann"}};
  Context ctx = Extract(Context::Background(), [&](std::string_view k) {
    // The map uses std::less<>, so find takes the string_view without building a string.
    auto it = in.find(k);
    return it == in.end() ? std::string() : it->second;
  });
  auto [child, span] = StartSpan(ctx, "/api/v1/info", SpanKind::kServer);
  EXPECT_EQ(span.context.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // The incoming span id belongs to the parent; the new span must have its own.
  EXPECT_NE(span.context.span_id.Hex(), "00f067aa0ba902b7");
  std::map<std::string, std::string, std::less<>> out;
  Inject(child, [&](std::string_view k, std::string v) { out[std::string(k)] = v; });
  // The outgoing header names the new span, while the trace id and flags come from the incoming
  // one.
  EXPECT_EQ(out["traceparent"], "00-4bf92f3577b34da6a3ce929d0e0e4736-" + span.context.span_id.Hex() + "-01");
  EXPECT_EQ(out["tracestate"], "vendor=1");
  EXPECT_EQ(out["baggage"], "user=ann");
}

TEST(Propagation, RootSpansStartNewTracesAndChildrenShareThem) {
  auto [run, root] = StartSpan(Context::Background(), "Run");
  auto [a, sa] = StartSpan(run, "a");
  // StartSpan leaves the context it is given unchanged, so starting from run again makes b a
  // sibling of a.
  auto [b, sb] = StartSpan(run, "b");
  EXPECT_EQ(sa.context.trace_id, root.context.trace_id);
  EXPECT_EQ(sb.context.trace_id, root.context.trace_id);
  auto [other, so] = StartSpan(Context::Background(), "Other");
  EXPECT_NE(so.context.trace_id, root.context.trace_id);
  std::map<std::string, std::string> none;
  // With neither span nor baggage in the context, Inject must not call the callback.
  Inject(Context::Background(), [&](std::string_view k, std::string v) { none[std::string(k)] = v; });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace platform::otel
