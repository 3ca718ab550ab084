// The outbound client, the discovery client and the registration service against a fake
// discovery service on loopback.
#include <gtest/gtest.h>

#include "tests/support/holdings.h"
#include "tests/support/log_capture.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/remote/discovery-client/client.h"
#include "libs/tools/remote/discovery-client/wrapper.h"
#include "libs/tools/server-errors/server_errors.h"
#include "libs/tools/remote/discovery-service/service.h"
#include "libs/tools/remote/http_client.h"
#include "platform/http/http.h"
#include "platform/otel/propagation.h"

namespace tools {
namespace {

using namespace std::chrono_literals;

// Holds copies of the request's parts, so a test can inspect them after the exchange is over.
struct Seen {
  std::string method, target, body, content_type, traceparent;
};

// A discovery service whose answers the test sets.
class FakeDiscovery {
 public:
  // The order matters: the routes are in place before the server is built on the router, and
  // Listen runs before the thread starts, so Url() has a port as soon as the constructor returns.
  // Requests arrive on server threads while the test changes the answers, which is why the maps
  // are read under the lock.
  FakeDiscovery() {
    router_.Use([this](platform::http::Exchange& ex) {
      {
        // The lock is released before ex.Next(), because the handler takes the same non-recursive
        // mutex and would otherwise deadlock. Recording comes before answering, so a request
        // counts even if its answer is delayed or abandoned.
        std::lock_guard lock(mu_);
        seen_.push_back({ex.request().method, ex.request().target, ex.request().body,
                         ex.request().headers.Get("Content-Type"), ex.request().headers.Get("traceparent")});
      }
      ex.Next();
    });
    auto answer = [this](const std::string& key) {
      // The key is captured by value since the handler outlives this call. Answer and delay are
      // looked up on each request, so a test can change them while the server runs.
      return [this, key](platform::http::Exchange& ex) {
        std::pair<int, std::string> a;
        std::chrono::milliseconds delay{0};
        {
          std::lock_guard lock(mu_);
          // Without a set answer the reply is 200 with an empty object, so a test only sets the
          // routes it cares about. The answer is copied out, and the wait below runs without the
          // lock; otherwise one delayed route would block the others and the test's own calls.
          a = answers_.count(key) ? answers_[key] : std::make_pair(200, std::string("{}"));
          if (delays_.count(key)) delay = delays_[key];
        }
        // WaitFor gives true when the context ends before the delay is over. The handler then
        // leaves without writing, so a 60 s delay doesn't occupy it for 60 s once its context has
        // ended.
        if (delay.count() > 0 && ex.context().WaitFor(delay)) return;  // the client gave up
        ex.JSON(a.first, a.second);
      };
    };
    router_.POST("/api/module/v1/discovery", answer("register"));
    router_.Handle("PUT", "/api/module/v1/discovery/:name", {answer("heartbeat")});
    router_.Handle("DELETE", "/api/module/v1/discovery/:id", {answer("deregister")});
    // HealthCheckMe and Discovery both use this route, so the "health" key sets the answer for the
    // client's own check and for looking up another module.
    router_.GET("/api/v1/discovery/:name", answer("health"));
    router_.GET("/api/v1/discovery", answer("list"));
    server_ = std::make_unique<platform::http::Server>(platform::http::ServerOptions{}, router_);
    EXPECT_TRUE(server_->Listen().ok());
    // Serve blocks until the server is shut down, so it needs its own thread.
    thread_ = std::thread([this] { (void)server_->Serve(platform::Context::Background()); });
  }
  ~FakeDiscovery() {
    // Shutdown makes Serve return, and only then can the join finish. Both must come before the
    // members go: destroying a joinable std::thread ends the program. The timeout bounds the wait
    // for requests still open.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 5s);
    (void)server_->Shutdown(ctx);
    thread_.join();
  }
  // Answers `key` only after `delay` (a hung discovery service).
  void Delay(const std::string& key, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    // Stays in force until overwritten. A delay of 0ms switches it off, because the handler waits
    // only for a count above zero.
    delays_[key] = delay;
  }
  void Answer(const std::string& key, int status, std::string body = "{}") {
    std::lock_guard lock(mu_);
    answers_[key] = {status, std::move(body)};
  }
  std::vector<Seen> Seen_() {
    // Returns a copy, so the caller can walk the list while heartbeats keep adding to it.
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Counts since the fake was built, not since the last call, so tests with earlier traffic
  // compare against a count taken before. POST stands for registrations, PUT for heartbeats and
  // GET for lookups.
  int Count(const std::string& method) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : seen_) n += s.method == method;
    return n;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
  // Guards seen_, answers_ and delays_, which the server's threads and the test thread both use.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, std::chrono::milliseconds> delays_;
};

// Member order carries the lifetimes: client is built on *http and declared after it, so it is
// destroyed first, and fake comes first so that it is still there while the clients go down.
struct RemoteTest : ::testing::Test {
  void SetUp() override {
    // The logger is process-wide. Pointing it at this test's capture before the client takes it
    // lets LinesWith see the client's lines.
    tools::system_logger::SystemLogger::Instance().SetEntry(
        tools::system_logger::NewSystemLogger("database-mysql", 0, "2.9.1", 6, {capture}));
    remote::LoggerConfig log;
    log.Logger = tools::system_logger::AsLogger();
    log.Formatter = remote::ClientLine;
    // This is the heartbeat's path. Successful requests to it are left out of the log, while
    // failed ones still leave a line.
    log.Skip.OKStatus = {"/api/module/v1/discovery/database-mysql"};
    http = remote::NewHTTPClientService({remote::WithLogger(log), remote::WithTraceInjection()});
    // The values are positional: front address (empty), back address, name, display name, type,
    // the discovery service's address and the version. All but the discovery address reappear in
    // the register body.
    client = std::make_unique<discovery_client::Client>(
        *http, discovery_client::Config{"", "http://127.0.0.1:6053", "database-mysql", "Database-mysql", "plugin_sql",
                                        fake.Url(), "2.9.1"});
  }
  std::vector<std::string> LinesWith(const std::string& fragment) {
    std::vector<std::string> out;
    for (const auto& l : capture->Lines()) {
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  FakeDiscovery fake;
  std::shared_ptr<testing_support::LogCapture> capture =
      testing_support::NewLogCapture(testing_support::LogCapture::Form::kLevelAndMessage);
  std::unique_ptr<remote::HTTPClientService> http;
  std::unique_ptr<discovery_client::Client> client;
  platform::Context ctx;
};

TEST_F(RemoteTest, RegisterSendsTheBodyAndReadsTheIdentifier) {
  fake.Answer("register", 200, R"({"uuid":42})");
  // Register gives a pair: whether the registration counts, and the identifier read from "uuid".
  auto [registered, id] = client->Register(ctx, fake.Url() + "/registry?x=1", std::nullopt);
  EXPECT_TRUE(registered);
  EXPECT_EQ(id, 42u);
  auto seen = fake.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/module/v1/discovery?x=1");  // the address's path is replaced
  EXPECT_EQ(seen[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6053","version":"2.9.1","name":"database-mysql","display_name":"Database-mysql","type":"plugin_sql"})");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // A traceparent has a fixed length: 2 + 32 + 16 + 2 hex digits and 3 dashes make 55. The header
  // comes from WithTraceInjection.
  EXPECT_EQ(seen[0].traceparent.size(), 55u);
  fake.Answer("register", 201, R"({"uuid":43})");
  // A 201 doesn't count as registered although its identifier is still read, so callers must look
  // at the flag and not at the id.
  EXPECT_EQ(client->Register(ctx, fake.Url(), std::nullopt), std::make_pair(false, uint64_t{43}));
}

TEST_F(RemoteTest, StatusRulesAndLogLines) {
  fake.Answer("heartbeat", 200);
  EXPECT_TRUE(client->Heartbeat(ctx).ok());
  EXPECT_TRUE(LinesWith("client request").empty());  // a good heartbeat leaves no line
  fake.Answer("heartbeat", 404);
  // 404 has an error of its own, apart from kHeartbeatFailed for a 503: the service has forgotten
  // this module, and a new registration is needed instead of another beat.
  EXPECT_EQ(client->Heartbeat(ctx).error(), discovery_client::kServiceNotRegistered);
  auto lines = LinesWith("client request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("| Status=404 Not Found | Method=PUT | URL=" + fake.Url() +
                          "/api/module/v1/discovery/database-mysql"),
            std::string::npos)
      << lines[0];
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The
  // duration varies and is left out.
  EXPECT_EQ(lines[0].rfind("info: client request | Duration=", 0), 0u);
  fake.Answer("heartbeat", 503);
  EXPECT_EQ(client->Heartbeat(ctx).error(), discovery_client::kHeartbeatFailed);

  fake.Answer("deregister", 500);
  // An answer of 500 still gives true and only leaves a warning in the log. False is for a
  // withdrawal that got no answer, as the test with the silent service shows.
  EXPECT_TRUE(client->Deregister(ctx, fake.Url(), 7));
  EXPECT_EQ(LinesWith("Goodbye").at(0),
            "warning: tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected response "
            "status: 500 Internal Server Error");
  EXPECT_EQ(fake.Seen_().back().target, "/api/module/v1/discovery/7");

  fake.Answer("health", 404);
  EXPECT_FALSE(client->HealthCheckMe(ctx));
  fake.Answer("health", 200, R"({"id":3,"back_url":"http://fs:1","name":"file-storage"})");
  auto found = client->Discovery(ctx, "file-storage");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->back_url, "http://fs:1");
  // An empty name is refused with an error of its own, whatever the fake would answer.
  EXPECT_EQ(client->Discovery(ctx, "").error(), discovery_client::kEmptyServiceName);

  fake.Answer("list", 200, R"({"rows":[{"id":1}],"total":1})");
  discovery_client::RequestList req;
  req.Limit = 10;
  req.Type = {"plugin_sql"};
  // Only the fields that were set reach the query string, here limit and type. The second half of
  // the result is the total from the body.
  auto list = client->DiscoveryList(ctx, req);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->second, 1);
  EXPECT_EQ(fake.Seen_().back().target, "/api/v1/discovery?limit=10&type=plugin_sql");
}

TEST_F(RemoteTest, NetworkFailuresAndBadAddresses) {
  remote::HttpRequest req;
  // Nothing is expected to listen on port 1, so the connection fails at once. The rest of the
  // error text depends on the system, and only its start is compared.
  req.url = "http://127.0.0.1:1/x";
  auto resp = http->GetClient().RoundTrip(ctx, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text().rfind("tools logger NewTransport RoundTrip failed: GET \"http://127.0.0.1:1/x\": ", 0), 0u)
      << resp.error().Text();
  // The request line is logged for answers; a request that got none returns its error to the
  // caller instead.
  EXPECT_TRUE(LinesWith("client request").empty());
  // The discovery address lacks its scheme, so the call fails while parsing the address. Heartbeat
  // passes the reason on, whereas Register can only answer false.
  discovery_client::Client broken(*http, {"", "", "database-mysql", "", "", "127.0.0.1:6011", ""});
  auto err = broken.Heartbeat(ctx);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().Text().find("missing protocol scheme"), std::string::npos) << err.error().Text();
  EXPECT_FALSE(broken.Register(ctx, "::not a url", std::nullopt).first);
}

TEST_F(RemoteTest, CancellingTheContextEndsARequestPromptly) {
  // A listener that never answers.
  discovery_client::Client silent(*http, {"", "", "database-mysql", "", "", fake.Url(), ""});
  platform::http::Router slow_router;
  // The handler would hold the request for 10 s and writes nothing, so an early return below can
  // only come from the 200 ms context.
  slow_router.GET("/slow", [](platform::http::Exchange& ex) { ex.context().WaitFor(10s); });
  platform::http::Server slow({}, slow_router);
  // Listen must succeed before the port is read for the address below.
  ASSERT_TRUE(slow.Listen().ok());
  std::thread t([&] { (void)slow.Serve(platform::Context::Background()); });
  auto [c, cancel] = platform::WithTimeout(platform::Context::Background(), 200ms);
  remote::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(slow.Port()) + "/slow";
  auto t0 = std::chrono::steady_clock::now();
  auto resp = http->GetClient().RoundTrip(c, req);
  EXPECT_FALSE(resp.ok());
  // The 2 s leave room for a slow machine and are still far below the handler's 10 s, so this
  // tells a cancelled request from one that was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The cause must stay findable in the wrapped error, so that callers can tell a deadline from a
  // network failure.
  EXPECT_TRUE(platform::Is(resp.error(), platform::kDeadlineExceeded));
  auto [sctx, scancel] = platform::WithTimeout(platform::Context::Background(), 5s);
  (void)slow.Shutdown(sctx);
  // The thread uses slow by reference, so it has to end before slow and its router leave the
  // scope.
  t.join();
}

// Waits up to 5 s for `cond`.
template <class F>
bool Eventually(F cond) {
  // The condition is tested before the clock, so one that already holds returns at once. cond runs
  // on the calling thread, about every 5 ms.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives a factory rather than a Backoff, so each round of retries can start with fresh state.
std::function<std::unique_ptr<Backoff>()> FastBackoff() {
  return [] {
    // The sleeper ignores the seconds it is asked for and waits 10 ms. Its result means "go on":
    // WaitFor gives true when the context ends, and the negation then stops the retries.
    return NewBackoff(15s, {BackoffWithLogger(tools::logging::Discard()), BackoffWithSleeper([](const platform::Context& ctx, std::chrono::seconds) {
                              return !ctx.WaitFor(10ms);
                            })});
  };
}

TEST_F(RemoteTest, RegistrationRetriesUntilSeenThenBeatsAndReRegisters) {
  fake.Answer("register", 503);
  fake.Answer("health", 404);
  fake.Answer("heartbeat", 200);
  discovery_service::Service service(*client, 50ms, FastBackoff());
  // Plays the outage in steps while Register blocks below: 503 for the first 100 ms, then
  // registration works but the module isn't visible yet, and after another 100 ms the health check
  // finds it. Register may return only after the last step.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    fake.Answer("register", 200, R"({"uuid":9})");
    std::this_thread::sleep_for(100ms);
    fake.Answer("health", 200);
  });
  auto id = service.Register(ctx, {fake.Url(), std::nullopt});
  later.join();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 9u);
  EXPECT_EQ(fake.Count("PUT"), 0);  // no heartbeat before the first success
  EXPECT_TRUE(Eventually([&] { return fake.Count("PUT") >= 2; }));
  // Retries have already made several POSTs, so the count is taken before the heartbeat starts to
  // answer 404.
  int registrations = fake.Count("POST");
  fake.Answer("heartbeat", 404);
  EXPECT_TRUE(Eventually([&] { return fake.Count("POST") > registrations; }));  // forgotten: registered again
  // Put back before withdrawing, since a service still getting 404 would go on registering.
  fake.Answer("heartbeat", 200);
  EXPECT_TRUE(service.Deregister(ctx, fake.Url(), *id));
  int beats = fake.Count("PUT");
  // Three times the 50 ms the service was given, so a heartbeat still running would show up in the
  // count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fake.Count("PUT"), beats);  // the heartbeat stopped
  bool deleted = false;
  // Searches all requests instead of the last one, as heartbeats may be recorded around the
  // DELETE. The 9 is the identifier that Register returned.
  for (const auto& seen : fake.Seen_()) deleted |= seen.method == "DELETE" && seen.target == "/api/module/v1/discovery/9";
  EXPECT_TRUE(deleted);
}

