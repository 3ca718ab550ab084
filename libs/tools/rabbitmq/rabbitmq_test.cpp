// The RabbitMQ connection, publisher, log shipping and consumer server against the real
// broker that scripts/services starts on loopback. The restart case stops and starts that
// broker, so these cases run alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "libs/tools/logging/hooks/rabbitmq_hook.h"
#include "libs/tools/rabbitmq/server.h"
#include "platform/core/sync.h"
#include "platform/otel/propagation.h"
#include "tests/support/prerequisite.h"
#include "tests/support/test_broker.h"

namespace tools::rabbitmq {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using Clock = std::chrono::steady_clock;

// Null when the variable is not set, as with getenv.
const char* Env(const char* name) { return std::getenv(name); }

using testing_support::TestBroker;

// Records every message with its time.
class RecordingLogger : public Logger {
 public:
  // The time is taken when the message is logged, so tests can measure the gap between two events
  // however late they look at them.
  struct Line {
    Clock::time_point at;
    std::string level, text;
  };
  void ErrorfWithCtx(const Context&, const std::string& m) override { Add("error", m); }
  void InfofWithCtx(const Context&, const std::string& m) override { Add("info", m); }
  void TracefWithCtx(const Context&, const std::string& m) override { Add("trace", m); }
  void WarningfWithCtx(const Context&, const std::string& m) override { Add("warning", m); }
  void InfolnWithCtx(const Context&, const std::string& m) override { Add("info", m); }
  void WarninglnWithCtx(const Context&, const std::string& m) override { Add("warning", m); }

