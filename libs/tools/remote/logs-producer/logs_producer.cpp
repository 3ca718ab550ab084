#include "libs/tools/remote/logs-producer/logs_producer.h"

#include <unistd.h>

#include <atomic>

namespace tools::logs_producer {

namespace {

// The log publisher's own reports: they must not go through the system logger (they would be
// shipped again), and they must not vanish either. Warnings and errors go to standard error,
// at most one a minute; progress (info, trace) is not reported.
class ProblemsToStderr : public rabbitmq::Logger {
 public:
  void ErrorfWithCtx(const platform::Context&, const std::string& msg) override { Report("error", msg); }
  void WarningfWithCtx(const platform::Context&, const std::string& msg) override { Report("warning", msg); }
  void WarninglnWithCtx(const platform::Context&, const std::string& msg) override { Report("warning", msg); }
  void InfofWithCtx(const platform::Context&, const std::string&) override {}
  void TracefWithCtx(const platform::Context&, const std::string&) override {}
  void InfolnWithCtx(const platform::Context&, const std::string&) override {}

 private:
  void Report(const char* level, const std::string& msg) {
    if (!tools::logging::OnceAMinute(last_)) return;
    std::string line = "log shipping " + std::string(level) + ": " + msg + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  std::atomic<int64_t> last_{0};
};

}  // namespace

platform::Result<LogsPublisher> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn) {
  rabbitmq::ExchangeParams exchange;
  exchange.Name = "logstash";
  exchange.Kind = "topic";
  auto publisher = rabbitmq::Publisher::NewPublisher(
      std::move(conn), exchange,
      {rabbitmq::Publisher::PublisherWithRetries(),
       rabbitmq::Publisher::PublisherWithLogger({std::make_shared<ProblemsToStderr>(), nullptr}),
       rabbitmq::Publisher::PublisherWithConfirms()});
  if (!publisher) return platform::Wrap(publisher.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed");
  return LogsPublisher{*publisher};
}

}  // namespace tools::logs_producer