// A discovery service that answers slowly, stops answering or is not there at all: a slow
// answer within the request limit still registers; no request is held longer than the limit
// (the heartbeat goes on, the withdrawal returns); registration against a silent or missing
// service retries until its context ends. Afterwards no thread and no descriptor is left over.
TEST_F(RemoteTest, SlowSilentOrMissingDiscoveryHoldsNothingBeyondTheRequestLimit) {
  fake.Answer("register", 200, R"({"uuid":4})");
  fake.Answer("health", 200);
  constexpr auto kLimit = 300ms;
  {
    // A full round before measuring brings up the threads and connections that stay for the life
    // of the process. Without it they would look like leftovers at the end.
    discovery_service::Service warm(*client, 50ms, FastBackoff(), kLimit);
    ASSERT_TRUE(warm.Register(ctx, {fake.Url(), std::nullopt}).ok());
    ASSERT_TRUE(warm.Deregister(ctx, fake.Url(), 4));
  }
  const auto base = testing_support::SettledSelf();  // the client's kept connection included
  auto since = [](auto start) { return std::chrono::steady_clock::now() - start; };

  {
    discovery_service::Service service(*client, 50ms, FastBackoff(), kLimit);
    // Half of the 300 ms limit: slow, but still an answer.
    fake.Delay("register", 150ms);
    auto start = std::chrono::steady_clock::now();
    auto id = service.Register(ctx, {fake.Url(), std::nullopt});
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_GE(since(start), 150ms);
    EXPECT_EQ(fake.Count("POST"), 2);  // the warm-up's and this one: no retry for a slow answer

    fake.Delay("heartbeat", 60s);
    int beats = fake.Count("PUT");
    // Each beat is cut off at the limit but recorded on arrival. Even if each waits for the one
    // before, three more take about 3 x (300 + 50) ms, roughly 1 s, well within the 5 s of
    // Eventually.
    EXPECT_TRUE(Eventually([&] { return fake.Count("PUT") >= beats + 3; }));
    fake.Delay("deregister", 60s);
    start = std::chrono::steady_clock::now();
    // No answer came within the limit, so the withdrawal reports false, but it returns instead of
    // waiting out the 60 s.
    EXPECT_FALSE(service.Deregister(ctx, fake.Url(), *id));
    EXPECT_LT(since(start), 5s);
  }

  fake.Delay("register", 60s);
  const int registrations = fake.Count("POST");
  // The first address accepts requests and stays silent, the second has nothing listening. Both
  // must end the same way.
  for (const std::string& url : {fake.Url(), std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(url);
    // The fixture's client is bound to the fake, so each address needs a client of its own.
    discovery_client::Client to(*http, {"", "http://127.0.0.1:6053", "database-mysql", "Database-mysql", "plugin_sql",
                                        url, "2.9.1"});
    discovery_service::Service service(to, 50ms, FastBackoff(), kLimit);
    auto [c, cancel] = platform::WithTimeout(ctx, 1s);
    auto start = std::chrono::steady_clock::now();
    auto id = service.Register(c, {url, std::nullopt});
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Text(), "discovery_service service register BackoffRetry failed");
    // A request begun just before the context's 1 s is over may still use up its limit, which with
    // 500 ms of slack gives 1.8 s.
    EXPECT_LT(since(start), 1s + kLimit + 500ms);
  }
  // Only the first address reaches the fake, so the difference counts its requests alone. At about
  // 300 ms per attempt plus a 10 ms wait, at least two fit into the 1 s.
  EXPECT_GE(fake.Count("POST") - registrations, 2);  // the silent one was asked again and again

  // Answering again: one normal round.
  fake.Delay("register", 0ms);
  fake.Delay("heartbeat", 0ms);
  fake.Delay("deregister", 0ms);
  {
    discovery_service::Service service(*client, 50ms, FastBackoff(), kLimit);
    ASSERT_TRUE(service.Register(ctx, {fake.Url(), std::nullopt}).ok());
    ASSERT_TRUE(service.Deregister(ctx, fake.Url(), 4));
  }
  // The shared HTTP client keeps idle connections, and may have dropped one meanwhile: fewer
  // descriptors than at the start are fine.
  auto after = testing_support::SettledWhen(
      testing_support::Holdings::Self,
      [&](const auto& now, const auto&) { return now.threads == base.threads && now.fds <= base.fds; },
      [] { return platform::Workers().Busy() == 0; });
  // Repeats the condition waited for, so that a failure prints the counts. Threads must match
  // exactly, while descriptors may be fewer.
  EXPECT_EQ(after.threads, base.threads);
  EXPECT_LE(after.fds, base.fds);
}