  // The time of the first message containing `text`, waiting up to `limit` for it.
  std::optional<Clock::time_point> WaitFor(const std::string& text, Clock::duration limit = 30s) {
    // The scan starts at the oldest line each time, so a message logged before the call counts at
    // once and a repeated message yields its first time. Tests that need a second occurrence have
    // to count in Lines instead. On timeout the result is empty.
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.text.find(text) != std::string::npos) {
          at = l.at;
          return true;
        }
      }
      return false;
    });
    return at;
  }
  std::vector<Line> Lines() {
    // Returns a copy, so a test can walk through the lines while other threads go on logging.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Add(const char* level, const std::string& m) {
    // Connection, publisher and server threads may all log here at once; the mutex also keeps the
    // stored times in order, since each is taken while it is held.
    std::lock_guard lock(mu_);
    lines_.push_back({Clock::now(), level, m});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Dials once for the first connection and hands over a factory that dials the same parameters
// again for each repair. A failed first dial is recorded as a non-fatal failure and gives null, so
// callers assert on the result before using it.
std::shared_ptr<Connection> Connect(std::shared_ptr<Logger> logger) {
  auto params = TestBroker();
  auto first = amqp::Connection::Dial(params);
  EXPECT_TRUE(first.ok()) << first.error().Text();
  if (!first) return nullptr;
  return Connection::NewConnection(
      *first, [params] { return amqp::Connection::Dial(params); },
      {Connection::ConnectionWithLogger({std::move(logger), nullptr})});
}

// Collects message bodies from a queue through the consumer server.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;

  // The handler keeps a pointer to this collector, which therefore has to outlive the server that
  // runs it.
  ControllerFunc Handler() {
    return [this](DeliveryContext& dc) {
      {
        // The body is stored before the acknowledgement, so a message that is delivered again
        // shows up as a duplicate and cannot go missing unnoticed.
        std::lock_guard lock(mu);
        bodies.push_back(dc.Delivery.body);
      }
      cv.notify_all();
      dc.Ack();
    };
  }
  bool WaitCount(size_t n, Clock::duration limit) {
    std::unique_lock lock(mu);
    // Waits for at least n bodies, not exactly n, so tests compare the contents or the count
    // themselves to detect extras.
    return cv.wait_for(lock, limit, [&] { return bodies.size() >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
};

// Runs the service script named by the environment and waits for it to finish. A failed assertion
// ends only this function, so the calling test carries on with the failure recorded.
void Services(const std::string& command) {
  std::string cmd = std::string("'") + Env("DBM_TEST_SERVICES") + "' " + command + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Declares a group's exchange and queue with the server's own parameters and binds them, so
// messages published before the server's consumers start wait in the queue instead of being
// dropped by an exchange without bindings.
void DeclareAndBind(Connection& conn, const ExchangeParams& ex, const QueueParams& q,
                    const std::vector<std::string>& patterns) {
  auto ch = conn.Channel();
  ASSERT_TRUE(ch.ok()) << ch.error().Text();
  // The no-wait argument is false here and in the calls below, so the broker's refusal comes back
  // as an error at this point. The flags have to equal the server's, because a broker rejects a
  // redeclaration with different ones.
  ASSERT_TRUE((*ch)->ExchangeDeclare(ex.Name, ex.Kind, ex.Durable, ex.AutoDelete, ex.Internal, false, {}).ok());
  auto name = (*ch)->QueueDeclare(q.Name, q.Durable, q.AutoDelete, q.Exclusive, false, {});
  ASSERT_TRUE(name.ok()) << name.error().Text();
  for (const std::string& pattern : patterns) ASSERT_TRUE((*ch)->QueueBind(*name, pattern, ex.Name, false, {}).ok());
}

// Runs a consumer server on its own thread; it is shut down and joined at the end of the
// scope, also when a failed assertion ends the test early.
class Serving {
 public:
  explicit Serving(std::shared_ptr<Server> server) : server_(std::move(server)) {
    // Started in the constructor body, when served_ is already initialised; a thread started
    // earlier could have its result overwritten by the member's initialiser.
    thread_ = std::thread([this] { served_ = server_->ListenAndServe(Context::Background()); });
  }
  ~Serving() { (void)Stop(); }
  // Shuts the server down within 10 s; the shutdown's result.
  platform::Status Stop() {
    // Makes a second call do nothing, so a test can check the result of Stop and the destructor
    // can still call it afterwards.
    if (!thread_.joinable()) return platform::OkStatus();
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 10s);
    platform::Status st = server_->Shutdown(ctx);
    // The join also makes served_ readable from the test's thread, since the server thread wrote
    // it without a lock.
    thread_.join();
    return st;
  }
  // What ListenAndServe returned; valid after Stop.
  const platform::Status& Served() const { return served_; }

 private:
  std::shared_ptr<Server> server_;
  platform::Status served_ = platform::OkStatus();
  std::thread thread_;
};

// A consumer server that collects every "logstash.#" message of `ex` into `got` through
// queue `q` (declared and bound first), listening once this returns; null on failure.
std::unique_ptr<Serving> Collect(const std::shared_ptr<Connection>& conn, const std::shared_ptr<RecordingLogger>& log,
                                 const ExchangeParams& ex, const QueueParams& q, Collector& got) {
  auto router = std::make_shared<Router>();
  router->Group(ex, q, {100, 0}, {"dbm-test", false, {}}).Route("logstash.#", {got.Handler()});
  DeclareAndBind(*conn, ex, q, {"logstash.#"});
  // A fatal assertion inside DeclareAndBind returns only from that helper, so the failure has to
  // be looked up here before the server is started.
  if (::testing::Test::HasFatalFailure()) return nullptr;
  auto serving = std::make_unique<Serving>(Server::NewServer(conn, router, {Server::ServerWithLogger(log)}));
  // The log has to be new to this server, because WaitFor would also accept a line from an earlier
  // start. When the wait fails, leaving the scope stops the server again.
  if (!log->WaitFor("started listening")) return nullptr;
  return serving;
}

// A publisher set up as the log publisher is (retries, confirmations), reporting to `log`.
platform::Result<std::shared_ptr<Publisher>> ShippingPublisher(const std::shared_ptr<Connection>& conn,
                                                               const ExchangeParams& ex,
                                                               const std::shared_ptr<RecordingLogger>& log) {
  return Publisher::NewPublisher(conn, ex, {Publisher::PublisherWithRetries(), Publisher::PublisherWithLogger({log, nullptr}),
                                            Publisher::PublisherWithConfirms()});
}

// Removes what a test declared for its own run, on a connection of its own.
void DeleteQueueAndExchange(const QueueParams& q, const ExchangeParams& ex) {
  // A separate connection is needed because shutting down the consumer server closes the one it
  // was given.
  auto admin = Connect(tools::logging::Discard());
  ASSERT_TRUE(admin);
  auto ch = admin->Channel();
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE((*ch)->QueueDelete(q.Name).ok());
  EXPECT_TRUE((*ch)->ExchangeDelete(ex.Name).ok());
}

class Rabbit : public ::testing::Test {
 protected:
  void SetUp() override {
    DBM_REQUIRE(Env("DBM_TEST_AMQP_PORT"), "DBM_TEST_AMQP_* not set; run through scripts/test");
  }
  // The process id keeps parallel or repeated runs apart, and the test name keeps the tests of one
  // run apart. It may only be called while a test is running, since it reads the current test's
  // info.
  std::string Unique(const std::string& base) {
    return base + "-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

// Covers three ways a dial can fail: a refused port, rejected credentials and a port that is not a
// number. Each has to come back as an error result and not as an exception or a hang. HostPort is
// checked here too: an IPv6 address needs brackets so that its colons are not confused with the
// one before the port.
TEST_F(Rabbit, DialFailuresAreErrors) {
  auto params = TestBroker();
  params.port = "1";
  auto refused = amqp::Connection::Dial(params);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("dial tcp " + params.host + ":1"), std::string::npos) << refused.error().Text();
  params = TestBroker();
  params.password = "wrong";
  auto denied = amqp::Connection::Dial(params);
  ASSERT_FALSE(denied.ok());
  params.port = "56x";
  EXPECT_FALSE(amqp::Connection::Dial(params).ok());
  EXPECT_EQ(amqp::HostPort("::1", "5672"), "[::1]:5672");
  EXPECT_EQ(amqp::HostPort("127.0.0.1", "5672"), "127.0.0.1:5672");
}

// Aborts the live connection and follows the repair through the log: the failure, the first
// backoff wait, the new dial and then the reconnect event. The connection has to count as not
// alive exactly while the repair runs.
TEST_F(Rabbit, DroppedConnectionIsRedialledAfterOneSecondAndSubscribersHearOnce) {
  auto log = std::make_shared<RecordingLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->IsAlive());
  auto waker = std::make_shared<EventWaker>();
  auto on_close = conn->NotifyClose(std::make_shared<Event>(waker));
  auto on_reconnect = conn->NotifyReconnect(std::make_shared<Event>(waker));
  // Holding on to the old connection also keeps its address from being reused, so the later
  // comparison with the new one proves that it was replaced.
  auto old = conn->Current();

  old->Abort(platform::Error::New("network down"));
  ASSERT_TRUE(log->WaitFor("watchReconnect NotifyClose failed: network down"));
  ASSERT_TRUE(log->WaitFor("Retrying in 1s"));  // the reconnection has begun
  // Checked inside the one-second wait before the dial, which is why the test waits for the retry
  // message first.
  EXPECT_FALSE(conn->IsAlive());
  ASSERT_TRUE(on_reconnect->Wait(Context::Background()));
  EXPECT_FALSE(on_reconnect->Err().has_value());
  EXPECT_FALSE(on_close->Ready());  // dropped without a message: each event ends every subscription
  // This can be checked right after the event because the repair clears its flag before the
  // reconnect event is broadcast.
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_NE(conn->Current(), old);

  auto dropped = log->WaitFor("NotifyClose failed");
  auto redialled = log->WaitFor("attemptReconnect reconnected successfully");
  ASSERT_TRUE(dropped && redialled);
  // The wait before the first dial is 1 s. The lower bound leaves 100 ms for timing differences,
  // and the upper one leaves room for the dial itself.
  EXPECT_GE(*redialled - *dropped, 900ms);
  EXPECT_LT(*redialled - *dropped, 5s);

  // The reconnected connection works.
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.ok()) << ch.error().Text();
  EXPECT_TRUE((*ch)->ExchangeDeclare(Unique("x"), "topic", false, true, false, false, {}).ok());
}

TEST_F(Rabbit, FlowControlNotificationsReachTheSubscriber) {
  auto conn = Connect(tools::logging::Discard());
  ASSERT_TRUE(conn);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> seen;
  // Runs on a thread of the connection, so the notifications are collected under a mutex and
  // checked at the end.
  conn->NotifyBlocked([&](bool blocked, const std::string& reason) {
    std::lock_guard lock(mu);
    seen.emplace_back(blocked, reason);
    cv.notify_all();
  });
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  };
  // A memory alarm makes the broker block publishers; lifting it unblocks them.
  auto watermark = [](const std::string& value) {
    const std::string cmd = std::string("bash -c \". '") + Env("DBM_TEST_RABBIT_CTL_ENV") +
                            "' && /usr/lib/rabbitmq/bin/rabbitmqctl set_vm_memory_high_watermark " + value +
                            "\" >/dev/null";
    return std::system(cmd.c_str());
  };
  // A limit of one millionth of the memory is below what the broker already uses, so the alarm is
  // raised at once.
  ASSERT_EQ(watermark("0.000001"), 0);
  // The broker announces the block to a connection when it publishes, so a message is sent to make
  // that happen. No queue has this routing key, so the default exchange simply discards it.
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.ok());
  (void)(*ch)->Publish("", "nobody", false, false, amqp::Message{});
  // The result is kept and asserted only after the limit has been raised again; a failed assertion
  // here would otherwise leave the broker blocking the tests that follow.
  bool blocked = wait_for(1);
  EXPECT_EQ(watermark("0.4"), 0);
  ASSERT_TRUE(blocked);
  ASSERT_TRUE(wait_for(2));
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen[0].first);
  EXPECT_NE(seen[0].second.find("memory"), std::string::npos) << seen[0].second;
  EXPECT_FALSE(seen[1].first);
}

