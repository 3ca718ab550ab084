// The RabbitMQ output of the system logger: every formatted line is published to the log
// exchange with a fixed routing key.
//
// A logging call never waits on the broker. `Fire` formats the line and puts it into a
// bounded in-memory queue; one shipping task publishes the queued lines in order, in batches,
// with the publisher's retries. With a publisher in confirm mode a line leaves the task only
// once the broker has acknowledged it, so an outage that fits the queue loses nothing (a line
// whose acknowledgement was lost with the connection is sent again). When the queue is
// full the oldest line is dropped and counted (`DroppedLogLines`, exported as the metric
// "log_shipping_dropped_lines_total"), with a warning on standard error at most once a minute;
// the lines of a batch whose publish failed for good are counted there too.
//
// An entry whose context carries the log-disable key is not shipped; the shipping task
// publishes with that key set, so whatever the publisher logs is never shipped again.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/tools/remote/logs-producer/logs_producer.h"
#include "platform/core/sync.h"
#include "platform/log/logger.h"
#include "platform/prometheus/prometheus.h"

namespace tools::hooks {

// The context key that turns shipping off for an entry (any value).
inline constexpr std::string_view kLogDisableKey = "log.context.logs.disable";

class RabbitmqHook : public platform::log::Output {
 public:
  static constexpr size_t kDefaultQueueLines = 10000;
  // Lines published together and confirmed by the broker with one wait.
  static constexpr size_t kBatchLines = 256;

  RabbitmqHook(logs_producer::LogsPublisher publisher, std::string key, size_t queue_lines = kDefaultQueueLines);
  // Stops the shipping task; lines still queued are not published.
  ~RabbitmqHook() override;

  // Every level.
  std::vector<platform::log::Level> Levels() const;
  platform::Status Fire(platform::log::EntryData& entry) override;

  // Waits until every line queued so far has been handed to the broker (or ctx ends).
  bool Flush(const platform::Context& ctx);
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Ship();
  void CountDrop();

  logs_producer::LogsPublisher publisher_;
  std::string key_;
  platform::BoundedQueue<std::string> queue_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int64_t> last_warning_ns_{0};
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  uint64_t queued_ = 0;
  uint64_t shipped_ = 0;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::thread shipper_;
};

// Lines dropped by every RabbitMQ output of this process.
uint64_t DroppedLogLines();
// A collector of the log shipping of every RabbitMQ output of this process:
// "log_shipping_dropped_lines_total", "log_shipping_shipped_lines_total" and the
// "log_shipping_queue_lines" waiting.
std::shared_ptr<platform::prometheus::Collector> LogShippingCollector();

}  // namespace tools::hooks
