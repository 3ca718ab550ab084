/*
 * Keeps one usable broker connection by watching it on a background thread, replacing it when it
 * fails and telling subscribers through one-shot events. NewConnection starts Watch, which blocks
 * until the current connection ends, then calls AttemptReconnect and Broadcast in turn, while
 * callers reach whatever connection is current through the pass-throughs. The flag reconnecting_
 * decides between Close and a repair: whichever sets it first goes ahead, and only a successful
 * repair clears it. Subscriptions are guarded by mu_, the current pointer by current_mu_, and
 * event state by the mutex of the waker.
 */
#include "libs/tools/rabbitmq/connection.h"

#include <fmt/format.h>

#include "libs/tools/backoff.h"

namespace tools::rabbitmq {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

// ---- Event ----------------------------------------------------------------------------

void Event::Offer(std::optional<Error> err) {
  // The first value wins: a second Offer, or one after Close, is dropped silently. Because the
  // state changes under the waker's mutex, a thread in WaitAny either sees it in its check or is
  // already blocked and gets woken.
  std::lock_guard lock(waker_->mu);
  if (has_value_ || closed_) return;
  has_value_ = true;
  value_ = std::move(err);
  waker_->cv.notify_all();
}

void Event::Close() {
  std::lock_guard lock(waker_->mu);
  closed_ = true;
  waker_->cv.notify_all();
}

// Takes no lock, because WaitAny calls it with the waker's mutex already held and a std::mutex
// cannot be locked twice by one thread.
bool Event::Ready() const { return has_value_ || closed_; }
std::optional<Error> Event::Err() const { return value_; }

bool Event::Wait(const Context& ctx) const { return WaitAny(ctx, {this}) == 0; }

int WaitAny(const Context& ctx, const std::vector<const Event*>& events, const std::function<bool()>& extra) {
  if (events.empty()) return -1;
  // Only the first event's waker is waited on, so an event built on a different waker could become
  // ready without waking this thread.
  EventWaker& w = *events.front()->waker();
  // The callback takes the mutex before notifying; otherwise a cancellation could fall between the
  // check of ctx.Done() and the start of the wait, and its wake-up would be lost.
  auto wake = ctx.OnCancel([&w] {
    std::lock_guard lock(w.mu);
    w.cv.notify_all();
  });
  std::unique_lock lock(w.mu);
  int ready = -1;
  w.cv.wait(lock, [&] {
    // Events come before extra and ctx, so a ready event is reported even if ctx has ended as
    // well. The order of the list is a priority: with events 0 and 2 both ready, the result is 0.
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i]->Ready()) {
        ready = static_cast<int>(i);
        return true;
      }
    }
    return (extra && extra()) || ctx.Done();
  });
  return ready;
}

// ---- Connection -----------------------------------------------------------------------

Connection::Connection(std::shared_ptr<amqp::Connection> conn, Factory factory)
    : current_(std::move(conn)), factory_(std::move(factory)), logger_cfg_{tools::logging::StandardError(), nullptr} {
  std::tie(ctx_, cancel_) = platform::WithCancel(Context::Background());
}

std::shared_ptr<Connection> Connection::NewConnection(std::shared_ptr<amqp::Connection> conn, Factory factory,
                                                      const std::vector<Option>& options) {
  std::shared_ptr<Connection> c(new Connection(std::move(conn), std::move(factory)));
  for (const auto& option : options) option(*c);
  c->logger_cfg_.logger = tools::logging::OrStandardError(c->logger_cfg_.logger);
  // The thread gets a raw pointer because a shared_ptr would keep the object alive and its
  // destructor would never run; the destructor joins the thread, so the pointer stays valid.
  // Options are applied first, since Watch reads logger_cfg_ without a lock.
  c->watch_ = std::thread([raw = c.get()] { raw->Watch(); });
  return c;
}

Connection::Option Connection::ConnectionWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](Connection& c) { c.logger_cfg_ = cfg; };
}

Connection::~Connection() {
  // The order matters: the flag makes Watch return without a broadcast, the cancel ends a backoff
  // wait, and the abort ends WaitClosed. Only then can the join finish.
  stopping_.store(true);
  cancel_();
  if (auto cur = Current()) cur->Abort(Error::New("connection released"));
  if (watch_.joinable()) watch_.join();
}

std::shared_ptr<amqp::Connection> Connection::Current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

void Connection::SetCurrent(std::shared_ptr<amqp::Connection> conn) {
  std::lock_guard lock(current_mu_);
  current_ = std::move(conn);
}

std::shared_ptr<Event> Connection::NotifyClose(std::shared_ptr<Event> event) {
  std::lock_guard lock(mu_);
  notify_close_.push_back(event);
  return event;
}

std::shared_ptr<Event> Connection::NotifyReconnect(std::shared_ptr<Event> event) {
  std::lock_guard lock(mu_);
  notify_reconnect_.push_back(event);
  return event;
}