// A deliberate close has to reach subscribers as a close event without an error and must not start
// a repair. The log is searched for the word "failed" because both a repair and a failed close
// would write it.
TEST_F(Rabbit, CloseEndsForGoodAndOnlyOnce) {
  auto log = std::make_shared<RecordingLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  auto on_close = conn->NotifyClose(std::make_shared<Event>());
  conn->Close(Context::Background());
  ASSERT_TRUE(on_close->Wait(Context::Background()));
  EXPECT_FALSE(on_close->Err().has_value());
  // Close leaves the repair flag set, so the connection does not count as alive again.
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_TRUE(conn->IsClosed());
  conn->Close(Context::Background());  // harmless
  ASSERT_TRUE(log->WaitFor("broadcastClose"));
  for (const auto& l : log->Lines()) {
    EXPECT_EQ(l.text.find("failed"), std::string::npos) << l.text;
  }
}

// Without confirmations or retries, a publish to a deleted exchange fails only once the channel
// has been closed. The test drives the publisher into its broken state and then drops the
// connection, so that the rebuilt channel declares the exchange again.
TEST_F(Rabbit, PublishFailsWhileTheExchangeIsGoneUntilTheNextReconnection) {
  auto log = std::make_shared<RecordingLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("pub");
  ExchangeParams params;
  params.Name = exchange;
  params.Kind = "topic";
  auto publisher = Publisher::NewPublisher(conn, params, {Publisher::PublisherWithLogger({log, nullptr})});
  ASSERT_TRUE(publisher.ok()) << publisher.error().Text();
  amqp::Message msg;
  msg.body = "hello";
  ASSERT_TRUE((*publisher)->Publish(Context::Background(), "k", false, false, msg).ok());
  // With no formatter set, a successful publish logs the exchange and the key in braces.
  EXPECT_TRUE(log->WaitFor("{" + exchange + " k}"));

  auto admin = conn->Channel();
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE((*admin)->ExchangeDelete(exchange).ok());
  // The broker closes the channel after a publish to the missing exchange; from then on every
  // publish fails, without retries.
  const auto deadline = Clock::now() + 10s;
  // The first publishes may still succeed, because writing does not wait for an answer and the
  // broker closes the channel a little later. The deadline keeps the loop from running forever if
  // that never happens.
  while ((*publisher)->Publish(Context::Background(), "k", false, false, msg).ok() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Broken needs more than ten failures in a row. The publish that ended the loop above counts as
  // the first, so these eleven bring the count to 12.
  for (int i = 0; i < 11; ++i) {
    auto st = (*publisher)->Publish(Context::Background(), "k", false, false, msg);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().rfind("tools rabbitmq Publisher Publish retryPublish failed: ", 0), 0u);
  }
  EXPECT_TRUE((*publisher)->Broken());

  conn->Current()->Abort(platform::Error::New("network down"));
  // Waits for the publisher's message and not the connection's, since the channel is usable only
  // after the exchange has been declared on it again.
  ASSERT_TRUE(log->WaitFor("Publisher watchReconnect reconnected successfully"));
  EXPECT_TRUE((*publisher)->Publish(Context::Background(), "k", false, false, msg).ok());
  // The successful publish just before set the failure count back to 0.
  EXPECT_FALSE((*publisher)->Broken());
  EXPECT_TRUE((*publisher)->Close().ok());
}

