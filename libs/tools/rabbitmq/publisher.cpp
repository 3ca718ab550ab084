/*
 * Sends messages to one exchange and keeps a usable channel across reconnections of the shared
 * connection. PublishAll takes a snapshot of the current channel for each attempt, while the
 * WatchReconnect thread listens for connection events and swaps in a newly declared channel
 * through PrepareChannelAndTransport. The two meet only at ch_, guarded by ch_mu_, and at the
 * atomic conn_closed_, which tells publishers that no further channel will be built. Options must
 * be applied before the first channel is prepared, because they decide on the queue declaration
 * and confirm mode.
 */
#include "libs/tools/rabbitmq/publisher.h"

#include <fmt/format.h>

#include "libs/tools/backoff.h"
#include "libs/tools/rabbitmq/middlewares/headers_carrier.h"
#include "platform/otel/propagation.h"

namespace tools::rabbitmq {

using platform::Context;
using platform::Error;
using platform::OkStatus;
using platform::Result;
using platform::Status;

Publisher::Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange)
    : conn_(std::move(conn)), exchange_params_(std::move(exchange)) {}

Result<std::shared_ptr<Publisher>> Publisher::NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                           const std::vector<Option>& options) {
  std::shared_ptr<Publisher> p(new Publisher(std::move(conn), std::move(exchange)));
  p->logger_cfg_.logger = tools::logging::StandardError();
  for (const auto& option : options) option(*p);
  p->logger_cfg_.logger = tools::logging::OrStandardError(p->logger_cfg_.logger);
  // A failure here returns before the watch thread exists, so the destructor finds nothing to
  // join.
  if (Status st = p->PrepareChannelAndTransport(); !st.ok()) {
    return platform::Wrap(st.error(), "tools rabbitmq NewPublisher prepareChannelAndTransport failed");
  }
  // The first subscriptions are made here, not by the task, so that an event that comes
  // before the task runs is not missed.
  auto on_close = p->conn_->NotifyClose(std::make_shared<Event>(p->waker_));
  // Both subscriptions and close_ are built on waker_, which lets one WaitAny call wait for all
  // three.
  auto on_reconnect = p->conn_->NotifyReconnect(std::make_shared<Event>(p->waker_));
  p->watch_ = std::thread([raw = p.get(), on_close, on_reconnect] { raw->WatchReconnect(on_close, on_reconnect); });
  return p;
}

Publisher::Option Publisher::PublisherWithRetries() {
  return [](Publisher& p) { p.retry_publish_ = true; };
}
Publisher::Option Publisher::PublisherWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](Publisher& p) { p.logger_cfg_ = cfg; };
}
Publisher::Option Publisher::PublisherWithQueue(QueueParams queue, std::string binding_key) {
  return [queue = std::move(queue), key = std::move(binding_key)](Publisher& p) {
    p.declare_queue_ = true;
    p.queue_params_ = queue;
    p.binding_key_ = key;
  };
}
Publisher::Option Publisher::PublisherWithMaxTimeout(std::chrono::nanoseconds ceiling) {
  return [ceiling](Publisher& p) { p.max_timeout_ = ceiling; };
}
Publisher::Option Publisher::PublisherWithTraceInjection() {
  return [](Publisher& p) { p.with_trace_injection_ = true; };
}

Publisher::Option Publisher::PublisherWithConfirms() {
  return [](Publisher& p) { p.confirms_ = true; };
}

Publisher::~Publisher() {
  // Wakes the watch thread, which must be joined before the members it uses through its raw
  // pointer are destroyed. If Close already offered a value, this one is ignored.
  close_->Offer(std::nullopt);
  if (watch_.joinable()) watch_.join();
}

std::shared_ptr<amqp::Channel> Publisher::CurrentChannel() const {
  std::lock_guard lock(ch_mu_);
  return ch_;
}

