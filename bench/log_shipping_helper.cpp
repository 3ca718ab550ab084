// Helpers of bench/log_shipping_outage.sh:
//   log_shipping_helper discovery ID   a fake discovery service that registers every caller
//                                      under ID; prints its port, serves until killed
//   log_shipping_helper sink FILE      binds a queue to the log exchange and appends every
//                                      message body to FILE until killed
//   log_shipping_helper rate N         ships N lines through the RabbitMQ output, reports lines/s
//   log_shipping_helper idle N         publishes after N idle seconds (heartbeats keep it open)
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "libs/tools/logging/hooks/rabbitmq_hook.h"
#include "libs/tools/rabbitmq/amqp.h"
#include "platform/http/http.h"
#include "tests/support/test_broker.h"

namespace {

int Discovery(const std::string& id) {
  platform::http::Router r;
  r.POST("/api/module/v1/discovery", [id](platform::http::Exchange& ex) { ex.JSON(200, R"({"uuid":)" + id + "}"); });
  r.GET("/api/v1/discovery/:name", [](platform::http::Exchange& ex) { ex.JSON(200, "{}"); });
  r.Handle("PUT", "/api/module/v1/discovery/:name", {[](platform::http::Exchange& ex) { ex.JSON(200, "{}"); }});
  r.Handle("DELETE", "/api/module/v1/discovery/:id", {[](platform::http::Exchange& ex) { ex.JSON(200, "{}"); }});
  platform::http::Server server({}, r);
  if (!server.Listen().ok()) return 1;
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  (void)server.Serve(platform::Context::Background());
  return 0;
}

int Sink(const std::string& path) {
  namespace amqp = tools::rabbitmq::amqp;
  const amqp::DialParams p = testing_support::TestBroker();
  std::ofstream out(path, std::ios::app);
  bool announced = false;
  // The log exchange is transient: when the broker restarts, it and its bindings are gone.
  // The sink dials every 20 ms until the broker is back and binds again, well before the
  // service's next redial (whole seconds apart).
  for (;;) {
    auto conn = amqp::Connection::Dial(p);
    if (!conn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    auto ch = (*conn)->OpenChannel();
    if (!ch || !(*ch)->ExchangeDeclare("logstash", "topic", false, false, false, false, {}).ok()) continue;
    auto q = (*ch)->QueueDeclare("bench-log-sink", false, false, true, false, {});
    if (!q || !(*ch)->QueueBind(*q, "logstash.database-mysql.system", "logstash", false, {}).ok()) continue;
    auto stream = (*ch)->Consume(*q, "", true, false, false, false, {});
    if (!stream) continue;
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    while (auto d = (*stream)->Next(platform::Context::Background())) {
      out << d->body;
      out.flush();
    }
  }
}

// Ships N lines of 300 bytes through the RabbitMQ output and reports the rate.
int Rate(int n) {
  namespace rmq = tools::rabbitmq;
  auto params = testing_support::TestBroker();
  auto first = rmq::amqp::Connection::Dial(params);
  if (!first) return 1;
  auto conn = rmq::Connection::NewConnection(*first, [params] { return rmq::amqp::Connection::Dial(params); },
                                             {rmq::Connection::ConnectionWithLogger({tools::logging::Discard(), nullptr})});
  auto publisher = tools::logs_producer::NewLogsPublisher(conn);
  if (!publisher) return 1;
  tools::hooks::RabbitmqHook hook(*publisher, "logstash.bench.rate", static_cast<size_t>(n));
  platform::log::Logger logger(std::make_unique<platform::log::TextFormatter>());
  logger.SetOutputs({std::shared_ptr<platform::log::Output>(&hook, [](auto*) {})});
  const std::string text(260, 'x');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) platform::log::Entry(&logger).Info(text);
  auto t1 = std::chrono::steady_clock::now();
  hook.Flush(platform::Context::Background());
  auto t2 = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("queued %d lines in %.1f ms; shipped all after %.1f ms: %.0f lines/s; dropped %llu\n", n, ms(t1 - t0),
              ms(t2 - t0), n / (ms(t2 - t0) / 1000), static_cast<unsigned long long>(hook.Dropped()));
  logger.SetOutputs({});
  return 0;
}

// Keeps a connection idle for N seconds, then publishes: heartbeats must have kept it open.
int Idle(int seconds) {
  auto conn = tools::rabbitmq::amqp::Connection::Dial(testing_support::TestBroker());
  if (!conn) return 1;
  auto ch = (*conn)->OpenChannel();
  if (!ch) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto st = (*ch)->Publish("", "nobody", false, false, {});
  std::printf("after %d idle seconds: connection %s, publish %s\n", seconds, (*conn)->IsClosed() ? "closed" : "open",
              st.ok() ? "ok" : st.error().Text().c_str());
  return st.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "discovery") return Discovery(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "sink") return Sink(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "rate") return Rate(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "idle") return Idle(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: %s discovery ID | sink FILE\n", argv[0]);
  return 2;
}
