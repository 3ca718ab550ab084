/*
 * Checks that wrapping and joining keep both the text and the original nodes reachable, then
 * covers Result, Status and duration formatting. Two small node types serve as search targets, so
 * a lookup by type can be seen to hit one and miss the other.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include "platform/core/result.h"

namespace platform {
namespace {

class CodeError : public ErrorNode {
 public:
  CodeError(int code, std::string text) : code(code), text(std::move(text)) {}
  std::string Text() const override { return text; }
  int code;
  std::string text;
};

class OtherError : public ErrorNode {
 public:
  std::string Text() const override { return "other"; }
};

TEST(Error, WrapBuildsTextAndKeepsTypedErrorReachable) {
  Error typed = MakeError<CodeError>(404, "not found");
  // The last wrap applied comes first in the text. The typed node ends up three levels down, so
  // As, Is and Root must descend through every wrapper to reach it.
  Error err = Wrap(Wrap(Wrap(typed, "repo Get failed"), "service Load failed"), "api Handle failed");
  EXPECT_EQ(err.Text(), "api Handle failed: service Load failed: repo Get failed: not found");
  const auto* found = As<CodeError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 404);
  EXPECT_EQ(As<OtherError>(err), nullptr);
  EXPECT_TRUE(Is(err, typed));
  EXPECT_FALSE(Is(err, Error::New("not found")));  // identity, not text
  EXPECT_EQ(Root(err), typed);
}

TEST(Error, JoinOfTwoTypedErrorsFindsBoth) {
  Error a = MakeError<CodeError>(1, "first");
  Error b = MakeError<OtherError>();
  // OtherError is the second child below the wrapper, so finding it requires the search to go on
  // after the first branch fails.
  Error joined = Wrap(Join(a, b), "both failed");
  EXPECT_EQ(joined.Text(), "both failed: first\nother");
  ASSERT_NE(As<CodeError>(joined), nullptr);
  EXPECT_EQ(As<CodeError>(joined)->code, 1);
  EXPECT_NE(As<OtherError>(joined), nullptr);
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
}

TEST(Error, JoinAndWrapOfNothing) {
  EXPECT_FALSE(Join(Error(), Error()));
  Error a = Error::New("a");
  // Equality compares node pointers, so this proves that the same node came back, not a copy with
  // equal text.
  EXPECT_EQ(Join(Error(), a), a);
  EXPECT_FALSE(Wrap(Error(), "message"));
  EXPECT_EQ(Error().Text(), "");
}

TEST(Result, ValueAndError) {
  Result<int> ok = 5;
  // ASSERT rather than EXPECT, because the next check dereferences the result.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("boom");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "boom");
  EXPECT_EQ(bad.value_or(7), 7);
  Status st = OkStatus();
  EXPECT_TRUE(st.ok());
  Status failed = Error::New("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace platform

#include "platform/core/duration.h"

namespace platform {
namespace {

TEST(FormatDuration, ConventionalForms) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  };
  // The cases sit on both sides of the unit changes. For 90500ms the whole part is 90 seconds with
  // fraction ".5"; 90 % 60 gives "30.5s" and 90 / 60 puts "1m" in front.
  const Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {999ns, "999ns"},
      {850us, "850µs"},      {1500ns, "1.5µs"},     {12345678ns, "12.345678ms"},
      {1s, "1s"},            {1500ms, "1.5s"},      {90500ms, "1m30.5s"},
      {10s, "10s"},          {30s, "30s"},          {1h, "1h0m0s"},
      {-2ms, "-2ms"},        {61s, "1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace platform
