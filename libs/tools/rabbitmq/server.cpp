/*
 * Consumes RabbitMQ messages and hands each one to handlers chosen by matching its routing key
 * against topic patterns. Patterns are stored in a trie per router group, and one lookup yields a
 * flat handler list that a delivery context runs in order, tracking whether the message was acked
 * or nacked. The server opens one channel and one thread per worker of a group, and declares and
 * binds everything again after a reconnect. A mutex guards the channel map and the running worker
 * count, which shutdown waits on. Groups and their patterns must be in place before serving
 * starts, because workers read them without a lock.
 */
#include "libs/tools/rabbitmq/server.h"

#include <fmt/format.h>

namespace tools::rabbitmq {

using platform::Context;
using platform::Error;
using platform::OkStatus;
using platform::Status;

// ---- Topic trie -----------------------------------------------------------------------

namespace {

// Splits at every full stop; the empty key is one empty word.
std::vector<std::string> Words(const std::string& s) {
  // Adjacent or trailing full stops yield empty words: "a..b" gives "a", "", "b", and "a." gives
  // "a", "".
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// One word position in a pattern, with the wildcards "*" and "#" stored as ordinary child keys. A
// node with empty bindings is just a step on the way to longer patterns.
struct TrieNode {
  std::string word;
  std::map<std::string, std::unique_ptr<TrieNode>> children;
  std::vector<ControllerFunc> bindings;

  // Uses find because operator[] would insert a missing child, and lookups must leave the trie
  // unchanged.
  const TrieNode* Child(const std::string& w) const {
    auto it = children.find(w);
    return it == children.end() ? nullptr : it->second.get();
  }
};

class TopicRouterEngine : public RouterEngine {
 public:
  void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) override {
    TrieNode* node = &root_;
    for (const std::string& w : Words(pattern)) {
      auto& child = node->children[w];
      if (!child) {
        child = std::make_unique<TrieNode>();
        child->word = w;
      }
      node = child.get();
    }
    // Assigns instead of appending, so adding the same pattern again replaces its earlier
    // handlers.
    node->bindings = std::move(handlers);
  }

  // Collects the handlers of all matching patterns into one chain. With "a.#", "a.*" and "a.b"
  // bound, key "a.b" yields their handlers in that order, whatever order they were added in. No
  // match gives an empty vector.
  std::vector<ControllerFunc> Route(const std::string& key) const override {
    std::vector<ControllerFunc> out;
    Walk(root_, Words(key), 0, out);
    return out;
  }

 private:
  // "#" first (consuming 0, 1, … all remaining words), then "*", then the exact word.
  static void Walk(const TrieNode& node, const std::vector<std::string>& words, size_t i,
                   std::vector<ControllerFunc>& out) {
    const TrieNode* hash = node.Child("#");
    if (i < words.size()) {
      if (hash) {
        // The bound includes words.size() so that "#" can take the whole rest of the key. For
        // pattern "a.#" and key "a.b.c", i is 1 and k runs through 1, 2 and 3; the first two stop
        // with words left over, and k = 3 adds the handlers.
        for (size_t k = i; k <= words.size(); ++k) Walk(*hash, words, k, out);
      }
      if (const TrieNode* star = node.Child("*")) Walk(*star, words, i + 1, out);
      if (const TrieNode* exact = node.Child(words[i])) Walk(*exact, words, i + 1, out);
      return;
    }
    // With the key used up, "#" can still match zero words, so "a.#" also accepts key "a". Its
    // handlers go in ahead of the node's own.
    if (hash) Walk(*hash, words, i, out);
    out.insert(out.end(), node.bindings.begin(), node.bindings.end());
  }

  TrieNode root_;
};

}  // namespace

std::unique_ptr<RouterEngine> NewTopicRouterEngine() { return std::make_unique<TopicRouterEngine>(); }

// ---- Router ---------------------------------------------------------------------------

RouterGroup::Option RouterGroup::GroupWithWorkers(int workers) {
  // Zero and negative counts become 1, so the group gets at least one channel and consumer.
  return [workers](RouterGroup& g) { g.workers_ = workers < 1 ? 1 : workers; };
}

// Records the pattern twice over: bindings_ is what the server later binds on the broker, and the
// engine picks the handlers for a message once it arrives. Both must hold the same patterns.
// Returns the group so that calls can be chained.
RouterGroup& RouterGroup::Route(const std::string& pattern, std::vector<ControllerFunc> handlers) {
  bindings_.push_back(pattern);
  engine_->AddBinding(pattern, std::move(handlers));
  return *this;
}

RouterGroup& Router::Group(ExchangeParams exchange, QueueParams queue, QualityOfService qos, ConsumerParams consumer,
                           const std::vector<RouterGroup::Option>& options) {
  auto g = std::make_unique<RouterGroup>();
  g->engine_ = NewTopicRouterEngine();
  g->exchange_params_ = std::move(exchange);
  g->queue_params_ = std::move(queue);
  g->qos_ = qos;
  g->queue_consumer_params_ = std::move(consumer);
  // Options run after the parameters are set, so they see the final values and can override them.
  for (const auto& option : options) option(*g);
  queues_groups_.push_back(std::move(g));
  // The group lives on the heap, so this reference stays valid when later groups make the
  // container grow.
  return *queues_groups_.back();
}

// ---- DeliveryContext ------------------------------------------------------------------

DeliveryContext::DeliveryContext(platform::Context ctx, amqp::Delivery delivery,
                                 std::shared_ptr<amqp::Channel> channel, std::vector<ControllerFunc> handlers,
                                 std::shared_ptr<Logger> logger)
    : Delivery(std::move(delivery)),
      Channel(std::move(channel)),
      ctx_(std::move(ctx)),
      handlers_(std::move(handlers)),
      logger_(std::move(logger)) {}

// Advances a shared index, so a handler may call Next itself to wrap the rest of the chain. With
// three handlers where the one at index 0 calls Next, those at 1 and 2 run inside it and the index
// reaches 3; back in the outer loop it becomes 4 and the loop ends. A successful nack stops the
// chain after the current handler, while an ack lets it go on.
void DeliveryContext::Next() {
  for (;;) {
    ++index_;
    if (index_ < 0 || static_cast<size_t>(index_) >= handlers_.size()) return;
    handlers_[static_cast<size_t>(index_)](*this);
    if (Nacked) return;
  }
}

bool DeliveryContext::Ack() {
  if (Nacked) {
    logger_->WarningfWithCtx(
        ctx_, fmt::format("tools rabbitmq DeliveryContext Ack: message with key {} nacked", Delivery.routing_key));
    return false;
  }
  // A repeated ack reports success without contacting the broker, since a delivery tag may be
  // settled just once.
  if (Acked) return true;
  if (Status st = Channel->Ack(Delivery.delivery_tag, false); !st.ok()) {
    logger_->WarningfWithCtx(ctx_, fmt::format("tools rabbitmq DeliveryContext Ack failed: {}", st.error()));
    return false;
  }
  logger_->TracefWithCtx(ctx_, fmt::format("tools: AMQP Consumer {} acknowledged", Delivery.routing_key));
  // Set after the broker call succeeds, so a failed ack leaves the message open to another Ack or
  // a Nack.
  Acked = true;
  return true;
}

// Rejects the message and logs the reason, with a null err printed as "<nil>". Unlike Ack, a
// second call returns false.
bool DeliveryContext::Nack(bool requeue, const Error& err) {
  if (Acked) {
    logger_->WarningfWithCtx(
        ctx_, fmt::format("tools rabbitmq DeliveryContext Nack: message with key {} acked", Delivery.routing_key));
    return false;
  }
  if (Nacked) {
    logger_->WarningfWithCtx(ctx_, fmt::format("tools rabbitmq DeliveryContext Nack: message with key {} already nacked",
                                               Delivery.routing_key));
    return false;
  }
  logger_->ErrorfWithCtx(ctx_, fmt::format("tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                                           Delivery.routing_key, err ? err.Text() : "<nil>"));
  if (Status st = Channel->Reject(Delivery.delivery_tag, requeue); !st.ok()) {
    logger_->ErrorfWithCtx(ctx_, fmt::format("tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                                             Delivery.routing_key, st.error()));
    return false;
  }
  // If Reject fails this stays unset, so Next carries on with the following handler.
  Nacked = true;
  return true;
}

// ---- Server ---------------------------------------------------------------------------

Server::Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router)
    : conn_(std::move(conn)), router_(std::move(router)) {}

Server::Option Server::ServerWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](Server& s) { s.logger_ = logger; };
}

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                          const std::vector<Option>& options) {
  std::shared_ptr<Server> s(new Server(std::move(conn), std::move(router)));
  for (const auto& option : options) option(*s);
  // Comes after the options so that it works on whatever logger they set.
  s->logger_ = tools::logging::OrStandardError(s->logger_);
  return s;
}

// Joins the workers before the members they use are destroyed. It does not stop them: a worker
// ends when its delivery stream does, which Shutdown brings about by cancelling the consumers.
Server::~Server() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Repeats the whole setup for each worker's channel; declaring again with equal parameters is
// harmless in AMQP. The exchange and queue come before the bindings that refer to them, and the
// first failure ends the setup.
Status Server::BindGroup(RouterGroup& g) {
  for (int i = 0; i < g.workers_; ++i) {
    auto ch = conn_->Channel();
    if (!ch) {
      return platform::Wrap(platform::Wrap(ch.error(), "tools rabbitmq Server newChannel Channel failed"),
                            "tools rabbitmq Server bindGroup newChannel failed");
    }
    {
      std::lock_guard lock(mu_);
      router_group_channels_[&g].push_back(*ch);
    }
    const ExchangeParams& e = g.exchange_params_;
    if (Status st = (*ch)->ExchangeDeclare(e.Name, e.Kind, e.Durable, e.AutoDelete, e.Internal, e.NoWait, e.Args);
        !st.ok()) {
      return platform::Wrap(st.error(), "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    }
    const QueueParams& q = g.queue_params_;
    auto name = (*ch)->QueueDeclare(q.Name, q.Durable, q.AutoDelete, q.Exclusive, q.NoWait, q.Args);
    if (!name) return platform::Wrap(name.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    // Must precede Consume, as RabbitMQ applies a prefetch limit of this kind to consumers started
    // afterwards on the channel.
    if (Status st = (*ch)->Qos(g.qos_.PrefetchCount, g.qos_.PrefetchSize, false); !st.ok()) {
      return platform::Wrap(st.error(), "tools rabbitmq Server bindGroup Qos failed");
    }
    for (const std::string& pattern : g.bindings_) {
      if (Status st = (*ch)->QueueBind(*name, pattern, e.Name, false, {}); !st.ok()) {
        return platform::Wrap(st.error(), "tools rabbitmq Server bindGroup QueueBind failed");
      }
    }
  }
  return OkStatus();
}

// Blocks until the context ends, the connection closes or an error occurs; a reconnect starts
// another round of the loop. Returning does not stop the workers, which is left to Shutdown.
Status Server::ListenAndServe(const Context& ctx) {
  for (;;) {
    logger_->InfofWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");
    for (auto& g : router_->queues_groups_) {
      if (Status st = BindGroup(*g); !st.ok()) {
        return platform::Wrap(st.error(), "tools rabbitmq Server ListenAndServe bindGroup failed");
      }
    }
    std::map<RouterGroup*, std::vector<std::shared_ptr<amqp::Channel>>> channels;
    {
      std::lock_guard lock(mu_);
      // Works on a copy so that mu_ is not held during the Consume calls.
      channels = router_group_channels_;
    }
    for (auto& entry : channels) {
      RouterGroup* group = entry.first;
      const auto& list = entry.second;
      const ConsumerParams& c = group->queue_consumer_params_;
      for (auto& ch : list) {
        auto stream = ch->Consume(group->queue_params_.Name, c.ConsumerName, c.AutoAck, false, false, false,
                                  c.ConsumerArgs);
        if (!stream) return platform::Wrap(stream.error(), "tools rabbitmq Server ListenAndServe Consume failed");
        std::lock_guard lock(mu_);
        // Counted before the thread starts and under the same lock, so Shutdown cannot see zero
        // while a new worker has yet to run.
        ++running_workers_;
        threads_.emplace_back([this, ctx, group, ch, s = *stream] { Worker(ctx, *group, ch, s); });
      }
    }
    auto waker = std::make_shared<EventWaker>();
    auto on_close = conn_->NotifyClose(std::make_shared<Event>(waker));
    auto on_reconnect = conn_->NotifyReconnect(std::make_shared<Event>(waker));
    int which = WaitAny(ctx, {on_close.get(), on_reconnect.get()});
    if (which < 0) return OkStatus();  // the caller's context ended
    if (which == 0) {
      if (auto err = on_close->Err()) return platform::Wrap(*err, "tools rabbitmq Server ListenAndServe NotifyClose failed");
      return OkStatus();
    }
    if (auto err = on_reconnect->Err()) {
      return platform::Wrap(*err, "tools rabbitmq Server ListenAndServe NotifyReconnect failed");
    }
    std::lock_guard lock(mu_);
    // Drops the channels from before the reconnect; otherwise the next round would consume on them
    // again beside the new ones.
    for (auto& [group, list] : router_group_channels_) list.clear();
  }
}

void Server::Worker(Context ctx, RouterGroup& group, std::shared_ptr<amqp::Channel> ch,
                    std::shared_ptr<amqp::DeliveryStream> stream) {
  // Waits with a background context, so cancelling ctx does not interrupt the worker. Handlers run
  // on this thread, which means one message at a time per worker.
  while (std::optional<amqp::Delivery> d = stream->Next(Context::Background())) {
    logger_->TracefWithCtx(ctx, fmt::format("tools rabbitmq Server worker: received message with routingKey {}",
                                            d->routing_key));
    std::vector<ControllerFunc> handlers = group.engine_->Route(d->routing_key);
    if (handlers.empty()) continue;
    // The delivery carries its own channel along because AMQP delivery tags are valid on just the
    // channel that delivered them. The key has already been used for routing by the time *d is
    // moved.
    DeliveryContext dc(ctx, std::move(*d), ch, std::move(handlers), logger_);
    dc.Next();
  }
  std::lock_guard lock(mu_);
  --running_workers_;
  workers_cv_.notify_all();
}

// Cancels the consumers, waits for the workers to finish or ctx to end, then closes the connection
// in either case. Closing last lets handlers still running settle their messages.
Status Server::Shutdown(const Context& ctx) {
  std::map<RouterGroup*, std::vector<std::shared_ptr<amqp::Channel>>> channels;
  {
    std::lock_guard lock(mu_);
    channels = router_group_channels_;
  }
  for (auto& [group, list] : channels) {
    // The result is ignored so that one failed cancel does not keep the others from being tried.
    for (auto& ch : list) (void)ch->Cancel(group->queue_consumer_params_.ConsumerName, false);
  }
  bool done;
  {
    auto wake = ctx.OnCancel([this] {
      // Taking the lock keeps this notification from falling between the waiter's check of the
      // condition and its going to sleep, where it would be lost.
      std::lock_guard lock(mu_);
      workers_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    workers_cv_.wait(lock, [&] { return running_workers_ == 0 || ctx.Done(); });
    // Read under the lock and based on the count alone, so a context that ends just as the last
    // worker finishes still counts as success.
    done = running_workers_ == 0;
  }
  conn_->Close(ctx);
  if (!done) return Error::New("tools rabbitmq Server Shutdown interrupted");
  return OkStatus();
}

}  // namespace tools::rabbitmq
