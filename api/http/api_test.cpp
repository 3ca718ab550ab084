// The connector endpoints end to end over HTTP, with fake data sources wired through the
// components.
#include <gtest/gtest.h>

#include "api/http/swagger/swagger.h"

#include "tests/support/log_capture.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "internal/di/components.h"
#include "libs/tools/middleware/log_middleware.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/server-errors/server_errors.h"
#include "platform/otel/propagation.h"
#include "tests/support/holdings.h"
#include "tests/support/http_client.h"

namespace {

using namespace std::chrono_literals;
namespace pc = tools::plugin_client;
namespace puc = plugin_use_case;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using testing_support::HttpConnection;
using testing_support::Request;

// What the tests control about the fake's load-data producer.
struct StreamScript {
  std::promise<void> proceed;             // set by the test to let the producer go on
  // Initialised from proceed, so it must stay declared after it. get_future may be called once per
  // promise; the shared future made here can be polled by the producer as often as it likes.
  std::shared_future<void> proceed_future = proceed.get_future().share();
  // A promise takes one value, so a script can report one cancelled request. A second cancelled
  // producer on the same script would throw std::future_error from set_value.
  std::promise<void> saw_cancel;          // set by the producer when its context ended
  // The test sets this flag and the next one before it sends a request; they are atomic because
  // the producer reads them on the server's side, not on the test's thread.
  std::atomic<bool> fail_after_first{false};
  std::atomic<bool> first_is_piece{false};  // the first chunk is a piece of a line (limit 0)
  std::atomic<int> produced{0};
};

// A data source with the basic calls and none of the optional capability interfaces, which is what
// makes the optional routes answer 501. The base is virtual so that a derived fake can share one
// puc::Interface with other bases that also inherit it virtually.
class InterfaceOnly : public virtual puc::Interface {
 public:
  Status CheckConnection(const Context&, const pc::ConnectRequest& req) override {
    // Absent and empty connect_fields are refused alike. One field of any name passes, so the
    // tests get by with a single host entry.
    if (!req.connect_fields || req.connect_fields->empty()) return tools::server_errors::NewBadRequest("bad credentials");
    return platform::OkStatus();
  }
  Result<pc::GetColumnsResponse> GetColumns(const Context&, const pc::GetColumnsRequest& req) override {
    // The value "throw" in the first query field makes this call throw instead of returning an
    // Error. That is how a test reaches the server's handling of exceptions, which answers
    // differently from a returned error.
    if (req.query_fields && !req.query_fields->empty() && req.query_fields->at(0).value == "throw") {
      throw std::runtime_error("column reader exploded");
    }
    pc::GetColumnsResponse r;
    // kNumber is what the get-columns answer shows as "BaseType":1.
    r.columns = std::vector<tools::types::ColumnInfo>{{"id", "id", "int", tools::types::ColumnType::kNumber}};
    return r;
  }
  pc::InfoResponse Info(const Context&) override {
    // Only the name and the version are filled in. The expected JSON of the info route therefore
    // also pins how unset fields are written: null for some, and "", false or 0 for others.
    pc::InfoResponse r;
    r.plugin_name = "database-mysql";
    r.version = "2.9.1";
    return r;
  }
  // Returns a stream whose producer emits one chunk, then fails, waits for the test, or sees its
  // context end. The producer dereferences the script without a null check, so a test whose
  // load-data request gets past body decoding has to pass a StreamScript to Service::With.
  std::unique_ptr<puc::LoadDataStream> LoadData(const Context& ctx, const pc::LoadDataRequest&) override {
    StreamScript* script = script_;
    return std::make_unique<puc::LoadDataStream>(ctx, [script](const Context& c, const auto& emit) -> Status {
      pc::DataChunk first;
      first.data = pc::DataType(std::vector<pc::Row>{{{"n", pc::RowValue(1)}}});
      first.progress = 1;
      // The piece is an array still missing its closing bracket. The chunk is rebuilt from
      // scratch, so progress falls back from 1 to 0; that is why the expected first line of this
      // case says "progress":0 and why its final "]" must come from the server.
      if (script->first_is_piece) {
        first = pc::DataChunk();
        first.data = pc::DataType::FromEncoded(R"([{"n":1})");
        first.partial = true;
      }
      // When emit fails, nobody takes the chunks any more, so the producer stops and hands the
      // failure back.
      if (auto st = emit(first); !st.ok()) return st;
      script->produced++;
      if (script->fail_after_first) {
        // Two layers of wrapping around "connection lost" let the test check that the client's
        // error line holds the innermost message alone.
        return platform::Wrap(platform::Wrap(Error::New("connection lost"), "scanRows failed"), "LoadData failed");
      }
      // Wait for the test (or for the end of the request).
      while (script->proceed_future.wait_for(1ms) != std::future_status::ready) {
        // The wait wakes every millisecond to look at the context, so a cancelled request ends the
        // producer even when the test never sets proceed. saw_cancel is set before returning,
        // which is what the waiting test observes.
        if (c.Done()) {
          script->saw_cancel.set_value();
          return c.Err();
        }
      }
      pc::DataChunk last;
      last.data = pc::DataType(std::vector<pc::Row>{{{"n", pc::RowValue(2)}}});
      last.progress = 2;
      last.complete = true;
      return emit(last);
    });
  }
  // Not owned. Service::With fills it in after construction; the tests declare their script before
  // the Service, so the script is destroyed after the server has stopped.
  StreamScript* script_ = nullptr;
};

// Adds the optional capabilities except the exporter, so the export and archive routes still
// answer 501 with this source.
class FullSource : public InterfaceOnly,
                   public puc::TabularSourceInterface,
                   public puc::DatabaseInterface,
                   public puc::ApiInterfaceList,
                   public puc::ApiInterfaceTable {
 public:
  Result<pc::GetRowsResponse> GetRows(const Context&, const pc::GetRowsRequest& req) override {
    pc::GetRowsResponse r;
    // The keys are given as b, a, while the test expects {"a":5,"b":"x"}, which pins sorted keys
    // in the answer. Echoing req.limit shows that the request body was really bound.
    r.rows = pc::DataType(std::vector<pc::Row>{{{"b", pc::RowValue("x")}, {"a", pc::RowValue(req.limit)}}});
    r.total = 1;
    return r;
  }
  Result<pc::GetAggregateResponse> Aggregate(const Context&, const pc::GetAggregateRequest& req) override {
    // Tells an absent rule_group from an empty one: {"rule_group":[]} gets 200, while {} gets this
    // error. The bad request is wrapped, so the 400 the tests expect depends on the status being
    // found through the wrapping.
    if (!req.rule_group) return platform::Wrap(tools::server_errors::NewBadRequest("no rules"), "use case failed");
    pc::GetAggregateResponse r;
    r.rows = std::vector<pc::Row>{{{"total", pc::RowValue(2.5)}}};
    return r;
  }
  std::vector<std::string> AggregateFuncsImplemented() override { return {"SUM", "MEDIAN"}; }
  Result<pc::CountAggregateResponse> CountAggregate(const Context&, const pc::CountAggregateRequest&) override {
    return pc::CountAggregateResponse{3};
  }
  pc::GetDSNResponse GetDsn(const pc::GetDSNRequest&) override { return {"u:****@tcp(h:3306)/d"}; }
  Result<pc::TableListResponse> TableList(const Context&, const pc::TableListRequest&) override {
    pc::TableListResponse r;
    // An empty vector is set on purpose: it is answered as "rows":[], while rows left unset, as in
    // DatasetTable below, come out as "rows":null.
    r.rows = std::vector<pc::TableListResponseTable>{};
    return r;
  }
  Result<pc::DatasetListResponse> DatasetList(const Context&, const pc::DatasetListRequest&) override {
    return pc::DatasetListResponse{std::vector<tools::types::ResultDatasetList>{}, 0};
  }
  Result<pc::DatasetTableResponse> DatasetTable(const Context&, const pc::DatasetTableRequest&) override {
    return pc::DatasetTableResponse{};
  }
};

// The service's router and server on a free port, with a fake data source.
struct Service {
  // Source must be default constructible and have a script_ member, as InterfaceOnly and the
  // classes derived from it do. The order matters: settings and the factory have to be in place
  // before Start asks the components for the server.
  template <class Source>
  static std::unique_ptr<Service> With(StreamScript* script = nullptr,
                                       const std::function<void(config::Config&)>& tweak = {}) {
    auto s = std::make_unique<Service>();
    if (tweak) tweak(s->cfg);
    // Each source the factory makes gets the same script pointer, so the test controls the
    // producer whichever instance serves the request.
    s->components.SetDataSourceFactory([script](di::Components&) {
      auto src = std::make_unique<Source>();
      src->script_ = script;
      return src;
    });
    s->Start();
    return s;
  }
  Service() {
    cfg.http.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test runs do not collide; Start reads the real
    // number back after Listen.
    cfg.http.port = 0;
    auto& sys = tools::system_logger::SystemLogger::Instance();
    // The logger is one per process. Each new Service redirects it to its own capture, so two
    // Services alive at the same time would mix up whose lines are whose. The name and version
    // given here are the serviceName and serviceVersion that RequestLogLines expects.
    sys.SetEntry(tools::system_logger::NewSystemLogger("database-mysql", 0, "2.9.1", 6, {capture}));
  }
  // Listens on the caller's thread and serves on another. Because the socket is listening before
  // this returns, a test may connect at once, even if the serving thread has not begun to run.
  void Start() {
    auto& server = components.Server();
    EXPECT_TRUE(server.Listen().ok());
    port = server.Port();
    // The context of this span goes to the server, and requests that bring no trace of their own
    // report its trace id. run_trace keeps the id for comparison with error answers and metric
    // exemplars.
    auto [ctx, span] = platform::otel::StartSpan(Context::Background(), "Run");
    run_trace = span.context.trace_id.Hex();
    // The init capture ctx = ctx is needed because C++17 does not allow a lambda to capture a
    // structured binding directly.
    thread = std::thread([this, ctx = ctx] { (void)components.Server().Start(ctx); });
  }
  ~Service() {
    // Shutdown makes the running Start return, so the join can finish; the context limits how long
    // the shutdown may take. The join cannot be left out, as destroying a joinable std::thread
    // ends the process.
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 5s);
    (void)components.Server().Shutdown(ctx);
    thread.join();
  }
  config::Config cfg;
  // Built from cfg, so it has to stay declared after it; members are destroyed in reverse order,
  // which keeps cfg alive for as long as the components.
  di::Components components{cfg};
  std::shared_ptr<testing_support::LogCapture> capture = testing_support::NewLogCapture();
  uint16_t port = 0;
  std::string run_trace;
  std::thread thread;
};