// Publishes with a context that carries a known trace and reads the message back from the broker,
// so the header is checked as a consumer receives it and not merely as the publisher built it.
TEST_F(Rabbit, TraceInjectionPutsTheTraceIntoHeaders) {
  auto conn = Connect(tools::logging::Discard());
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch.ok());
  const std::string exchange = Unique("trace");
  ASSERT_TRUE((*ch)->ExchangeDeclare(exchange, "topic", false, true, false, false, {}).ok());
  // An empty name makes the broker generate one, which the bind and the consumer below have to
  // use.
  auto queue = (*ch)->QueueDeclare("", false, true, true, false, {});
  ASSERT_TRUE(queue.ok());
  // The pattern "#" matches every routing key. The binding has to exist before the publish,
  // because a topic exchange discards messages that no queue is bound for.
  ASSERT_TRUE((*ch)->QueueBind(*queue, "#", exchange, false, {}).ok());
  auto stream = (*ch)->Consume(*queue, "", true, false, false, false, {});
  ASSERT_TRUE(stream.ok());

  ExchangeParams params;
  params.Name = exchange;
  params.Kind = "topic";
  // The publisher declares the exchange a second time, so this flag has to agree with the
  // declaration above or the broker would refuse it.
  params.AutoDelete = true;
  auto publisher = Publisher::NewPublisher(conn, params, {Publisher::PublisherWithTraceInjection()});
  ASSERT_TRUE(publisher.ok()) << publisher.error().Text();
  // Builds the context from a getter that knows only the traceparent field and gives an empty
  // string for any other field asked for.
  auto ctx = platform::otel::Extract(Context::Background(), [](std::string_view k) -> std::string {
    return k == "traceparent" ? "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01" : "";
  });
  amqp::Message msg;
  msg.body = "traced";
  msg.properties.app_id = "dbm";
  ASSERT_TRUE((*publisher)->Publish(ctx, "a.b", false, false, msg).ok());
  // Limits the wait, so a message that never arrives fails the test instead of hanging it.
  auto [wait_ctx, cancel] = platform::WithTimeout(Context::Background(), 10s);
  auto d = (*stream)->Next(wait_ctx);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "traced");
  EXPECT_EQ(d->routing_key, "a.b");
  EXPECT_EQ(d->properties.app_id, "dbm");
  ASSERT_TRUE(d->properties.headers.has_value());
  EXPECT_EQ(std::get<std::string>(d->properties.headers->at("traceparent")),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
}

