// A thread-safe AMQP 0-9-1 client connection over rabbitmq-c.
//
// rabbitmq-c has no background thread and no locking: heartbeats go out and the broker's
// frames come in only while some thread is inside one of its calls. `Connection` therefore
// owns one pump thread that waits on the socket (and on a wake-up descriptor) for at most
// one second at a time and then, under the connection's lock, reads every frame that is
// ready: deliveries are assembled and handed to their consumer's stream, a channel closed
// by the broker is acknowledged and marked closed, and a connection close, a socket error
// or a missed heartbeat ends the connection with that reason. Every other operation (open a
// channel, declare, bind, publish, acknowledge) runs under the same lock; a publish first
// reads what is pending, so a silent broker is noticed by the heartbeat rule instead of
// blocking the publish forever (rabbitmq-c 0.11 otherwise waits without limit).
//
// RPCs (declare, bind, consume, close) wait at most 30 s for their reply. Frames of other
// channels that arrive during an RPC are queued by the library and dispatched by the pump.
//
// Thread-safety: every operation of Connection, Channel and DeliveryStream may be called
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace tools::rabbitmq::amqp {

// An AMQP field table with the value kinds this service uses.
using FieldValue = std::variant<std::string, int64_t, bool>;
using Table = std::map<std::string, FieldValue>;

// Basic properties; an unset property is not sent.
struct Properties {
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<Table> headers;
  std::optional<uint8_t> delivery_mode;
  std::optional<uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<uint64_t> timestamp;  // seconds since the epoch
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
};

struct Message {
  Properties properties;
  std::string body;
};

struct Delivery {
  Properties properties;
  std::string consumer_tag;
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string body;
};

struct DialParams {
  std::string host;
  std::string port;  // decimal text, as configured
  std::string user;
  std::string password;
  std::string vhost;  // empty selects "/"
  int heartbeat_seconds = 10;
  std::chrono::milliseconds timeout{30000};  // TCP connect and handshake together
};

// "host:port", or "[host]:port" for an IPv6 address (a host that contains a colon).
std::string HostPort(const std::string& host, const std::string& port);

// The deliveries of one consumer, in arrival order. Ends when the consumer is cancelled, its
// channel or connection closes. Memory is bounded by the channel's prefetch limit.
class DeliveryStream {
 public:
  // The next delivery; nullopt once the stream has ended and is drained, or when ctx ends.
  std::optional<Delivery> Next(const platform::Context& ctx);

  // The connection's side: a new delivery; the end of the stream.
  void Push(Delivery d);
  void End();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> items_;
  bool ended_ = false;
};

class Connection;

class Channel {
 public:
  Channel(std::shared_ptr<Connection> conn, uint16_t id) : conn_(std::move(conn)), id_(id) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint16_t id() const { return id_; }

  platform::Status ExchangeDeclare(const std::string& name, const std::string& kind, bool durable,
                                   bool auto_delete, bool internal, bool no_wait, const Table& args);
  // Returns the queue's name (the broker's choice when `name` is empty).
  platform::Result<std::string> QueueDeclare(const std::string& name, bool durable, bool auto_delete,
                                             bool exclusive, bool no_wait, const Table& args);
  platform::Status QueueBind(const std::string& queue, const std::string& key, const std::string& exchange,
                             bool no_wait, const Table& args);
  platform::Status ExchangeDelete(const std::string& name);
  platform::Status QueueDelete(const std::string& name);
  platform::Status Qos(int prefetch_count, int prefetch_size, bool global);
  platform::Status Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                           const Message& msg);

  // Puts the channel into confirm mode: the broker acknowledges every publish from now on,
  // numbered 1, 2, … on this channel.
  platform::Status ConfirmSelect();
  // Publishes `msgs` in order under one lock. In confirm mode `first_seq` numbers the first
  // message (the others follow); `published` counts the messages written before an error.
  struct BatchResult {
    uint64_t first_seq = 0;
    size_t published = 0;
    std::optional<platform::Error> error;
  };
  BatchResult PublishBatch(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                           const std::vector<Message>& msgs, size_t from = 0);
  // Waits until the broker has confirmed publishes first_seq … first_seq+count-1, the channel
  // or connection ends, or ctx ends. Returns how many of them, from the first, are confirmed
  // (acknowledged, not rejected), and the reason when that is not all of them.
  std::pair<size_t, std::optional<platform::Error>> WaitConfirms(const platform::Context& ctx, uint64_t first_seq,
                                                                 size_t count);
  platform::Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue, const std::string& consumer,
                                                            bool auto_ack, bool exclusive, bool no_local,
                                                            bool no_wait, const Table& args);
  platform::Status Cancel(const std::string& consumer, bool no_wait);
  platform::Status Ack(uint64_t delivery_tag, bool multiple);
  platform::Status Reject(uint64_t delivery_tag, bool requeue);
  // Closes the channel; closing a closed channel does nothing.
  platform::Status Close();

 private:
  std::shared_ptr<Connection> conn_;
  uint16_t id_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Opens a TCP connection and logs in (heartbeat and time limit from `params`).
  static platform::Result<std::shared_ptr<Connection>> Dial(const DialParams& params);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  platform::Result<std::shared_ptr<Channel>> OpenChannel();

  // Waits until the connection has ended. nullopt: `Close` ended it; otherwise the reason
  // (broker close, socket error, missed heartbeats).
  std::optional<platform::Error> WaitClosed();
  // Closes the connection in order (connection.close and its reply); then WaitClosed
  // returns nullopt. Closing an ended connection does nothing.
  platform::Status Close();
  bool IsClosed();
  // "ip:port" of our side of the TCP connection.
  std::string LocalAddr();
  // Ends the connection at once without the closing handshake, as a network failure would.
  void Abort(platform::Error reason);

  // The broker's flow control: `fn` is called with true when the broker blocks publishing on
  // this connection (with its reason) and with false when it lifts the block. It runs on the
  // connection's own thread with the connection locked, so it must not use the connection.
  using BlockedFn = std::function<void(bool blocked, const std::string& reason)>;
  void NotifyBlocked(BlockedFn fn);

 private:
  friend class Channel;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  void Pump();

  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::rabbitmq::amqp