// Each row gives a request with its exact status and body, so the order of the JSON fields and the
// choice between null and [] are part of what is checked.
TEST(PluginApi, EveryRouteWithAFullDataSource) {
  auto s = Service::With<FullSource>();
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  };
  const std::string conn = R"({"connect_fields":[{"name":"host","value":"h"}]})";
  const Case cases[] = {
      {"GET", "/api/v1/info", "", 200,
       R"({"plugin_name":"database-mysql","datasource_types":null,"version":"2.9.1","type":null,"source_type":"","cache_type":"","status":false,"connect_fields":null,"additional_connect_fields":null,"query_view":0,"query_fields":null})"},
      {"POST", "/api/module/v1/check-connection", conn, 200, ""},
      {"POST", "/api/v1/get-columns", conn, 200,
       R"({"columns":[{"Name":"id","Path":"id","Type":"int","BaseType":1}],"progress_type":null})"},
      {"POST", "/api/v1/get-rows", R"({"limit":5})", 200, R"({"rows":[{"a":5,"b":"x"}],"total":1})"},
      {"POST", "/api/v1/aggregate", R"({"rule_group":[]})", 200, R"({"rows":[{"total":2.5}]})"},
      {"POST", "/api/v1/count-aggregate", "{}", 200, R"({"total":3})"},
      {"POST", "/api/v1/table-list", "{}", 200, R"({"rows":[],"total":0})"},
      {"POST", "/api/v1/get-dsn", conn, 200, R"({"DSN":"u:****@tcp(h:3306)/d"})"},
      {"GET", "/api/v1/aggregate-func-implemented", "", 200, R"(["SUM","MEDIAN"])"},
      {"POST", "/api/v1/dataset-list", "{}", 200, R"({"rows":[],"total":0})"},
      {"POST", "/api/v1/dataset-table", "{}", 200, R"({"columns":null,"rows":null,"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Request(s->port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // An empty expected body stands for a handler that sets only a status, as check-connection
    // does; such an answer must carry no Content-Type at all.
    if (c.answer.empty()) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    } else {
      EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    }
  }
}