// Each handler settles its message several times and records what each call returned. After an
// ack, a second ack still reports success but a nack does not; after a nack, both report failure
// and the next handler in the chain is not run.
TEST_F(Rabbit, AckAndNackRulesAndANackEndsTheChain) {
  auto log = std::make_shared<RecordingLogger>();
  auto conn = Connect(log);
  ASSERT_TRUE(conn);
  const std::string exchange = Unique("acks");
  auto router = std::make_shared<Router>();
  ExchangeParams ex;
  ex.Name = exchange;
  ex.Kind = "topic";
  ex.AutoDelete = true;
  QueueParams q;
  q.Name = Unique("acks-q");
  q.AutoDelete = true;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> results;
  // Handlers run on the server's threads while the test waits on its own, so the results are
  // shared under the mutex. They are kept per routing key, because the order between the two
  // messages is not fixed.
  auto record = [&](DeliveryContext& dc, std::string what) {
    std::lock_guard lock(mu);
    results[dc.Delivery.routing_key].push_back(std::move(what));
    cv.notify_all();
  };
  router->Group(ex, q, {10, 0}, {"dbm-test", false, {}})
      .Route("ack.twice", {[&](DeliveryContext& dc) {
               record(dc, dc.Ack() ? "ack" : "no");
               record(dc, dc.Ack() ? "ack" : "no");
               record(dc, dc.Nack(false, platform::Error::New("late")) ? "nack" : "no");
             }})
      .Route("nack.*", {[&](DeliveryContext& dc) {
                          record(dc, dc.Nack(false, platform::Error::New("bad")) ? "nack" : "no");
                          record(dc, dc.Nack(false, platform::Error::New("again")) ? "nack" : "no");
                          record(dc, dc.Ack() ? "ack" : "no");
                        },
                        [&](DeliveryContext& dc) { record(dc, "second handler ran"); }});
  ASSERT_NO_FATAL_FAILURE(DeclareAndBind(*conn, ex, q, {"ack.twice", "nack.*"}));
  // Declared after the results and the mutex that the handlers refer to, so that on an early
  // return the server is stopped before those are destroyed.
  Serving serving(Server::NewServer(conn, router, {Server::ServerWithLogger(log)}));
  ASSERT_TRUE(log->WaitFor("ListenAndServe started listening"));

  auto ch = conn->Channel();
  ASSERT_TRUE(ch.ok());
  amqp::Message m;
  ASSERT_TRUE((*ch)->Publish(exchange, "ack.twice", false, false, m).ok());
  ASSERT_TRUE((*ch)->Publish(exchange, "nack.one", false, false, m).ok());
  {
    std::unique_lock lock(mu);
    // Both keys have to reach three entries, one for each call in their handler. The exact
    // comparison that follows would also show a fourth entry from the second nack handler.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return results["ack.twice"].size() >= 3 && results["nack.one"].size() >= 3; }));
    EXPECT_EQ(results["ack.twice"], (std::vector<std::string>{"ack", "ack", "no"}));
    EXPECT_EQ(results["nack.one"], (std::vector<std::string>{"nack", "no", "no"}));
  }
  EXPECT_TRUE(log->WaitFor("message with key ack.twice acked"));
  EXPECT_TRUE(log->WaitFor("message with key nack.one nacked"));
  EXPECT_TRUE(log->WaitFor("message with key nack.one already nacked"));
  EXPECT_TRUE(log->WaitFor("Nack failed: consumer [nack.one] error: bad"));

  EXPECT_TRUE(serving.Stop().ok());
  EXPECT_TRUE(serving.Served().ok()) << serving.Served().error().Text();
  // Shutting down the server closes the connection it was given for good, so no repair follows.
  EXPECT_FALSE(conn->IsAlive());
}