TEST_F(RemoteTest, RegistrationEndsWithTheContext) {
  // The context ends during the first wait.
  auto ending_backoff = [](platform::CancelFunc cancel) {
    // Cancelling from inside the sleeper ends the context at the first wait, without depending on
    // time. The cancel function is captured by value because the factory and sleeper are called
    // after this lambda has returned.
    return [cancel] {
      return NewBackoff(15s, {BackoffWithLogger(tools::logging::Discard()),
                              BackoffWithSleeper([cancel](const platform::Context&, std::chrono::seconds) {
                                cancel();
                                return false;
                              })});
    };
  };
  {
    // Registration itself never succeeds here, so the retry loop's error comes out.
    fake.Answer("register", 503);
    auto [c, cancel] = platform::WithCancel(platform::Context::Background());
    discovery_service::Service service(*client, 50ms, ending_backoff(cancel));
    EXPECT_EQ(service.Register(c, {fake.Url(), std::nullopt}).error().Text(),
              "discovery_service service register BackoffRetry failed");
  }
  {
    // Here the registration is accepted but the module stays invisible, so the error names the
    // health check and points at back_url instead.
    fake.Answer("register", 200, R"({"uuid":1})");
    fake.Answer("health", 404);
    auto [c, cancel] = platform::WithCancel(platform::Context::Background());
    discovery_service::Service service(*client, 50ms, ending_backoff(cancel));
    EXPECT_EQ(service.Register(c, {fake.Url(), std::nullopt}).error().Text(),
              "discovery_service service register HealthCheck failed: please, check back_url");
  }
}