TEST(PluginApi, MissingCapabilitiesAnswer501WithoutReadingTheBody) {
  auto s = Service::With<InterfaceOnly>();
  for (const char* path : {"/api/v1/get-rows", "/api/v1/aggregate", "/api/v1/count-aggregate", "/api/v1/table-list",
                           "/api/v1/get-dsn", "/api/v1/dataset-list", "/api/v1/dataset-table"}) {
    SCOPED_TRACE(path);
    // Decoding this body would lead to a 500, as other tests show, so a 501 with an empty body
    // proves that the capability is checked before the body is parsed.
    auto r = Request(s->port, "POST", path, "this is { not json");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "");
  }
  // Checked apart from the loop because this route is a GET. The info request after it shows that
  // the basic calls still work with the same source.
  EXPECT_EQ(Request(s->port, "GET", "/api/v1/aggregate-func-implemented").status, 501);
  EXPECT_EQ(Request(s->port, "GET", "/api/v1/info").status, 200);
}

TEST(PluginApi, ErrorAnswersShareTheRunTraceUnlessTheRequestBringsOne) {
  auto s = Service::With<FullSource>();
  // The body {} has no rule_group, so Aggregate fails with its wrapped 400. Two identical requests
  // are sent to show that the trace id belongs to the run and is not made anew for each request.
  auto a = Request(s->port, "POST", "/api/v1/aggregate", "{}");
  auto b = Request(s->port, "POST", "/api/v1/aggregate", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("\"traceID\":\"" + s->run_trace + "\""), std::string::npos) << a.body;
  EXPECT_NE(b.body.find("\"traceID\":\"" + s->run_trace + "\""), std::string::npos) << b.body;
  // The second field of traceparent is the trace id. It must replace the run's id in the error
  // answer.
  auto traced = Request(s->port, "POST", "/api/v1/aggregate", "{}",
                        {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  EXPECT_NE(traced.body.find("\"traceID\":\"4bf92f3577b34da6a3ce929d0e0e4736\""), std::string::npos) << traced.body;
}

TEST(PluginApi, BindingFailuresAndUnhandledFailures) {
  auto s = Service::With<FullSource>();
  // An empty body cannot be decoded, and that error has no status of its own, so the general 500
  // answer with its full set of fields is used.
  auto empty = Request(s->port, "POST", "/api/v1/get-rows", "");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body,
            R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
  // An exception gives a much shorter body than a returned error does. The server has to go on
  // after it and leave a "panic recovered:" line in the log.
  auto crash = Request(s->port, "POST", "/api/v1/get-columns", R"({"query_fields":[{"name":"sql","value":"throw"}]})");
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(crash.body, R"({"Message":"internal server error"})");
  auto lines = s->capture->Lines();
  bool recovered = false;
  for (const auto& l : lines) recovered |= l.find("panic recovered:") != std::string::npos;
  EXPECT_TRUE(recovered);
}

TEST(PluginApi, LoadDataWithEmptyBodyIsAPlainErrorAnswer) {
  auto s = Service::With<FullSource>();
  // Decoding fails before any chunk is sent, so the status and the JSON content type can still be
  // chosen. No script is needed, since the producer is never run.
  auto r = Request(s->port, "POST", "/api/v1/load-data", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_NE(r.body.find("\"code\":\"internal server error\""), std::string::npos);
}

TEST(PluginApi, LoadDataChunksArriveAsTheyAreProduced) {
  StreamScript script;
  auto s = Service::With<FullSource>(&script);
  // A raw connection is used because the response cannot finish until the test sets proceed; a
  // call that waits for the whole answer would block here.
  HttpConnection c(s->port);
  c.Send("POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  std::string first = c.ReadUntil("\"progress\":1", 5s);
  // The newline is a separate, ordinary literal since \n inside a raw string would be a backslash
  // and an n. It is part of the check: a line has to be complete before the next chunk exists.
  ASSERT_NE(first.find(R"({"data":[{"n":1}],"progress":1,"total":0,"complete":false,"error":""})" "\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("Content-Type: application/x-ndjson"), std::string::npos);
  EXPECT_NE(first.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_EQ(first.find("\"progress\":2"), std::string::npos);  // not produced yet
  script.proceed.set_value();
  // A zero-length chunk ends a chunked body, so reading up to it collects the rest of the stream.
  std::string all = c.ReadUntil("0\r\n\r\n", 5s);
  EXPECT_NE(all.find(R"({"data":[{"n":2}],"progress":2,"total":0,"complete":true,"error":""})" "\n"),
            std::string::npos)
      << all;
}

// An error after the response's start is one line with the root cause, after the chunk that
// went out; a line that went out in pieces (limit 0) and was cut by the error still ends as a
// valid line, not complete, before it.
TEST(PluginApi, LoadDataErrorAfterHeadersIsOneLineWithTheRootCause) {
  struct Case {
    const char* name;
    bool first_is_piece;
    const char* first_line;
  };
  const Case cases[] = {
      {"a whole chunk first", false, R"({"data":[{"n":1}],"progress":1,"total":0,"complete":false,"error":""})"},
      {"a piece of a line first", true, R"({"data":[{"n":1}],"progress":0,"total":0,"complete":false,"error":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamScript script;
    script.fail_after_first = true;
    script.first_is_piece = c.first_is_piece;
    // Each case gets its own script and service, with the flags set before the server can see a
    // request.
    auto s = Service::With<FullSource>(&script);
    auto r = Request(s->port, "POST", "/api/v1/load-data", "{}");
    // The status went out with the first chunk, before the producer failed, so it stays 200; a
    // client can learn of the failure only from the last line.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.first_line) + "\n" +
                          R"({"data":null,"progress":0,"total":0,"complete":false,"error":"connection lost"})" "\n");
  }
}

TEST(PluginApi, ClientLeavingMidStreamCancelsTheProducer) {
  // proceed is never set here, so the producer can leave its wait loop only by seeing its context
  // end.
  StreamScript script;
  auto s = Service::With<FullSource>(&script);
  // The future is taken before the request is sent and outlives the inner block, whose end
  // destroys the connection.
  auto saw = script.saw_cancel.get_future();
  {
    HttpConnection c(s->port);
    c.Send("POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    c.ReadUntil("\"progress\":1", 5s);
  }  // the client goes away
  // Typically a millisecond or two; the bound only guards against a lost cancellation.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(PluginApi, RequestLogLines) {
  auto s = Service::With<FullSource>();
  Request(s->port, "GET", "/api/v1/info?x=1&y=2");
  Request(s->port, "GET", "/api/health-check");
  Request(s->port, "GET", "/nope");
  auto lines = s->capture->Lines();
  std::vector<std::string> requests;
  for (const auto& l : lines) {
    if (l.find("incoming request") != std::string::npos) requests.push_back(l);
  }
  // Three requests but two lines: the health check is left out of the request log, while an
  // unknown path is logged with its 404.
  ASSERT_EQ(requests.size(), 2u);
  // regex_match must cover the whole entry, including the final newline, so an added or reordered
  // field fails the test. The logged path keeps its query string.
  std::regex info(R"re(time="[^"]+" logLevel=info message="incoming request \| StatusCode=200 \| Method=GET \| Path=/api/v1/info\?x=1&y=2" Datetime=\d+ instanceID=0 serviceName=database-mysql serviceVersion=2\.9\.1 traceId=[0-9a-f]{32}\n)re");
  EXPECT_TRUE(std::regex_match(requests[0], info)) << requests[0];
  EXPECT_NE(requests[1].find("StatusCode=404 | Method=GET | Path=/nope"), std::string::npos);
}

// With response bodies in the request log: bodies are captured, get-dsn's answer (it holds the
// database password) never is, and a long body is cut to a bounded prefix.
TEST(PluginApi, RequestLogWithResponseBodies) {
  auto s = Service::With<FullSource>(nullptr, [](config::Config& c) { c.log.with_response = true; });
  EXPECT_EQ(Request(s->port, "POST", "/api/v1/get-dsn", R"({"connect_fields":[]})").status, 200);
  EXPECT_EQ(Request(s->port, "POST", "/api/v1/count-aggregate", "{}").status, 200);
  bool saw_count = false;
  for (const auto& l : s->capture->Lines()) {
    // "****@tcp" occurs in the DSN that FullSource returns, so finding it in a line would mean
    // that get-dsn's answer was logged. The loop checks every captured line, not just the
    // request's own.
    EXPECT_EQ(l.find("****@tcp"), std::string::npos) << l;
    // The quotes of the body appear escaped because the body sits inside the quoted message of the
    // log line.
    if (l.find(R"(Path=/api/v1/count-aggregate | ResponseBody={\"total\":3})") != std::string::npos) saw_count = true;
  }
  EXPECT_TRUE(saw_count);

  // A writer that counts the bytes passed on and drops them, so the capture can be tested without
  // a connection.
  struct Sink : platform::http::ResponseWriter {
    platform::http::Headers h;
    int64_t n = 0;
    platform::http::Headers& Header() override { return h; }
    void WriteHeader(int) override {}
    platform::Status WriteHeaderNow() override { return platform::OkStatus(); }
    platform::Result<size_t> Write(std::string_view d) override {
      n += static_cast<int64_t>(d.size());
      return d.size();
    }
    platform::Status Flush() override { return platform::OkStatus(); }
    int StatusCode() const override { return 200; }
    int64_t Size() const override { return n; }
    bool Written() const override { return n > 0; }
  } sink;
  tools::middleware::BodyWriter capture(sink);
  const std::string block(1000, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(capture.Write(block).ok());
  EXPECT_EQ(sink.n, 100000);  // everything reaches the client
  // 100 blocks of 1,000 bytes make 100,000; the first 65,536 are kept and 100,000 - 65,536 =
  // 34,464 are only counted. The cut falls 536 bytes into the 66th block, so a block may be kept
  // in part.
  EXPECT_EQ(capture.Body(), std::string(65536, 'x') + "... (34464 more bytes not logged)");
}

}  // namespace

namespace {

// Hostile input through the real server: each family gets a clear answer or a closed
// connection, and the service keeps answering others meanwhile. (A body that cannot be
// decoded gets the protocol's 500 fallback answer, as every undecodable body does.) Afterwards
// the process holds no more threads and descriptors than before.
TEST(HostileInput, BodiesAnswerCleanly) {
  auto s = Service::With<FullSource>();
  ASSERT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  // Taken after one answered request, so that whatever serving the first request brings up is
  // already counted and does not look like a leak later.
  const auto base = testing_support::SettledSelf();
  struct Case {
    std::string name, body;
    int status;
  };
  // The 7 MiB padded body is below the limit of 8,388,608 bytes and the 9 MiB one above it. The
  // body that is not JSON starts with a zero byte, so its length is given explicitly; without it
  // the string would be empty.
  const Case cases[] = {
      {"1 MB of nested arrays", std::string(1 << 20, '['), 500},
      {"deep objects", [] {
         std::string b;
         // 200,000 times five bytes is about 1 MB of objects that are never closed. A parser that
         // recursed once per level could run out of stack here instead of answering 500.
         for (int i = 0; i < 200000; ++i) b += "{\"a\":";
         return b;
       }(), 500},
      {"invalid UTF-8 in a string", "{\"limit\":5,\"query_fields\":[{\"name\":\"sql\",\"value\":\"\xff\xfe\"}]}", 500},
      {"not JSON", std::string("\x00\x01garbage", 9), 500},
      {"a body within http.max_body_bytes", "{\"limit\":5,\"pad\":\"" + std::string(7 << 20, 'x') + "\"}", 200},
      // Refused from its Content-Length, before any of it is read.
      {"9 MiB body", "{\"limit\":5,\"pad\":\"" + std::string(9 << 20, 'x') + "\"}", 413},
      // Three bytes a record of a hundred: refused before the records are made.
      {"7 MiB of empty records", [] {
         // At three bytes a record this makes more than two million records in a body that is
         // still within the byte limit, so the refusal has to come from the count of values.
         std::string b = "{\"limit\":5,\"query_fields\":[{}";
         while (b.size() < (7u << 20)) b += ",{}";
         return b + "]}";
       }(), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request(s->port, "POST", "/api/v1/get-rows", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 500) {
      // rfind with position 0 tests for a prefix: it returns 0 only if the body starts with this
      // text.
      EXPECT_EQ(r.body.rfind(R"({"code":"internal server error")", 0), 0u) << r.body;
    }
    if (c.status == 413) {
      EXPECT_EQ(r.body.rfind(R"({"code":"request entity too large","httpCode":413)", 0), 0u) << r.body;
      // Both refusals are 413 with the same code, so the message is what shows which limit was
      // hit.
      EXPECT_NE(r.body.find(c.name == "9 MiB body" ? "http.max_body_bytes (8388608 bytes)"
                                                   : "holds more values than one request can use"),
                std::string::npos)
          << r.body;
    }
    // Asked after every case on a new connection, so a case that harms the server is the one named
    // in the trace.
    EXPECT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  }
  EXPECT_EQ(testing_support::SettledSelf(base), base);
}

TEST(HostileInput, ConnectionsThatAbuseTheServer) {
  auto s = Service::With<FullSource>(nullptr, [](config::Config& c) {
    // Must be tight for this test: the slow client below is expected to be cut off well within
    // five seconds.
    c.http.read_timeout = 1;
    c.http.max_header_size = 1;
  });
  ASSERT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  const auto base = testing_support::SettledSelf();
  // A header block beyond the limit: 431, connection closed.
  auto big = Request(s->port, "GET", "/api/health-check", "", {{"X-Long", std::string(2 << 20, 'a')}});
  EXPECT_EQ(big.status, 431);
  // Thousands of idle connections do not stop the service answering another client.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Client and server share this process, so 2,000 connections take about 4,000 descriptors, more
  // than many default soft limits. The soft limit can be raised without privileges only as far as
  // the hard one, hence the min.
  if (files.rlim_cur < 8192) {
    files.rlim_cur = std::min<rlim_t>(8192, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<HttpConnection>(s->port));
  EXPECT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  // Closes the idle connections now, so that their descriptors are gone before the final
  // comparison with base.
  idle.clear();
  // A client that sends one byte a second is cut off by the read limit, and others are served
  // meanwhile.
  HttpConnection slow(s->port);
  // 43 bytes with a pause of 400 ms after each would take about 17 seconds, so a connection that
  // closes within five was ended by the read limit and not by a finished request.
  const std::string request = "GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : request) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process. With it, send returns an error, which counts as closed.
    if (::send(slow.fd(), &ch, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    EXPECT_EQ(Request(s->port, "GET", "/api/v1/info").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    char b;
    // A non-blocking recv returns 0 only when the peer has closed; an open connection with nothing
    // to read gives -1, and the loop goes on.
    if (::recv(slow.fd(), &b, 1, MSG_DONTWAIT) == 0) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The comparison below counts this process's descriptors, so the client's own socket has to be
  // closed first.
  slow.Close();
  EXPECT_EQ(testing_support::SettledSelf(base), base);
}

// Requests that once ended the process, smuggled a second request or split a response
// header: each gets its status line and the connection closes; the service answers a new
// connection afterwards.
TEST(HostileInput, RequestsAreFramedByTheBook) {
  // This source does not offer get-rows and would answer 501, so the 400, 413 and 431 answers on
  // that route come from the server's handling of the request itself.
  auto s = Service::With<InterfaceOnly>();
  const std::string a70k(70000, 'a');
  struct Case {
    std::string name, raw;
    int status;
    // False for the redirect case alone. That request is well framed and only the Location of its
    // answer would be too long, so the test checks the status and makes no demand on the
    // connection.
    bool closes = true;
  };
  const Case cases[] = {
      {"a header value beyond the field store",
       "GET /api/health-check HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65534, 'a') + "b\r\n\r\n", 431},
      {"a header name of 70,000 bytes", "GET /api/health-check HTTP/1.1\r\nHost: x\r\n" + a70k + ": v\r\n\r\n", 431},
      {"a chunked trailer of 70,000 bytes",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + a70k +
           "\r\n\r\n",
       431},
      {"a redirect whose Location would be 70,000 bytes",
       "POST /api/v1/archive/" + a70k + "/download/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 400, false},
      {"Transfer-Encoding: gzip", "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"Transfer-Encoding: xchunked",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"Transfer-Encoding: chunked, gzip",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"Transfer-Encoding: identity",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"chunked beside Content-Length",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /api/health-check HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /api/health-check HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
      {"a chunked body beyond http.max_body_bytes",
       "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + [] {
         // Hexadecimal 100000 is 1,048,576, exactly the length of the piece. Nine such chunks
         // exceed the 8 MiB limit without any Content-Length that could have announced it.
         std::string chunks;
         const std::string piece(1 << 20, 'x');
         for (int i = 0; i < 9; ++i) chunks += "100000\r\n" + piece + "\r\n";
         return chunks + "0\r\n\r\n";
       }(),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(s->port);
    // Sent as raw bytes, because a normal client would not produce most of these requests.
    conn.Send(c.raw);
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
    if (c.closes) {
      // Only the first 300 bytes are searched, which keeps the check on the answer's head and the
      // failure message short.
      EXPECT_NE(r.raw.substr(0, 300).find("\r\nConnection: close\r\n"), std::string::npos) << r.raw.substr(0, 300);
      // The connection ends: nothing after the body was taken as a second request.
      EXPECT_EQ(conn.ReadUntil("HTTP/1.1", 2s), "");
    }
    EXPECT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  }

  // A path that decodes to CR/LF cannot add header fields to the redirect it gets.
  auto r = Request(s->port, "POST", "/api/v1/archive/x%0D%0ASet-Cookie:%20injected=1%0D%0AX-Evil:%20yes/download/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  EXPECT_EQ(r.headers.count("x-evil"), 0u);
  // The Location drops the trailing slash but keeps %0D%0A encoded. Written out decoded, those
  // bytes would end the header line and turn the rest into fields of their own.
  EXPECT_EQ(r.headers["location"], "/api/v1/archive/x%0D%0ASet-Cookie:%20injected=1%0D%0AX-Evil:%20yes/download");

  // A route the source does not offer answers 501 before the body it announced arrives.
  HttpConnection unread(s->port);
  // Only six of the announced 1,000,000 body bytes are sent, so a server that waited for the rest
  // would not answer here.
  unread.Send("POST /api/v1/dataset-list HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{\"conn");
  auto not_offered = unread.ReadResponse();
  EXPECT_EQ(not_offered.status, 501);
  // The rest of the body is still owed by the client; on a connection kept open, it could be taken
  // for the start of the next request.
  EXPECT_EQ(not_offered.headers["connection"], "close");
}

// A body cut short ends in whatever it held last (here a password): the error names the
// position and the kind of fault, and no log line repeats the body's text.
TEST(HostileInput, ParseErrorsDoNotLogTheBody) {
  auto s = Service::With<InterfaceOnly>();
  auto r = Request(s->port, "POST", "/api/v1/get-columns",
                   R"({"connect_fields":[{"name":"password","value":"PW-CANARY-123"x)");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("PW-CANARY"), std::string::npos) << r.body;
  bool logged = false;
  for (const auto& line : s->capture->Lines()) {
    EXPECT_EQ(line.find("PW-CANARY"), std::string::npos) << line;
    // Column 62 is the x right after the closing quote of the password value, so the position
    // points at the fault while the text around it stays out of the log.
    logged = logged || line.find("invalid JSON: parse error at line 1, column 62: syntax error while parsing object - invalid literal") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(s->capture->Lines());
}

// Half-sent requests are closed by their deadline even without http.read_timeout; beyond
// http.max_connections new connections are refused while established ones keep working.
TEST(HostileInput, SlowAndManyConnectionsAreBounded) {
  auto s = Service::With<InterfaceOnly>(nullptr, [](config::Config& c) {
    c.http.read_header_timeout = 1;
    c.http.max_connections = 40;
  });
  const auto base = testing_support::SettledSelf();
  // The first request never finishes its headers. The second has complete headers but only the
  // start of its 100-byte body, so the deadline has to cover a stalled body as well.
  const std::string halves[] = {
      "GET /api/health-check HTTP/1.1\r\nHost: x\r\n",
      "POST /api/v1/get-columns HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"connect",
  };
  for (const auto& half : halves) {
    SCOPED_TRACE(half);
    HttpConnection c(s->port);
    c.Send(half);
    const auto start = std::chrono::steady_clock::now();
    // An empty result alone could also mean that five seconds passed in silence; the check that
    // less than four went by shows that the server closed the connection.
    EXPECT_EQ(c.ReadUntil("HTTP/1.1", 5s), "");  // closed without an answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }

  HttpConnection kept(s->port);
  kept.Send("GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.ReadResponse().status, 200);
  std::vector<std::unique_ptr<HttpConnection>> crowd;
  // The kept connection holds one of the 40 places, so 39 of these 60 fit and 21 are refused. The
  // check below asks for at least 20, which leaves room for one.
  for (int i = 0; i < 60; ++i) crowd.push_back(std::make_unique<HttpConnection>(s->port));
  // Connecting succeeds in the kernel before the server has dealt with the connection, so the
  // refusals need a moment to arrive.
  std::this_thread::sleep_for(200ms);
  // The established connection goes on; the ones beyond the bound were closed at once.
  kept.Send("GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(kept.ReadResponse().status, 200);
  int refused = 0;
  for (auto& c : crowd) {
    char b;
    // 0 means closed by the server; an accepted connection has nothing to read and gives -1.
    if (::recv(c->fd(), &b, 1, MSG_DONTWAIT) == 0) ++refused;
  }
  EXPECT_GE(refused, 20);
  crowd.clear();
  kept.Close();
  // Gives the server time to notice the closed connections and free their places; otherwise the
  // next request could itself be refused.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  EXPECT_EQ(testing_support::SettledSelf(base), base);
}

// A log output that does not return (a stalled pipe) holds the log writer only: requests that
// log are answered meanwhile, and health checks too.
TEST(OperationalApi, ABlockedLogOutputDoesNotStopRequests) {
  auto s = Service::With<InterfaceOnly>();
  auto gate = std::make_shared<testing_support::BlockingOutput>();
  auto& logger = tools::system_logger::SystemLogger::Instance().logger();
  // The blocked output comes first, so the writer gets stuck before it reaches the capture.
  logger.SetOutputs({gate, s->capture});
  logger.StartWriter(64);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Request(s->port, "GET", "/api/v1/info").status, 200);
    EXPECT_EQ(Request(s->port, "GET", "/api/health-check").status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // 100 info requests log a line each while the writer is held up, more than the 64 given to
  // StartWriter. Lines have to be dropped, since the alternative would be to make the requests
  // wait.
  EXPECT_GT(logger.Dropped(), 0u);
  // The gate must open before StopWriter, or the writer would still be stuck in the output when
  // asked to finish by its deadline.
  gate->Open();
  logger.StopWriter(std::chrono::steady_clock::now() + 5s);
}

TEST(OperationalApi, HealthCheckAndProcessMetrics) {
  // The health answer reports this version, which is set separately from the one the Service
  // constructor gives the logger.
  config::SetServiceVersion("2.9.1");
  auto s = Service::With<InterfaceOnly>();
  auto health = Request(s->port, "GET", "/api/health-check");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"version":"2.9.1","success":1})");
  auto first = Request(s->port, "GET", "/api/v1/metrics");
  EXPECT_EQ(first.status, 200);
  // The first call has no earlier one to measure from, so its cpu figure is exactly 0. The later
  // check for a figure above 0 relies on this call having been made.
  EXPECT_EQ(first.body.rfind(R"({"cpu":0,"memory":)", 0), 0u) << first.body;
  // Keep a CPU busy for a moment, then the next figure is the average since the first call.
  auto until = std::chrono::steady_clock::now() + 50ms;
  // volatile keeps the compiler from removing the loop's additions, whose result is never used.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto second = Request(s->port, "GET", "/api/v1/metrics");
  // Skips the seven characters of {"cpu": and lets stod stop at the comma. The memory figure is
  // read the same way, nine characters after the start of its key.
  double cpu = std::stod(second.body.substr(7));
  EXPECT_GT(cpu, 0) << second.body;
  double memory = std::stod(second.body.substr(second.body.find("\"memory\":") + 9));
  EXPECT_GT(memory, 0);
  EXPECT_LT(memory, 100);
  for (const auto& line : s->capture->Lines()) {
    EXPECT_EQ(line.find("Path=/api/health-check"), std::string::npos);
    EXPECT_EQ(line.find("Path=/api/v1/metrics"), std::string::npos);
  }
}

TEST(OperationalApi, SwaggerServesTheDocumentThePageAndItsFilesOnly) {
  auto s = Service::With<InterfaceOnly>();
  auto doc = Request(s->port, "GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.headers["content-type"], "application/json; charset=utf-8");
  // The header fields this service leaves empty, its title and description; the connector
  // endpoints bind bodies, and their requests carry examples against the demo database.
  EXPECT_NE(doc.body.find(R"("schemes": [])"), std::string::npos);
  EXPECT_NE(doc.body.find(R"("title": "database-mysql")"), std::string::npos);
  EXPECT_NE(doc.body.find(R"("description": "The MySQL data source of the analytics platform)"), std::string::npos);
  EXPECT_NE(doc.body.find(R"("value": "33306")"), std::string::npos);
  // The newline and the four spaces tie the search to a key at the top level of the document; a
  // "host" nested deeper, as in an example, does not match.
  EXPECT_EQ(doc.body.find("\n    \"host\": "), std::string::npos);  // no host of its own
  EXPECT_NE(doc.body.find(R"("$ref": "#/definitions/GetRowsRequest")"), std::string::npos);
  EXPECT_NE(doc.body.find(R"("x-enum-varnames": [)"), std::string::npos);
  auto page = Request(s->port, "GET", "/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("swagger-initializer.js"), std::string::npos);
  auto init = Request(s->port, "GET", "/swagger/swagger-initializer.js");
  EXPECT_NE(init.body.find(R"(url: "doc.json")"), std::string::npos);
  EXPECT_EQ(Request(s->port, "GET", "/swagger/favicon-32x32.png").headers["content-type"], "image/png");
  // None of these may be served: the bare directory, a document in another format, a file that is
  // not part of the page, and a path with ".." that would otherwise lead to the info route.
  for (const char* path : {"/swagger/", "/swagger/doc.yaml", "/swagger/../api/v1/info", "/swagger/index.css.map"}) {
    EXPECT_EQ(Request(s->port, "GET", path).status, 404) << path;
  }
  // A filled header, as another deployment would set it.
  std::string filled = api_http::swagger::Document({"Title", "", "1.0", "example.org", "/base", {"https"}});
  // Host and base path appear once they are given, the counterpart of the check above that an
  // empty host leaves its key out.
  EXPECT_NE(filled.find(R"("host": "example.org")"), std::string::npos);
  EXPECT_NE(filled.find(R"("basePath": "/base")"), std::string::npos);
}

}  // namespace

namespace {

TEST(OperationalApi, RequestMetrics) {
  auto s = Service::With<FullSource>();
  Request(s->port, "GET", "/api/v1/info");
  // Method names are case sensitive, so "Post" is no known method: it is counted as "unknown" with
  // a 404, and the info route's own count stays at 1.
  Request(s->port, "Post", "/api/v1/info");
  Request(s->port, "GET", "/nope");
  Request(s->port, "POST", "/api/module/v1/check-connection", R"({"connect_fields":[{"name":"host","value":"h"}]})");
  // Made only to be counted: the second request's text shows one call of /metrics_v2, so a request
  // is counted after its own answer has been produced.
  Request(s->port, "GET", "/metrics_v2");
  auto text = Request(s->port, "GET", "/metrics_v2");
  EXPECT_EQ(text.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = text.body;
  // The newline after the value is part of the search, so 1 cannot match the beginning of 10 or
  // 12.
  EXPECT_NE(t.find("http_requests_total{code=\"200\",method=\"get\",path=\"/api/v1/info\",service=\"database-mysql\"} 1\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("http_requests_total{code=\"404\",method=\"unknown\",path=\"\",service=\"database-mysql\"} 1\n"),
            std::string::npos);
  EXPECT_NE(t.find("http_requests_total{code=\"404\",method=\"get\",path=\"\",service=\"database-mysql\"} 1\n"),
            std::string::npos);
  EXPECT_NE(t.find("http_requests_total{code=\"200\",method=\"get\",path=\"/metrics_v2\",service=\"database-mysql\"} 1\n"),
            std::string::npos);
  // A handler that only sets a status is recorded with 0 response bytes (never a negative size).
  EXPECT_NE(t.find("http_response_size_bytes_sum{code=\"200\",method=\"post\",path=\"/api/module/v1/check-connection\","
                   "service=\"database-mysql\"} 0\n"),
            std::string::npos);
  EXPECT_NE(t.find("promhttp_metric_handler_errors_total{cause=\"encoding\",service=\"database-mysql\"} 0\n"),
            std::string::npos);
  EXPECT_NE(t.find("process_resident_memory_bytes{service=\"database-mysql\"} "), std::string::npos);
  // Asking for OpenMetrics changes the text: counts are written as 1.0, and samples can carry an
  // exemplar, here the run's trace id, since the requests brought no trace of their own.
  auto om = Request(s->port, "GET", "/metrics_v2", "", {{"Accept", "application/openmetrics-text; version=1.0.0"}});
  const std::string trace = "# {traceID=\"" + s->run_trace + "\"} ";
  EXPECT_NE(om.body.find("path=\"/api/v1/info\",service=\"database-mysql\"} 1.0 " + trace), std::string::npos) << om.body;
  EXPECT_NE(om.body.find("le=\"0.1\"} 1 " + trace), std::string::npos);
  for (const char* summary : {"http_request_size_bytes_sum", "http_response_size_bytes_sum"}) {
    size_t at = om.body.find(summary);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the one line that starts at the match, so that an exemplar on a later line is not
    // blamed on the summary.
    EXPECT_EQ(om.body.substr(at, om.body.find('\n', at) - at).find(" # {"), std::string::npos);
  }
  for (const auto& line : s->capture->Lines()) EXPECT_EQ(line.find("Path=/metrics_v2"), std::string::npos);
}

}  // namespace

namespace {

// Serves a string in pieces of the size the caller asks for.
class MemoryStream : public puc::ReadCloser {
 public:
  explicit MemoryStream(std::string d) : data_(std::move(d)) {}
  platform::Result<size_t> Read(char* buf, size_t size) override {
    // pos_ never passes the end of the data, so the subtraction cannot wrap around. Once all is
    // read, n is 0, which is how the end is reported.
    size_t n = std::min(size, data_.size() - pos_);
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n), buf);
    pos_ += n;
    return n;
  }
  Status Close() override { return platform::OkStatus(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// What the fake exporter does, set by each test.
struct ExportScript {
  // kFailAtOnce returns before a row is taken, kFailAfterRows once the channel has ended, and
  // kMismatch at the first row whose width differs from the columns.
  enum class Mode { kCollect, kFailAtOnce, kFailAfterRows, kMismatch } mode = Mode::kCollect;
  std::atomic<bool> called{false};
  // Rows pile up over the requests of a test, as nothing clears them. They and the columns are
  // plain vectors, which the test reads only after the request that filled them has been answered.
  std::vector<puc::ExportRow> rows;
  std::vector<puc::ExportColumnInfo> columns;
};
// Global because the factory in Service::With can pass on a StreamScript only. It is not owned and
// has to point to a script before a request reaches the exporter.
ExportScript* g_export = nullptr;

class ExportingSource : public InterfaceOnly, public puc::ExporterInterface {
 public:
  Result<std::string> CreateArchive(const Context&) override { return std::string("arch-1"); }
  Result<std::unique_ptr<puc::ReadCloser>> DownloadArchive(const Context&, const std::string& id) override {
    // The sentinel is wrapped here, yet the expected 400 answer holds only its own text, so the
    // mapping has to find it inside the wrapping.
    if (id != "arch-1") return platform::Wrap(puc::kArchiveNotExist, "exporter Download failed");
    return std::unique_ptr<puc::ReadCloser>(std::make_unique<MemoryStream>("zip bytes"));
  }
  Result<std::unique_ptr<puc::ReadCloser>> Export(const Context&, const puc::ExportParams& p) override {
    if (auto st = Consume(p); !st.ok()) return st.error();
    // Consume has already drained the channel at this point, so the count in the text covers the
    // rows of this request, on top of those left from earlier ones.
    return std::unique_ptr<puc::ReadCloser>(std::make_unique<MemoryStream>("exported:" + std::to_string(g_export->rows.size())));
  }
  Status ExportToArchive(const Context&, const puc::ArchiveParams& a, const puc::ExportParams& p) override {
    if (a.ID != "arch-1") return platform::Wrap(puc::kArchiveNotExist, "exporter ExportToArchive failed");
    return Consume(p);
  }

 private:
  Status Consume(const puc::ExportParams& p) {
    g_export->called = true;
    g_export->columns = p.ColumnsInfo;
    if (g_export->mode == ExportScript::Mode::kFailAtOnce) return Error::New("exporter gave up");
    for (;;) {
      auto row = p.RowsChan->Pop(Context::Background());
      // A failed Pop and an empty optional both end the loop, so an error on the reading side is
      // not reported from here; the test expects it to be joined to the exporter's result
      // elsewhere.
      if (!row.ok() || !row->has_value()) break;
      if (g_export->mode == ExportScript::Mode::kMismatch && (*row)->size() != p.ColumnsInfo.size()) {
        // The expected number goes first and the actual one second, which gives "got row with 1
        // columns, but expected 2".
        return platform::Wrap(platform::MakeError<puc::ColumnNumberMismatchError>(
                                  static_cast<int64_t>(p.ColumnsInfo.size()), static_cast<int64_t>((*row)->size())),
                              "exporter write failed");
      }
      g_export->rows.push_back(**row);
    }
    if (g_export->mode == ExportScript::Mode::kFailAfterRows) return Error::New("exporter gave up");
    return platform::OkStatus();
  }
};

TEST(ExportApi, WithoutTheCapabilityEveryRouteAnswers501) {
  auto s = Service::With<FullSource>();
  for (const char* path : {"/api/v1/export", "/api/v1/archive", "/api/v1/archive/a/p/export", "/api/v1/archive/a/download"}) {
    auto r = Request(s->port, "POST", path, "not json at all");
    EXPECT_EQ(r.status, 501) << path;
    EXPECT_EQ(r.body, "");
  }
}

TEST(ExportApi, RowsReachTheExporterAndErrorsAreMapped) {
  ExportScript script;
  // Set before the service starts, since the exporter reads the pointer without a null check.
  g_export = &script;
  auto s = Service::With<ExportingSource>();
  const std::string columns = R"([{"name":"a","column_type":"int"},{"name":"b","column_type":"string"}])";

  // The first JSON value of the body is the column list and the values after it are rows, so this
  // request is a valid export of no rows.
  auto only_columns = Request(s->port, "POST", "/api/v1/export", columns);
  EXPECT_EQ(only_columns.status, 200);
  EXPECT_EQ(only_columns.body, "exported:0");
  EXPECT_EQ(only_columns.headers["content-type"], "application/octet-stream");
  ASSERT_EQ(script.columns.size(), 2u);
  EXPECT_EQ(script.columns[1].ColumnType, "string");

  auto rows = Request(s->port, "POST", "/api/v1/export", columns + "\n[1,\"x\"]\n[2,null] null");
  // Two arrays and a null make three rows; a line break or a space separates them equally well.
  EXPECT_EQ(rows.body, "exported:3");
  EXPECT_EQ(script.rows[0][0], platform::json::Value(1.0));
  EXPECT_TRUE(script.rows[2].empty());  // a null row has no values

  // Reset because the exports above have set it. An object in place of the column list must be
  // refused before the exporter is started.
  script.called = false;
  auto object = Request(s->port, "POST", "/api/v1/export", R"({"name":"a"})");
  EXPECT_EQ(object.status, 400);
  EXPECT_NE(object.body.find(R"("message":"invalid json format")"), std::string::npos);
  EXPECT_FALSE(script.called.load());

  script.mode = ExportScript::Mode::kMismatch;
  auto mismatch = Request(s->port, "POST", "/api/v1/export", columns + " [1]");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_NE(mismatch.body.find(R"("message":"num of expected and actual columns mismatch","error":"got row with 1 columns, but expected 2")"),
            std::string::npos)
      << mismatch.body;

  // The exporter stops taking rows while the reader waits for room: the request still ends.
  script.mode = ExportScript::Mode::kFailAtOnce;
  std::string many = columns;
  // Far more rows than the exporter takes, which is none. Unless its early return also frees the
  // reader, that one would wait for room forever, and the broken row at the end would never be
  // reached.
  for (int i = 0; i < 100; ++i) many += " [1,\"x\"]";
  many += " [broken";
  auto gave_up = Request(s->port, "POST", "/api/v1/export", many);
  EXPECT_EQ(gave_up.status, 500);
  // Both errors, joined: the exporter's first, then the reader's.
  script.mode = ExportScript::Mode::kFailAfterRows;
  auto both = Request(s->port, "POST", "/api/v1/export", columns + " [broken");
  EXPECT_EQ(both.status, 500);
  auto lines = s->capture->Lines();
  bool joined = false;
  for (const auto& l : lines) {
    // The client gets a 500, and the joined text is looked for in the log: the exporter's message,
    // then the decoding error, separated by a semicolon.
    joined |= l.find("exporter gave up; plugin_api - getRowsChan Decode failed: invalid JSON") != std::string::npos;
  }
  EXPECT_TRUE(joined);

  // Back to normal before the archive calls, since ExportToArchive runs the same Consume and would
  // otherwise still fail.
  script.mode = ExportScript::Mode::kCollect;
  EXPECT_EQ(Request(s->port, "POST", "/api/v1/archive").body, R"({"id":"arch-1"})");
  EXPECT_EQ(Request(s->port, "POST", "/api/v1/archive/arch-1/page/export", columns).status, 200);
  auto missing = Request(s->port, "POST", "/api/v1/archive/nope/page/export", columns);
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find(R"("message":"archive with provided id not exist or in use","error":"archive not exist or in use")"),
            std::string::npos)
      << missing.body;
  EXPECT_EQ(Request(s->port, "POST", "/api/v1/archive/arch-1/download").body, "zip bytes");
  EXPECT_EQ(Request(s->port, "POST", "/api/v1/archive/nope/download").status, 400);
  // The script is about to go out of scope, so the global must not keep pointing to it.
  g_export = nullptr;
}

}  // namespace