// The broker goes away and comes back: log lines written meanwhile arrive afterwards, in
// order, none missing; logging never waited; the consumer server delivers across the restart.
TEST_F(Rabbit, BrokerRestartLosesNoLogLinesAndTheConsumerCarriesOn) {
  auto pub_log = std::make_shared<RecordingLogger>();
  auto srv_log = std::make_shared<RecordingLogger>();
  // The publisher and the consumer get separate connections with separate logs, so each side's
  // repair can be observed on its own and stopping the server does not close the publisher's
  // connection.
  auto pub_conn = Connect(pub_log);
  auto srv_conn = Connect(srv_log);
  ASSERT_TRUE(pub_conn && srv_conn);

  // Durable exchange and queue, so that the binding survives the restart; named for this run,
  // so nothing left by an earlier run is counted.
  ExchangeParams ex;
  ex.Name = Unique("shipping");
  ex.Kind = "topic";
  ex.Durable = true;
  QueueParams q;
  q.Name = Unique("shipping-q");
  q.Durable = true;
  Collector got;
  auto serving = Collect(srv_conn, srv_log, ex, q, got);
  ASSERT_TRUE(serving);
  auto publisher = ShippingPublisher(pub_conn, ex, pub_log);
  ASSERT_TRUE(publisher.ok()) << publisher.error().Text();
  auto hook = std::make_shared<hooks::RabbitmqHook>(logs_producer::LogsPublisher{*publisher}, "logstash.test.system");
  platform::log::Logger logger(std::make_unique<platform::log::TextFormatter>());
  logger.SetOutputs({hook});
  platform::log::Entry entry(&logger);
  const std::string run = std::to_string(getpid());

  std::vector<std::string> expected;
  // Logs a line and notes it as expected in the same order, so the final comparison checks
  // content, order and duplicates together.
  auto line = [&](const std::string& what) {
    entry.WithField("run", run).Info(what);
    expected.push_back(what);
  };
  for (int i = 0; i < 5; ++i) line("before " + std::to_string(i));
  // Not shipped: the entry's context turns shipping off.
  entry.WithContext(platform::WithValue(Context::Background(), std::string(hooks::kLogDisableKey), 0))
      .Info("never shipped");
  // Waits until the first five lines have been consumed, so that none of them is still on its way
  // when the broker stops.
  ASSERT_TRUE(got.WaitCount(5, 20s));

  Services("stop-rabbitmq");
  ASSERT_TRUE(pub_log->WaitFor("Connection watchReconnect NotifyClose failed"));
  // The lines of the outage are written only once a repair is under way; written earlier, some
  // might still have reached the old broker process.
  ASSERT_TRUE(pub_log->WaitFor("Retrying in"));
  EXPECT_FALSE(pub_conn->IsAlive());
  for (int i = 0; i < 20; ++i) line("during " + std::to_string(i));
  Services("start-rabbitmq");
  // These are logged without waiting for the reconnection, so they may queue behind the lines of
  // the outage and must not overtake them.
  for (int i = 0; i < 5; ++i) line("after " + std::to_string(i));

  auto [flush_ctx, cancel] = platform::WithTimeout(Context::Background(), 90s);
  ASSERT_TRUE(hook->Flush(flush_ctx));
  // In total 5 + 20 + 5 = 30 lines are expected. Flushing covers only the way to the broker, so
  // the consumer is given its own time limit.
  ASSERT_TRUE(got.WaitCount(expected.size(), 60s)) << got.Bodies().size();
  std::vector<std::string> messages;
  for (const std::string& body : got.Bodies()) {
    ASSERT_NE(body.find("run=" + run), std::string::npos) << body;
    auto start = body.find("msg=");
    ASSERT_NE(start, std::string::npos) << body;
    // Cuts out the text between "msg=" and " run=". The formatter puts quotes around text with
    // spaces, so a body with msg="before 0" run=123 first gives "before 0" with its quotes, and
    // the next step removes them.
    std::string msg = body.substr(start + 4, body.find(" run=") - start - 4);
    if (msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
    messages.push_back(msg);
    EXPECT_EQ(body.back(), '\n');
  }
  // Compares the whole sequence, so a line that was lost, doubled or out of place would fail the
  // test, as would the line whose context turned shipping off.
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(hook->Dropped(), 0u);
  // The shipping figures of /metrics_v2: every line shipped, none waiting.
  platform::prometheus::Registry registry;
  registry.Register(hooks::LogShippingCollector());
  std::map<std::string, double> figures;
  for (const auto& f : registry.Gather()) figures[f.name] = f.samples.at(0).value;
  // A lower bound is used because other tests in the same process may already have added to this
  // total.
  EXPECT_GE(figures["log_shipping_shipped_lines_total"], static_cast<double>(expected.size()));
  EXPECT_EQ(figures["log_shipping_queue_lines"], 0);
  // The lines after the restart came through a server that rebuilt its consumers.
  size_t listening = 0;
  for (const auto& l : srv_log->Lines()) listening += l.text.find("started listening") != std::string::npos;
  // One line comes from the first start and one from the rebuild after the restart; a third would
  // mean that the consumers had been rebuilt once more than needed.
  EXPECT_EQ(listening, 2u);

  EXPECT_TRUE(serving->Stop().ok());
  hook.reset();
  DeleteQueueAndExchange(q, ex);
}

// A publisher whose channel cannot be rebuilt after a reconnection (its exchange now has
// another kind) keeps trying; once the exchange is right again, shipping resumes: every line
// logged afterwards arrives, and every line that never arrived is counted as dropped.
TEST_F(Rabbit, FailedChannelRebuildIsRetriedAndEveryLostLineIsCounted) {
  auto pub_log = std::make_shared<RecordingLogger>();
  auto srv_log = std::make_shared<RecordingLogger>();
  auto pub_conn = Connect(pub_log);
  auto srv_conn = Connect(srv_log);
  ASSERT_TRUE(pub_conn && srv_conn);
  ExchangeParams ex;
  ex.Name = Unique("rebuild");
  ex.Kind = "topic";
  QueueParams q;
  q.Name = Unique("rebuild-q");
  Collector got;
  auto serving = Collect(srv_conn, srv_log, ex, q, got);
  ASSERT_TRUE(serving);
  auto publisher = ShippingPublisher(pub_conn, ex, pub_log);
  ASSERT_TRUE(publisher.ok()) << publisher.error().Text();
  // The count is shared by all hooks of the process, so only its growth from here on belongs to
  // this test.
  const uint64_t dropped_before = hooks::DroppedLogLines();
  auto hook = std::make_shared<hooks::RabbitmqHook>(logs_producer::LogsPublisher{*publisher}, "logstash.test.system");
  platform::log::Logger logger(std::make_unique<platform::log::TextFormatter>());
  logger.SetOutputs({hook});
  platform::log::Entry entry(&logger);
  int logged = 0;
  auto line = [&](const std::string& what) {
    entry.Info(what);
    ++logged;
  };
  for (int i = 0; i < 3; ++i) line("before " + std::to_string(i));
  ASSERT_TRUE(got.WaitCount(3, 20s));

  auto admin = srv_conn->Channel();
  ASSERT_TRUE(admin.ok());
  // Replaces the topic exchange with a fanout one of the same name. The publisher's own
  // declaration still asks for topic, which the broker refuses, so the rebuild fails although the
  // connection itself is fine.
  ASSERT_TRUE((*admin)->ExchangeDelete(ex.Name).ok());
  ASSERT_TRUE((*admin)->ExchangeDeclare(ex.Name, "fanout", false, false, false, false, {}).ok());
  pub_conn->Current()->Abort(platform::Error::New("network down"));
  ASSERT_TRUE(pub_log->WaitFor("watchReconnect prepareChannelAndTransport failed"));
  for (int i = 0; i < 5; ++i) line("during " + std::to_string(i));

  ASSERT_TRUE((*admin)->ExchangeDelete(ex.Name).ok());
  // Deleting the exchange also removed its bindings, so the queue has to be bound again before
  // lines can reach the collector.
  ASSERT_NO_FATAL_FAILURE(DeclareAndBind(*srv_conn, ex, q, {"logstash.#"}));
  // The longer limit allows for the growing delays between rebuild attempts.
  ASSERT_TRUE(pub_log->WaitFor("watchReconnect reconnected successfully", 60s));
  for (int i = 0; i < 5; ++i) line("after " + std::to_string(i));

  auto [flush_ctx, cancel] = platform::WithTimeout(Context::Background(), 60s);
  ASSERT_TRUE(hook->Flush(flush_ctx));
  std::vector<std::string> bodies;
  // Deliveries arrive after the flush, so the sum is polled every 50 ms until it accounts for all
  // lines or 10 s have passed. It stops early once received plus dropped reaches the 13 lines
  // logged, which is 3 + 5 + 5.
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    bodies = got.Bodies();
    if (bodies.size() + (hooks::DroppedLogLines() - dropped_before) >= static_cast<size_t>(logged)) break;
  }
  int after = 0;
  for (const auto& b : bodies) after += b.find("msg=\"after ") != std::string::npos;
  // Lines from the outage may be lost as long as they are counted, but the five logged after the
  // rebuild all have to arrive.
  EXPECT_EQ(after, 5);
  EXPECT_EQ(bodies.size() + hook->Dropped(), static_cast<size_t>(logged));
  EXPECT_EQ(hooks::DroppedLogLines() - dropped_before, hook->Dropped());

  // The logger holds a reference to the hook as well, so it has to let go first for the reset
  // below to destroy the hook.
  logger.SetOutputs({});
  hook.reset();
  EXPECT_TRUE(serving->Stop().ok());
  DeleteQueueAndExchange(q, ex);
}

