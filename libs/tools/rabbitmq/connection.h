// A RabbitMQ connection that repairs itself.
//
// `Connection` holds the current AMQP connection and a factory that dials a new one. Its
// watch task waits for the current connection to end: an end we caused (`Close`) is
// broadcast as the close event and the task stops; any other end (broker shutdown, network
// failure, missed heartbeats) is logged at warning level and repaired by dialling again with
// the sigmoid backoff (15 s ceiling, first wait 1 s, attempts without limit), after which the
// reconnect event is broadcast. Subscribers use the events to rebuild their channels.
//
// Events: a subscriber hands in an `Event`; every broadcast ends all subscriptions of both
// kinds, offers its error (or none) to the subscribers of its own kind and closes their
// events. A subscriber that wants the next event subscribes again.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/tools/rabbitmq/amqp.h"
#include "platform/core/context.h"
#include "platform/core/format.h"
#include "platform/core/result.h"
#include "libs/tools/logging/logger/logger.h"
#include "platform/log/logger.h"

namespace tools::rabbitmq {

// The components' logger: the toolkit's logging seam.
using Logger = tools::logging::Logger;

struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

struct LoggerConfig {
  std::shared_ptr<Logger> logger;
  std::function<std::string(const LogParams&)> formatter;
};

// Wakes the waiter of a set of events; the events of one wait share one.
struct EventWaker {
  std::mutex mu;
  std::condition_variable cv;
};

// A subscriber's queue for one event: holds one error value (possibly none) and is closed by
// the sender after the event. It has room for that one value, so an event that arrives while
// the subscriber is busy is not lost.
class Event {
 public:
  explicit Event(std::shared_ptr<EventWaker> waker = std::make_shared<EventWaker>()) : waker_(std::move(waker)) {}

  // Sender side: stores the value unless one is already held (never waits); closes.
  void Offer(std::optional<platform::Error> err);
  void Close();

  // Receiver side. Ready: a value arrived or the event was closed. Err: the value, or none
  // when the event was closed without one.
  bool Ready() const;
  std::optional<platform::Error> Err() const;
  // Waits for this event; false when ctx ended first.
  bool Wait(const platform::Context& ctx) const;
  const std::shared_ptr<EventWaker>& waker() const { return waker_; }

 private:
  std::shared_ptr<EventWaker> waker_;
  bool has_value_ = false;
  bool closed_ = false;
  std::optional<platform::Error> value_;
};

// Waits until one of `events` (which share one waker) is ready, or `extra` (checked under
// the waker's lock) is true, or ctx ends. Returns the index of the first ready event, or -1.
int WaitAny(const platform::Context& ctx, const std::vector<const Event*>& events,
            const std::function<bool()>& extra = nullptr);

class Connection {
 public:
  using Factory = std::function<platform::Result<std::shared_ptr<amqp::Connection>>()>;
  using Option = std::function<void(Connection&)>;

  // Starts the watch task on `conn`.
  static std::shared_ptr<Connection> NewConnection(std::shared_ptr<amqp::Connection> conn, Factory factory,
                                                   const std::vector<Option>& options = {});
  static Option ConnectionWithLogger(LoggerConfig cfg);

  // Stops the watch task and releases the current AMQP connection. The service never does
  // this (its connection lives until the process ends); tests do.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool IsAlive() const { return !reconnecting_.load(); }
  std::shared_ptr<Event> NotifyClose(std::shared_ptr<Event> event);
  std::shared_ptr<Event> NotifyReconnect(std::shared_ptr<Event> event);
  // Closes the connection for good; the second call, or a call during a reconnection, does
  // nothing.
  void Close(const platform::Context& ctx);

  // Pass-throughs to the current AMQP connection (none between a failed dial and the next).
  platform::Result<std::shared_ptr<amqp::Channel>> Channel();
  bool IsClosed();
  // TLS state: always empty; the connection is plain TCP.
  std::string ConnectionState() const { return ""; }
  std::string LocalAddr();
  // Flow-control notifications of the current AMQP connection (see amqp::Connection).
  void NotifyBlocked(amqp::Connection::BlockedFn fn);
  std::shared_ptr<amqp::Connection> Current() const;

  const LoggerConfig& loggerCfg() const { return logger_cfg_; }

 private:
  enum class Kind { kClose, kReconnect };
  enum class Repair { kReconnected, kClosed };
  Connection(std::shared_ptr<amqp::Connection> conn, Factory factory);
  void Watch();
  platform::Result<Repair> AttemptReconnect(const platform::Context& ctx);
  void Broadcast(const platform::Context& ctx, Kind kind, std::optional<platform::Error> err);
  void SetCurrent(std::shared_ptr<amqp::Connection> conn);

  mutable std::mutex current_mu_;
  std::shared_ptr<amqp::Connection> current_;
  Factory factory_;
  std::atomic<bool> reconnecting_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Event>> notify_close_;
  std::vector<std::shared_ptr<Event>> notify_reconnect_;
  LoggerConfig logger_cfg_;

  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread watch_;
};

}  // namespace tools::rabbitmq