Status Publisher::PrepareChannelAndTransport() {
  Result<std::shared_ptr<amqp::Channel>> ch = conn_->Channel();
  if (!ch) {
    return platform::Wrap(platform::Wrap(ch.error(), "tools rabbitmq Publisher newChannel Channel failed"),
                          "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  }
  {
    // The lock covers only the swap; a publish already under way keeps its own reference to the
    // previous channel and finishes or fails on that one.
    std::lock_guard lock(ch_mu_);
    ch_ = *ch;
  }
  if (Status st = DeclareAndBind(**ch); !st.ok()) {
    return platform::Wrap(st.error(), "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed");
  }
  if (confirms_) {
    if (Status st = (*ch)->ConfirmSelect(); !st.ok()) {
      return platform::Wrap(st.error(), "tools rabbitmq Publisher prepareChannelAndTransport ConfirmSelect failed");
    }
  }
  return OkStatus();
}

Status Publisher::DeclareAndBind(amqp::Channel& ch) {
  const ExchangeParams& e = exchange_params_;
  if (Status st = ch.ExchangeDeclare(e.Name, e.Kind, e.Durable, e.AutoDelete, e.Internal, e.NoWait, e.Args);
      !st.ok()) {
    return platform::Wrap(st.error(), "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed");
  }
  if (!declare_queue_) return OkStatus();
  const QueueParams& q = queue_params_;
  Result<std::string> name = ch.QueueDeclare(q.Name, q.Durable, q.AutoDelete, q.Exclusive, q.NoWait, q.Args);
  if (!name) return platform::Wrap(name.error(), "tools rabbitmq Publisher declareAndBind QueueDeclare failed");
  // The bind uses the name returned by the broker, not q.Name, because a queue declared with an
  // empty name gets one generated by the broker.
  if (Status st = ch.QueueBind(*name, binding_key_, e.Name, false, {}); !st.ok()) {
    return platform::Wrap(st.error(), "tools rabbitmq Publisher declareAndBind QueueBind failed");
  }
  return OkStatus();
}

Status Publisher::Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                          const amqp::Message& msg) {
  return PublishAll(ctx, key, mandatory, immediate, {msg});
}

Status Publisher::PublishAll(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                             std::vector<amqp::Message> msgs) {
  if (with_trace_injection_) {
    // The messages were taken by value, so the headers are added to copies and the caller's
    // messages stay as they were. This happens once, before the loop, so each retry carries the
    // same trace.
    for (amqp::Message& m : msgs) {
      if (!m.properties.headers) m.properties.headers.emplace();
      middlewares::HeadersCarrier carrier(*m.properties.headers);
      platform::otel::Inject(ctx, [&carrier](std::string_view k, std::string v) { carrier.Set(k, std::move(v)); });
    }
  }
  Logger& log = *logger_cfg_.logger;
  auto backoff = NewBackoff(max_timeout_, {BackoffWithLogger(logger_cfg_.logger)});
  size_t done = 0;  // messages known to have reached the broker
  for (;;) {
    std::optional<Error> err;
    // The channel is fetched again for each attempt, so a retry picks up one that the watch thread
    // has rebuilt in the meantime.
    if (std::shared_ptr<amqp::Channel> ch = CurrentChannel()) {
      amqp::Channel::BatchResult r =
          ch->PublishBatch(exchange_params_.Name, key, mandatory, immediate, msgs, done);
      // Confirmations are awaited even after a write error, so that messages the broker did
      // acknowledge are not sent again. With 5 messages, 4 written and 3 confirmed, done becomes 3
      // and the retry starts at index 3.
      if (confirms_ && r.published > 0) {
        auto [confirmed, wait_err] = ch->WaitConfirms(ctx, r.first_seq, r.published);
        done += confirmed;
        if (!r.error) err = wait_err;
      } else if (!confirms_) {
        done += r.published;
      }
      // A write error takes precedence over an error from waiting for confirmations.
      if (r.error) err = r.error;
      if (!err && done < msgs.size()) err = Error::New("not every message was confirmed");
    } else {
      err = Error::New("no channel");
    }
    if (!err) {
      consecutive_errors_.store(0);
      LogParams params{exchange_params_.Name, key};
      log.InfofWithCtx(ctx, logger_cfg_.formatter ? logger_cfg_.formatter(params)
                                                  : "{" + params.ExchangeName + " " + params.Key + "}");
      return OkStatus();
    }
    if (!confirms_) done = 0;  // unconfirmed writes may have been lost with the connection
    log.WarningfWithCtx(ctx, fmt::format("tools rabbitmq Publisher Publish failed: {}", *err));
    // Counts failed attempts across all calls and callers, not failed calls: one call that fails
    // three times before it succeeds adds 3, and the success then resets the count to 0.
    consecutive_errors_.fetch_add(1);
    // Once the watch thread has ended nobody replaces the channel, so waiting for another attempt
    // would be pointless even with retries enabled.
    if (!retry_publish_ || conn_closed_.load()) {
      return platform::Wrap(*err, "tools rabbitmq Publisher Publish retryPublish failed");
    }
    if (Status w = backoff->BackoffRetry(ctx); !w.ok()) {
      return platform::Wrap(w.error(), "tools rabbitmq Publish BackoffRetry failed");
    }
  }
}

Status Publisher::Close() {
  // Ends the watch thread without waiting for it; the join is left to the destructor. When the
  // thread has finished, conn_closed_ also stops callers that are still retrying.
  close_->Offer(std::nullopt);
  std::shared_ptr<amqp::Channel> ch = CurrentChannel();
  if (!ch) return OkStatus();
  if (Status st = ch->Close(); !st.ok()) return platform::Wrap(st.error(), "rabbitmq Publisher Close Close failed");
  return OkStatus();
}

void Publisher::WatchReconnect(std::shared_ptr<Event> on_close, std::shared_ptr<Event> on_reconnect) {
  const Context bg = Context::Background();
  Logger& log = *logger_cfg_.logger;
  const double ceiling = std::chrono::duration<double>(max_timeout_).count();
  bool subscribed = true;  // on_close and on_reconnect are live subscriptions
  bool rebuild = false;    // the channel must be built again on the new connection
  int attempts = 0;
  for (;;) {
    // Subscribing comes before rebuilding, so a connection that fails during the rebuild still
    // leaves its event in these subscriptions.
    if (!subscribed) {
      on_close = conn_->NotifyClose(std::make_shared<Event>(waker_));
      on_reconnect = conn_->NotifyReconnect(std::make_shared<Event>(waker_));
      subscribed = true;
    }
    if (rebuild) {
      if (Status st = PrepareChannelAndTransport(); st.ok()) {
        rebuild = false;
        log.InfofWithCtx(bg, "tools rabbitmq Publisher watchReconnect reconnected successfully");
      } else {
        log.ErrorfWithCtx(bg, fmt::format("tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: {}",
                                          st.error()));
      }
    }
    // A channel that could not be rebuilt (an exchange redeclared with another kind, say) is
    // tried again after the backoff's next delay, until it works or the connection ends.
    Context wait_ctx = bg;
    platform::CancelFunc stop_wait;
    if (rebuild) std::tie(wait_ctx, stop_wait) = platform::WithTimeout(bg, SigmoidDelay(attempts++, ceiling));
    // close_ is listed first so that a shutdown wins over a connection event that arrives together
    // with it. Without a pending rebuild the context is the background one, which never ends, so
    // -1 means that the rebuild delay has run out.
    int which = WaitAny(wait_ctx, {close_.get(), on_reconnect.get(), on_close.get()});
    if (which == -1) continue;  // time for the next rebuild attempt
    if (which == 0) break;
    subscribed = false;  // any connection event ends both subscriptions
    if (which == 1) {
      // An error on the reconnect event means the connection has given up repairing itself, so
      // there is nothing left to rebuild on.
      if (auto err = on_reconnect->Err()) {
        log.ErrorfWithCtx(bg, fmt::format("tools rabbitmq Publisher watchReconnect NotifyReconnect failed: {}", *err));
        break;
      }
      // A fresh connection starts the delays from the beginning, however many rebuilds failed on
      // the previous one.
      rebuild = true;
      attempts = 0;
      continue;
    }
    if (auto err = on_close->Err()) {
      log.ErrorfWithCtx(bg, fmt::format("tools rabbitmq Publisher watchReconnect NotifyClose failed: {}", *err));
    }
    break;
  }
  // Set on each way out of the loop, so a publish that is retrying returns its error after its
  // next failed attempt.
  conn_closed_.store(true);
}

}  // namespace tools::rabbitmq
