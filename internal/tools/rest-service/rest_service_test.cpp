/*
 * Exercises how request data is bound to structs and how failures become an HTTP status, a JSON
 * body and a log line. The structs at the top declare their rules in Fields(); Bind and BindUri
 * fill them and return a Status, whose error the tests pass on to ResponseError. Bodies are
 * compared as exact text, so member order and key casing count as part of the contract. The
 * fixture captures the log, while the last two tests need no fixture and check path cleaning and
 * error text alone.
 */
#include "internal/tools/rest-service/rest_service.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/remote/plugin-client/plugin_client.h"
#include "libs/tools/server-errors/server_errors.h"
#include "platform/json/record_read.h"
#include "platform/otel/trace.h"

namespace rest_service {
namespace {

using platform::Error;
using platform::json::Field;
using platform::json::UriField;
namespace se = tools::server_errors;

struct Item {
  static constexpr std::string_view kName = "Item";
  std::string name;
  static constexpr auto Fields() { return std::tuple{Field("name", &Item::name, "required")}; }
};

// One field per kind of rule: a required number with a bound, an optional choice, a list whose
// elements are checked by Item's own rules, and a custom rule.
struct Probe {
  static constexpr std::string_view kName = "Probe";
  int64_t count = 0;
  std::string mode;
  std::optional<std::vector<Item>> items;
  std::string user;
  static constexpr auto Fields() {
    return std::tuple{Field("count", &Probe::count, "required,gt=0"), Field("mode", &Probe::mode, "omitempty,oneof=a b"),
                      Field("items", &Probe::items, "dive"), Field("user", &Probe::user, "omitempty,username-custom")};
  }
};

struct ArchiveIDUri {
  static constexpr std::string_view kName = "ArchiveIDUri";
  std::string ArchiveID;
  static constexpr auto Fields() { return std::tuple{UriField("id", &ArchiveIDUri::ArchiveID, "required,min=1")}; }
};

// The system logger is a process-wide singleton, so SetUp installs a new entry for each test. The
// capture is a member, built before SetUp runs, and gtest makes a new fixture per test, so its
// lines start empty.
struct RestServiceTest : ::testing::Test {
  void SetUp() override {
    auto& sys = tools::system_logger::SystemLogger::Instance();
    sys.SetEntry(tools::system_logger::NewSystemLogger("database-mysql", 0, "2.9.1", 4, {capture}));
  }
  Service service;
  std::shared_ptr<testing_support::LogCapture> capture =
      testing_support::NewLogCapture(testing_support::LogCapture::Form::kMessage);
  platform::Context ctx;
};

TEST_F(RestServiceTest, WrappedServiceErrorAnswersItsOwnStatus) {
  Error err = se::NewServiceError(se::kBadGateway, "Bad gateway", "file-storage can't be reached", 502,
                                  Error::New("dial tcp 127.0.0.1:1: connection refused"));
  // Three layers of wrapping must not hide the service error: the status stays 502 and the body
  // carries none of the wrap texts, which show up only in the log, outermost first.
  err = platform::Wrap(platform::Wrap(platform::Wrap(err, "a failed"), "b failed"), "c failed");
  ErrorAnswer a = service.ResponseError(ctx, err);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body,
            R"({"code":"bad gateway","httpCode":502,"title":"Bad gateway","message":"file-storage can't be reached",)"
            R"("error":"dial tcp 127.0.0.1:1: connection refused","traceID":"00000000000000000000000000000000"})");
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0],
            "rest-service ResponseError: c failed: b failed: a failed: [bad gateway] - Bad gateway: "
            "file-storage can't be reached, error: dial tcp 127.0.0.1:1: connection refused");
}

TEST_F(RestServiceTest, NoSourceNoErrorsMeansFiveMembersAndTraceFromContext) {
  platform::otel::SpanContext span;
  // Only the last byte is set, so the expected trace ID is thirty zeros followed by 2a.
  span.trace_id.bytes[15] = 0x2a;
  auto traced = platform::otel::ContextWithSpanContext(ctx, span);
  ErrorAnswer a = service.ResponseError(traced, se::NewBadRequest("bad credentials"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"bad credentials",)"
                    R"("traceID":"0000000000000000000000000000002a"})");
  // A source error with empty text is left out as well.
  ErrorAnswer b = service.ResponseError(ctx, se::NewBadRequest("x", Error::New("")));
  // The closing quote is part of the search text, so an "errors" member would not match.
  EXPECT_EQ(b.body.find("\"error\""), std::string::npos);
}