void Connection::Watch() {
  Logger& log = *logger_cfg_.logger;
  for (;;) {
    log.InfofWithCtx(ctx_, "tools rabbitmq Connection watchReconnect start");
    std::shared_ptr<amqp::Connection> cur = Current();
    std::optional<Error> reason = cur ? cur->WaitClosed() : std::optional<Error>(Error::New("no connection"));
    if (stopping_.load()) return;
    if (!reason) {
      Broadcast(ctx_, Kind::kClose, std::nullopt);
      return;
    }
    log.WarningfWithCtx(ctx_, fmt::format("tools rabbitmq Connection watchReconnect NotifyClose failed: {}", *reason));
    Result<Repair> repaired = AttemptReconnect(ctx_);
    if (stopping_.load()) return;
    if (!repaired) {
      log.ErrorfWithCtx(ctx_, fmt::format("tools rabbitmq Connection attemptReconnect failed: {}", repaired.error()));
      Broadcast(ctx_, Kind::kReconnect, repaired.error());
      return;
    }
    if (*repaired == Repair::kClosed) {
      // Closed for good while the connection was already failing: nothing to repair, and
      // waiting on the dead connection again would return at once, forever.
      Broadcast(ctx_, Kind::kClose, std::nullopt);
      return;
    }
    log.InfofWithCtx(ctx_, "tools rabbitmq Connection attemptReconnect reconnected successfully");
    Broadcast(ctx_, Kind::kReconnect, std::nullopt);
  }
}

Result<Connection::Repair> Connection::AttemptReconnect(const Context& ctx) {
  auto backoff = NewBackoff(15s, {BackoffWithLogger(logger_cfg_.logger)});
  bool expected = false;
  // If the flag is already set, Close set it and never clears it, so no dial is made and Watch
  // broadcasts the close instead.
  if (!reconnecting_.compare_exchange_strong(expected, true)) return Repair::kClosed;
  for (;;) {
    if (Status st = backoff->BackoffRetry(ctx); !st.ok()) {
      return platform::Wrap(st.error(), "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    }
    Result<std::shared_ptr<amqp::Connection>> dialed = factory_();
    // A failed dial leaves no current connection, so Channel reports an error instead of using the
    // dead one.
    SetCurrent(dialed.ok() ? *dialed : nullptr);
    if (dialed.ok()) {
      // The new connection is stored before stopping_ is read, while the destructor sets stopping_
      // before it reads the current one. One of the two therefore sees the other and aborts the
      // fresh connection, so Watch cannot block on it.
      if (stopping_.load()) (*dialed)->Abort(Error::New("connection released"));
      reconnecting_.store(false);
      return Repair::kReconnected;
    }
    logger_cfg_.logger->InfofWithCtx(ctx, fmt::format("tools rabbitmq Connection attemptReconnect connectionFactory failed: {}",
                                          dialed.error()));
  }
}

void Connection::Broadcast(const Context& ctx, Kind kind, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Event>> targets = kind == Kind::kClose ? std::move(notify_close_)
                                                                     : std::move(notify_reconnect_);
  // Both lists are emptied whichever kind is sent; events of the other kind are dropped without a
  // value and without being closed.
  notify_close_.clear();
  notify_reconnect_.clear();
  logger_cfg_.logger->InfofWithCtx(ctx, kind == Kind::kClose ? "tools rabbitmq Connection broadcastClose"
                                                             : "tools rabbitmq Connection broadcastReconnect");
  for (const auto& event : targets) {
    event->Offer(err);
    event->Close();
  }
}

void Connection::Close(const Context& ctx) {
  bool expected = false;
  // The flag stays set afterwards, so IsAlive remains false and Watch cannot start a repair, even
  // if closing the connection fails or throws.
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  try {
    std::shared_ptr<amqp::Connection> cur = Current();
    Status st = cur ? cur->Close() : Status(Error::New("no connection"));
    if (!st.ok()) {
      logger_cfg_.logger->ErrorfWithCtx(ctx, fmt::format("tools rabbitmq Connection Close Close failed: {}", st.error()));
    }
  } catch (const std::exception& e) {
    logger_cfg_.logger->ErrorfWithCtx(ctx, fmt::format("tools rabbitmq Connection Close recover: {}", e.what()));
  }
}

Result<std::shared_ptr<amqp::Channel>> Connection::Channel() {
  std::shared_ptr<amqp::Connection> cur = Current();
  if (!cur) return Error::New("no connection");
  return cur->OpenChannel();
}

bool Connection::IsClosed() {
  std::shared_ptr<amqp::Connection> cur = Current();
  return !cur || cur->IsClosed();
}

void Connection::NotifyBlocked(amqp::Connection::BlockedFn fn) {
  if (std::shared_ptr<amqp::Connection> cur = Current()) cur->NotifyBlocked(std::move(fn));
}

std::string Connection::LocalAddr() {
  std::shared_ptr<amqp::Connection> cur = Current();
  return cur ? cur->LocalAddr() : "";
}

}  // namespace tools::rabbitmq
