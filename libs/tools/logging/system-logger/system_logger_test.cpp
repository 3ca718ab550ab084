/*
 * Checks the exact text the logger writes by sending its lines into captures held by the fixture.
 * Before each fixture test a fresh base entry is installed in the shared SystemLogger instance, so
 * a test may replace that entry without affecting the next one. The tests log through the instance
 * or through a copied entry and then inspect the captured lines. The last test needs no fixture
 * and checks the JSON and base64 forms of the authentication info.
 */
#include "libs/tools/logging/system-logger/system_logger.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <regex>

#include "libs/tools/authentication/authentication.h"
#include "platform/otel/trace.h"

namespace tools::system_logger {
namespace {

struct SystemLoggerTest : ::testing::Test {
  void SetUp() override {
    // Pins local time to UTC for the process; tzset makes the C library pick up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    capture = testing_support::NewLogCapture();
    second = testing_support::NewLogCapture();
    SystemLogger::Instance().SetEntry(
        NewSystemLogger("database-mysql", 42, "2.9.1", 4, {capture, second}));
  }
  std::shared_ptr<testing_support::LogCapture> capture, second;
};

TEST_F(SystemLoggerTest, LineLayoutMatchesTheServiceFormat) {
  SystemLogger::Instance().Info("plugin-service registry success");
  ASSERT_EQ(capture->lines.size(), 1u);
  std::regex layout(
      R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" logLevel=info message="plugin-service registry success" )"
      R"(Datetime=\d{13} instanceID=42 serviceName=database-mysql serviceVersion=2\.9\.1 )"
      R"(traceId=00000000000000000000000000000000\n)");
  EXPECT_TRUE(std::regex_match(capture->lines[0], layout)) << capture->lines[0];
  // Every output of one entry sees the same Datetime.
  ASSERT_EQ(second->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0], second->lines[0]);
}

TEST_F(SystemLoggerTest, TraceAndUserFromContext) {
  platform::otel::SpanContext span;
  // Fills the id with 0xA0 to 0xAF, so the expected traceId reads a0a1 up to aeaf and a swapped or
  // lost byte would show.
  for (size_t i = 0; i < 16; ++i) span.trace_id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  platform::Context ctx = platform::otel::ContextWithSpanContext(platform::Context::Background(), span);
  ctx = authentication::WithAuthenticatedInfo(ctx, {7, "ann", false});
  SystemLogger::Instance().WithField("error", "x").Dup().WithContext(ctx).Warning("w");
  SystemLogger::Instance().ErrorfWithCtx(ctx, "failed: {}", platform::Error::New("boom"));
  ASSERT_EQ(capture->lines.size(), 2u);
  // Fixes the field order too: the added error field comes before instanceID, and userId ends the
  // line.
  EXPECT_NE(capture->lines[0].find(" error=x instanceID=42 serviceName=database-mysql "
                                   "serviceVersion=2.9.1 traceId=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf "
                                   "userId=7\n"),
            std::string::npos)
      << capture->lines[0];
  EXPECT_NE(capture->lines[1].find("logLevel=error message=\"failed: boom\""), std::string::npos);
}

// The copy keeps its own fields, hence instanceID 42, but its line lands in the replacement's
// capture and not in the original one.
TEST_F(SystemLoggerTest, ReplacingTheBaseEntryKeepsOldCopiesWritingThroughNewOutputs) {
  auto old_copy = SystemLogger::Instance().Entry();
  auto replacement = testing_support::NewLogCapture();
  SystemLogger::Instance().SetEntry(NewSystemLogger("database-mysql", 99, "2.9.1", 4, {replacement}));
  old_copy.Info("old");
  SystemLogger::Instance().Info("new");
  ASSERT_EQ(replacement->lines.size(), 2u);
  EXPECT_NE(replacement->lines[0].find("instanceID=42"), std::string::npos);
  EXPECT_NE(replacement->lines[1].find("instanceID=99"), std::string::npos);
  EXPECT_TRUE(capture->lines.empty());
}

TEST_F(SystemLoggerTest, LevelFromConfiguration) {
  // With level 2 the error line passes while info and debug are dropped; the fixture's level 4
  // lets info through.
  SystemLogger::Instance().SetEntry(NewSystemLogger("database-mysql", 0, "2.9.1", 2, {capture}));
  SystemLogger::Instance().Info("hidden");
  SystemLogger::Instance().Debug("hidden");
  SystemLogger::Instance().Error("shown");
  ASSERT_EQ(capture->lines.size(), 1u);
}

TEST(AuthenticationInfo, Base64OfCompactJson) {
  types::AuthenticationInfo info{12, "ann<b>", true};
  EXPECT_EQ(info.ToJson(), R"({"id":12,"username":"ann\u003cb\u003e","shared":true})");
  EXPECT_EQ(types::AuthenticationInfo{}.ToBase64(), "eyJpZCI6MCwidXNlcm5hbWUiOiIiLCJzaGFyZWQiOmZhbHNlfQ==");
  EXPECT_EQ(authentication::MustGetAuthenticatedInfoAsBase64(platform::Context::Background()), "");
}

}  // namespace
}  // namespace tools::system_logger
