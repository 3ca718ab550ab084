// A message consumer server: groups of topic routes over queues, dispatched to handler chains.
//
// A `Router` holds groups; each `RouterGroup` names an exchange, a queue, quality of service
// and consumer settings, and maps topic patterns to handler chains. `Server::ListenAndServe`
// declares and binds everything, consumes with `workers` channels per group and runs every
// delivery through the handlers whose pattern matches its routing key ("*" one word, "#"
// zero or more). After a reconnection of the connection it does it all again on the new
// connection; it returns when the connection is closed for good.
//
// Thread-safety: one worker thread per channel; a delivery's handlers run on its worker, one
// delivery after another. Routes are added before ListenAndServe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/tools/rabbitmq/connection.h"
#include "libs/tools/rabbitmq/publisher.h"
#include "platform/json/record_read.h"

namespace tools::rabbitmq {

struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

struct ConsumerParams {
  std::string ConsumerName;  // also the consumer tag
  bool AutoAck = false;
  amqp::Table ConsumerArgs;
};

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  // Sets the handlers of `pattern`; adding a pattern again replaces its handlers.
  virtual void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) = 0;
  // The handlers of every pattern matching `key`, in walk order.
  virtual std::vector<ControllerFunc> Route(const std::string& key) const = 0;
};

// The topic trie.
std::unique_ptr<RouterEngine> NewTopicRouterEngine();

class RouterGroup {
 public:
  using Option = std::function<void(RouterGroup&)>;
  // Channels and consumers of the group (default 1).
  static Option GroupWithWorkers(int workers);

  // Adds `pattern` with its handlers; calls can be chained.
  RouterGroup& Route(const std::string& pattern, std::vector<ControllerFunc> handlers);

 private:
  friend class Router;
  friend class Server;
  std::unique_ptr<RouterEngine> engine_;
  ExchangeParams exchange_params_;
  QueueParams queue_params_;
  QualityOfService qos_;
  ConsumerParams queue_consumer_params_;
  int workers_ = 1;
  std::vector<std::string> bindings_;
};

class Router {
 public:
  RouterGroup& Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos, ConsumerParams consumer,
                     const std::vector<RouterGroup::Option>& options = {});

 private:
  friend class Server;
  std::vector<std::unique_ptr<RouterGroup>> queues_groups_;
};

class DeliveryContext {
 public:
  DeliveryContext(platform::Context ctx, amqp::Delivery delivery, std::shared_ptr<amqp::Channel> channel,
                  std::vector<ControllerFunc> handlers, std::shared_ptr<Logger> logger);

  const platform::Context& Context() const { return ctx_; }
  amqp::Delivery Delivery;
  std::shared_ptr<amqp::Channel> Channel;
  bool Acked = false;
  bool Nacked = false;

  // Runs the rest of the handler chain; stops after a handler that nacked.
  void Next();
  // Acknowledges this delivery once; false (with a warning) after a Nack or on failure.
  bool Ack();
  // Rejects this delivery with `requeue`; false (with a warning) after an Ack or a Nack.
  bool Nack(bool requeue, const platform::Error& err);

  template <platform::json::Record T>
  platform::Status BindJSON(T& target) const {
    if (platform::Status st = platform::json::Decode(Delivery.body, target); !st.ok()) {
      return platform::Wrap(st.error(), "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
    }
    return platform::OkStatus();
  }

 private:
  platform::Context ctx_;
  std::vector<ControllerFunc> handlers_;
  int8_t index_ = -1;
  std::shared_ptr<Logger> logger_;
};

class Server {
 public:
  using Option = std::function<void(Server&)>;
  static Option ServerWithLogger(std::shared_ptr<Logger> logger);

  static std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                           const std::vector<Option>& options = {});
  // Joins the worker threads (their streams end when the connection closes).
  ~Server();

  platform::Status ListenAndServe(const platform::Context& ctx);
  // Cancels the consumers, waits for the workers (or ctx), then closes the connection.
  platform::Status Shutdown(const platform::Context& ctx);

 private:
  Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router);
  platform::Status BindGroup(RouterGroup& group);
  void Worker(platform::Context ctx, RouterGroup& group, std::shared_ptr<amqp::Channel> ch,
              std::shared_ptr<amqp::DeliveryStream> stream);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Router> router_;
  std::mutex mu_;
  std::map<RouterGroup*, std::vector<std::shared_ptr<amqp::Channel>>> router_group_channels_;
  std::condition_variable workers_cv_;
  int running_workers_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<Logger> logger_ = tools::logging::StandardError();
};

}  // namespace tools::rabbitmq