// Blocks shipping on its first line and then logs more than the queue can hold. Logging has to go
// on without waiting, and the drops have to be counted exactly, both for this hook and in the
// total of the process.
TEST_F(Rabbit, FullShippingQueueDropsTheOldestLinesAndCountsThem) {
  auto log = std::make_shared<RecordingLogger>();
  // The connection's log is discarded so that a retry message in the recorded log can only come
  // from the publisher.
  auto conn = Connect(tools::logging::Discard());
  ASSERT_TRUE(conn);
  ExchangeParams ex;
  ex.Name = Unique("small");
  ex.Kind = "topic";
  auto publisher = Publisher::NewPublisher(conn, ex,
                                           {Publisher::PublisherWithRetries(), Publisher::PublisherWithLogger({log, nullptr}),
                                            Publisher::PublisherWithConfirms()});
  ASSERT_TRUE(publisher.ok());
  // Without its exchange the broker closes the publisher's channel: the first line is retried
  // until the next reconnection, and the lines after it wait in a 3-line queue.
  auto admin = conn->Channel();
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE((*admin)->ExchangeDelete(ex.Name).ok());
  const uint64_t before = hooks::DroppedLogLines();
  auto hook = std::make_shared<hooks::RabbitmqHook>(logs_producer::LogsPublisher{*publisher}, "k", 3);
  platform::log::Logger logger(std::make_unique<platform::log::TextFormatter>());
  logger.SetOutputs({hook});
  platform::log::Entry(&logger).Info("first");
  // The retry message shows that the first line has left the queue and is being published, so all
  // three places are free for the lines that follow.
  ASSERT_TRUE(log->WaitFor("Retrying in 1s"));
  for (int i = 0; i < 49; ++i) platform::log::Entry(&logger).Info("line");
  // Of the 49 lines, the last 3 stay in the queue and the 46 before them are dropped. The first
  // line is not among these, since it is still being retried.
  EXPECT_EQ(hook->Dropped(), 46u);
  EXPECT_EQ(hooks::DroppedLogLines() - before, 46u);
  logger.SetOutputs({});
  hook.reset();  // ends the shipping task in the middle of its retries
}

}  // namespace
}  // namespace tools::rabbitmq