// Replaces only the backoff among the wrapper's parameters. As in FastBackoff, the wait is 10 ms
// and an ended context stops the retries.
discovery_client::DiscoveryOption FastLookups() {
  return [](discovery_client::DiscoveryParams& p) {
    p.backoff = [](const discovery_client::DiscoveryParams&) {
      return NewBackoff(5s, {BackoffWithLogger(tools::logging::Discard()), BackoffWithSleeper([](const platform::Context& ctx, std::chrono::seconds) {
                               return !ctx.WaitFor(10ms);
                             })});
    };
  };
}

TEST_F(RemoteTest, DiscoveryWrapperLooksUpOnceAndAgainAfterRetryableFailures) {
  fake.Answer("health", 200, R"({"back_url":"http://storage:1"})");
  discovery_client::DiscoveryWrapper wrapper(*client, "file-storage",
                                             {discovery_client::DiscoveryWithSystemLogger(), FastLookups()});
  std::atomic<int> calls{0};
  // The callback's pair tells the wrapper what to do: the flag asks for a new lookup and another
  // attempt, and the error says whether this attempt failed. {false, {}} is success.
  auto ok = [&](const platform::Context&, const std::string& base) -> std::pair<bool, platform::Error> {
    EXPECT_EQ(base, "http://storage:1");
    calls++;
    return {false, {}};
  };
  // Callers that arrive while the first lookup runs wait for its answer.
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { EXPECT_TRUE(wrapper.Do(ctx, ok).ok()); });
  // Joined before the counters are read, so the eight calls and the single GET are final.
  for (auto& t : callers) t.join();
  EXPECT_EQ(calls.load(), 8);
  EXPECT_EQ(fake.Count("GET"), 1);  // one lookup for all

  int attempt = 0;
  // The first attempt fails with the flag set, so the wrapper drops to a new lookup and calls
  // again; the second succeeds, and the caller sees no error.
  platform::Status st = wrapper.Do(ctx, [&](const platform::Context&, const std::string&) -> std::pair<bool, platform::Error> {
    if (attempt++ == 0) return {true, platform::Error::New("connection refused")};
    return {false, {}};
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(fake.Count("GET"), 2);  // one new lookup between the attempts
  auto failed = LinesWith("DiscoveryWrapper Do failed");
  ASSERT_EQ(failed.size(), 1u);
  // The attempt number in the log counts from 0. The failure is logged although Do succeeds in the
  // end.
  EXPECT_EQ(failed[0], "error: tools discovery_client DiscoveryWrapper Do failed [0/3]: connection refused");

  // With the flag false the error is final: one attempt, no new lookup, and the original text kept
  // at the end of the message.
  st = wrapper.Do(ctx, [](const platform::Context&, const std::string&) -> std::pair<bool, platform::Error> {
    return {false, platform::Error::New("status code 500 Internal Server Error - response boom")};
  });
  EXPECT_EQ(st.error().Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: status code 500 Internal Server Error - "
            "response boom");
  EXPECT_EQ(fake.Count("GET"), 2);  // no new lookup
}

TEST_F(RemoteTest, DiscoveryWrapperGivesBadGatewayWhenTheModuleCannotBeFound) {
  fake.Answer("health", 404);
  discovery_client::DiscoveryWrapper wrapper(*client, "file-storage", {FastLookups()});
  // The lookups would go on every 10 ms, so this deadline is what ends them.
  auto [c, cancel] = platform::WithTimeout(platform::Context::Background(), 150ms);
  // The callback would succeed if it were called, so the failure checked below can only come from
  // the lookup.
  platform::Status st = wrapper.Do(c, [](const platform::Context&, const std::string&) -> std::pair<bool, platform::Error> {
    return {false, {}};
  });
  ASSERT_FALSE(st.ok());
  // The typed error has to be found through the wrapping, since it carries the HTTP status and the
  // message meant for the caller.
  const auto* se = platform::As<server_errors::ServiceError>(st.error());
  ASSERT_NE(se, nullptr) << st.error().Text();
  EXPECT_EQ(se->HttpCode, 502);
  EXPECT_EQ(se->Message, "file-storage can't be reached");
  EXPECT_EQ(st.error().Text().rfind("tools discovery_client DiscoveryWrapper Do getURL failed: tools discovery_client "
                                    "DiscoveryWrapper getURL restoreURL failed: tools discovery_client DiscoveryWrapper "
                                    "restoreURL BackoffRetry failed: [bad gateway]",
                                    0),
            0u)
      << st.error().Text();
}

TEST(Paths, CleanAndParse) {
  // ".." removes "discovery", the doubled slash and "." vanish, and the slash at the end is
  // dropped. In the next case four ".." meet only three segments; the surplus one stays at the
  // root and leaves "/etc".
  EXPECT_EQ(remote::CleanPath("/api/v1/discovery/../x//y/./z/"), "/api/v1/x/y/z");
  EXPECT_EQ(remote::CleanPath("/api/v1/discovery/../../../../etc"), "/etc");
  // The host keeps its port, and the fragment ends up in neither the path nor the query.
  auto u = remote::Url::Parse("http://h:1/a/b?q=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "h:1");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->raw_query, "q=1");
  // An address needs both a scheme and a host; either one missing is an error, not an empty field.
  EXPECT_FALSE(remote::Url::Parse("127.0.0.1:6011").ok());
  EXPECT_FALSE(remote::Url::Parse("http://").ok());
}

}  // namespace
}  // namespace tools
