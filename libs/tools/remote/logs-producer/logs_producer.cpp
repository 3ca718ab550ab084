#include "libs/tools/remote/logs-producer/logs_producer.h"

namespace tools::logs_producer {

platform::Result<LogsPublisher> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn) {
  rabbitmq::ExchangeParams exchange;
  exchange.Name = "logstash";
  exchange.Kind = "topic";
  auto publisher = rabbitmq::Publisher::NewPublisher(
      std::move(conn), exchange,
      {rabbitmq::Publisher::PublisherWithRetries(), rabbitmq::Publisher::PublisherWithLogger({}),
       rabbitmq::Publisher::PublisherWithConfirms()});
  if (!publisher) return platform::Wrap(publisher.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed");
  return LogsPublisher{*publisher};
}

}  // namespace tools::logs_producer
