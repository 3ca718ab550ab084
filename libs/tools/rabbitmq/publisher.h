// Publishing to one exchange over a self-repairing connection.
//
// `NewPublisher` opens a channel, declares the exchange (and, when configured, a queue bound
// to it) and starts a watch task that prepares a new channel after every reconnection of the
// connection. `Publish` sends one message on the current channel; with retries enabled a
// failed attempt is retried with the sigmoid backoff (a fresh policy per call, so the first
// wait is 1 s) until it succeeds, the caller's context ends, or the watch task has ended.
//
// Thread-safety: every operation may be called from any thread; publishes are serialised by
// the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/tools/rabbitmq/amqp.h"
#include "libs/tools/rabbitmq/connection.h"

namespace tools::rabbitmq {

struct ExchangeParams {
  std::string Name;
  std::string Kind;
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  amqp::Table Args;
};

struct QueueParams {
  std::string Name;
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  amqp::Table Args;
};

class Publisher {
 public:
  using Option = std::function<void(Publisher&)>;

  static platform::Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn,
                                                                   ExchangeParams exchange,
                                                                   const std::vector<Option>& options = {});
  static Option PublisherWithRetries();
  static Option PublisherWithLogger(LoggerConfig cfg);
  // Also declares `queue` and binds it to the exchange with `binding_key`.
  static Option PublisherWithQueue(QueueParams queue, std::string binding_key);
  static Option PublisherWithMaxTimeout(std::chrono::nanoseconds ceiling);
  static Option PublisherWithTraceInjection();
  // Confirm mode: a publish succeeds only once the broker has acknowledged it, so a message
  // that was written but lost with the connection is sent again (at least once).
  static Option PublisherWithConfirms();

  // Stops the watch task.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  platform::Status Publish(const platform::Context& ctx, const std::string& key, bool mandatory, bool immediate,
                           const amqp::Message& msg);
  // Publishes `msgs` in order as one attempt; a retry sends them again from the first one
  // that was not confirmed (in confirm mode) or from the first (otherwise).
  platform::Status PublishAll(const platform::Context& ctx, const std::string& key, bool mandatory, bool immediate,
                              std::vector<amqp::Message> msgs);
  // True after more than ten consecutive failed attempts.
  bool Broken() const { return consecutive_errors_.load() > 10; }
  // Ends the watch task and closes the channel.
  platform::Status Close();

  const std::shared_ptr<Connection>& Conn() const { return conn_; }

 private:
  explicit Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange);
  platform::Status PrepareChannelAndTransport();
  platform::Status DeclareAndBind(amqp::Channel& ch);
  void WatchReconnect(std::shared_ptr<Event> on_close, std::shared_ptr<Event> on_reconnect);
  std::shared_ptr<amqp::Channel> CurrentChannel() const;

  std::shared_ptr<Connection> conn_;
  mutable std::mutex ch_mu_;
  std::shared_ptr<amqp::Channel> ch_;
  std::atomic<uint32_t> consecutive_errors_{0};
  std::atomic<bool> conn_closed_{false};
  ExchangeParams exchange_params_;
  bool declare_queue_ = false;
  QueueParams queue_params_;
  std::string binding_key_;
  bool retry_publish_ = false;
  std::chrono::nanoseconds max_timeout_ = std::chrono::seconds(15);
  LoggerConfig logger_cfg_;
  bool with_trace_injection_ = false;
  bool confirms_ = false;
  std::shared_ptr<EventWaker> waker_ = std::make_shared<EventWaker>();
  std::shared_ptr<Event> close_ = std::make_shared<Event>(waker_);
  std::thread watch_;
};

}  // namespace tools::rabbitmq
