// The publisher of log lines: the topic exchange "logstash", retries, and broker
// confirmations, so that lines written just before a connection broke are sent again instead
// of being lost. Its own problems go to standard error (rate-limited), never through the
// system logger, whose lines it ships.
#pragma once

#include <memory>

#include "libs/tools/rabbitmq/publisher.h"

namespace tools::logs_producer {

struct LogsPublisher {
  std::shared_ptr<rabbitmq::Publisher> publisher;
  rabbitmq::Publisher* operator->() const { return publisher.get(); }
};

platform::Result<LogsPublisher> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn);

}  // namespace tools::logs_producer