TEST_F(RestServiceTest, FallbackForPlainErrors) {
  // No service error is in this chain, so the fixed 500 body is expected. It has its own key
  // casing, and "boom" must not reach the client.
  ErrorAnswer a = service.ResponseError(ctx, platform::Wrap(Error::New("boom"), "use case failed"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
}

TEST_F(RestServiceTest, BindDecodeFailureFallsBackAndLogsTheWrapping) {
  tools::plugin_client::GetRowsRequest req;
  // An empty body fails in decoding, before validation, so the error is no service error and the
  // answer is 500, not 400.
  platform::Status st = service.Bind(ctx, "", req);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rest_service service Bind ShouldBindWith failed: EOF");
  ErrorAnswer a = service.ResponseError(ctx, st.error());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(capture->lines.back(), "rest-service ResponseError: rest_service service Bind ShouldBindWith failed: EOF");
}

TEST_F(RestServiceTest, RequiredFailureAnswersFieldMap) {
  Probe p;
  platform::Status st = service.Bind(ctx, R"({"mode":"a"})", p);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(st.error().Text().rfind("rest_service service Bind Validate failed: [validation error]", 0), 0u);
  ErrorAnswer a = service.ResponseError(ctx, st.error());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            R"({"code":"validation error","httpCode":400,"title":"Validation request error","message":"validation error",)"
            R"("errors":{"count":{"key":"required","condition":""}},"traceID":"00000000000000000000000000000000"})");
}

TEST_F(RestServiceTest, RuleTable) {
  struct Case {
    std::string body;
    std::string errors;  // "" when valid
  };
  // A field reports one failure, the first rule it breaks: -1 is present but fails gt, while 0
  // counts as missing and fails required without reaching gt. Different fields are reported
  // together, as in the last row. List elements are named by zero-based index, so the empty second
  // name gives items.1.name.
  const Case cases[] = {
      {R"({"count":1})", ""},
      {R"({"count":-1})", R"({"count":{"key":"gt","condition":"0"}})"},
      {R"({"count":1,"mode":"c"})", R"({"mode":{"key":"oneof","condition":"a b"}})"},
      {R"({"count":1,"items":[{"name":"x"},{"name":""}]})", R"({"items.1.name":{"key":"required","condition":""}})"},
      {R"({"count":1,"user":"ann.b_1"})", ""},
      {R"({"count":1,"user":"ann b"})", R"({"user":{"key":"username-custom","condition":""}})"},
      {R"({"count":1,"mode":"a","user":"x"})", ""},
      {R"({"count":0,"mode":"z"})",
       R"({"count":{"key":"required","condition":""},"mode":{"key":"oneof","condition":"a b"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new Probe per row keeps values bound from an earlier body out of this one.
    Probe p;
    platform::Status st = service.Bind(ctx, c.body, p);
    if (c.errors.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // As looks through the wrapping that Bind adds. Both asserts below guard the dereference of
    // Errors, and a failed assert ends the whole test, skipping later rows.
    const auto* e = platform::As<se::ServiceError>(st.error());
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->Errors.has_value());
    EXPECT_EQ(*e->Errors, c.errors);
  }
}

TEST_F(RestServiceTest, BindUriFromPathParameters) {
  ArchiveIDUri uri;
  // The parameter is looked up by the name given to UriField, "id", not by the member's name.
  EXPECT_TRUE(service.BindUri(ctx, {{"id", "a1"}}, uri).ok());
  EXPECT_EQ(uri.ArchiveID, "a1");
  ArchiveIDUri empty;
  platform::Status st = service.BindUri(ctx, {}, empty);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("rest_service service BindUri Validate failed: ", 0), 0u);
  EXPECT_EQ(*platform::As<se::ServiceError>(st.error())->Errors, R"({"id":{"key":"required","condition":""}})");
}

TEST(CleanFieldPath, Examples) {
  // The leading type name is dropped and each bracketed index becomes a dotted part.
  EXPECT_EQ(Service::CleanFieldPath("GetRowsRequest.connect_fields[0].name"), "connect_fields.0.name");
  EXPECT_EQ(Service::CleanFieldPath("Probe.count"), "count");
  EXPECT_EQ(Service::CleanFieldPath("A.b[1][2]"), "b.1.2");
}

TEST(ServiceErrorText, Forms) {
  EXPECT_EQ(se::NewBadRequest("m").Text(), "[bad request] - Bad request: m");
  EXPECT_EQ(se::NewBadRequest("m", Error::New("x")).Text(), "[bad request] - Bad request: m, error: x");
  // The argument here is the name of the unreachable service, from which the message is built, not
  // the message itself.
  EXPECT_EQ(se::NewBadGateway("file-storage").Text(), "[bad gateway] - Bad gateway: file-storage can't be reached");
}

}  // namespace
}  // namespace rest_service
