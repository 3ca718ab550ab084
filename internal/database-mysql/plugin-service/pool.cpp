// The pool: connections kept per key, the bound on open ones and the wait at it, reuse and
// the reset before it, idle and lifetime limits; and a request's Handle on one key.
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/database-mysql/plugin-service/pool_key.h"

namespace plugin_service {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

void CloseNative(MYSQL* m, CloseReason reason) {
  Close(m);
  Figures().open.fetch_sub(1, std::memory_order_relaxed);
  Figures().closed[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

// The fields go to the client library as C strings: a NUL would cut one short.
Status CheckParams(const ConnectParams& params) {
  for (const std::string* f : {&params.user, &params.password, &params.host, &params.port, &params.database}) {
    if (f->find('\0') != std::string::npos) return Error::New("invalid DSN: a field holds a NUL character");
  }
  return platform::OkStatus();
}

}  // namespace

MYSQL* PoolKey::TakeIdleLocked(std::unique_lock<std::mutex>& lock) {
  while (!idle.empty()) {
    MYSQL* m = idle.back().m;
    idle.pop_back();
    Figures().idle.fetch_sub(1, std::memory_order_relaxed);
    const bool expired = ExpiredLocked(m);
    if (!expired && StillAlive(m)) return m;
    --open;
    born.erase(m);
    lock.unlock();
    CloseNative(m, expired ? CloseReason::kExpired : CloseReason::kDropped);
    lock.lock();
  }
  return nullptr;
}

void PoolKey::Born(MYSQL* m) {
  std::lock_guard lock(mu);
  born[m] = std::chrono::steady_clock::now();
}

bool PoolKey::ExpiredLocked(MYSQL* m) const {
  if (options.max_lifetime.count() <= 0) return false;
  auto it = born.find(m);
  return it != born.end() && std::chrono::steady_clock::now() - it->second >= options.max_lifetime;
}

MYSQL* PoolKey::TakeIdle() {
  std::unique_lock lock(mu);
  return closed ? nullptr : TakeIdleLocked(lock);
}

Result<MYSQL*> PoolKey::Take(const platform::Context& ctx) {
  // Made at the first wait: most calls find a place at once.
  std::optional<platform::fiber::Waiter> waiter;
  platform::CancelRegistration wake;
  std::unique_lock lock(mu);
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  auto count_wait = [&] {
    if (!waiting_since) return;
    std::chrono::duration<double> waited = std::chrono::steady_clock::now() - *waiting_since;
    Figures().wait_seconds.fetch_add(waited.count(), std::memory_order_relaxed);
  };
  // Leaving without a connection after a wait: a place that came free meanwhile (its wake-up
  // may have been this caller's) goes on to the next waiter.
  auto leave = [&](Error err) -> Result<MYSQL*> {
    count_wait();
    if (waiting_since && (!idle.empty() || open < options.max_open)) WakeOneLocked();
    return err;
  };
  for (;;) {
    if (closed) return leave(Error::New("sql: database is closed"));
    if (MYSQL* m = TakeIdleLocked(lock)) {
      count_wait();
      return m;
    }
    if (!pooled || open < options.max_open) {
      ++open;
      Figures().open.fetch_add(1, std::memory_order_relaxed);
      count_wait();
      return static_cast<MYSQL*>(nullptr);
    }
    if (ctx.Done()) return leave(ctx.Err());
    auto now = std::chrono::steady_clock::now();
    if (!waiting_since) {
      waiting_since = now;
      Figures().waits.fetch_add(1, std::memory_order_relaxed);
      waiter.emplace();
      // Runs at once if the context ended since the check above: the wake-up is kept.
      wake = ctx.OnCancel([&waiter] { waiter->Wake(); });
    } else if (now - *waiting_since >= options.wait_bound) {
      return leave(platform::MakeError<PoolExhausted>(options.max_open, options.wait_bound));
    }
    waiters.push_back(&*waiter);
    lock.unlock();
    (void)waiter->WaitUntil(*waiting_since + options.wait_bound);
    lock.lock();
    std::erase(waiters, &*waiter);  // still there when the deadline or the context ended it
  }
}

void PoolKey::WakeOneLocked() {
  if (waiters.empty()) return;
  waiters.front()->Wake();
  waiters.pop_front();
}

void PoolKey::WakeAllLocked() {
  for (platform::fiber::Waiter* w : waiters) w->Wake();
  waiters.clear();
}

void PoolKey::Unreserve() {
  {
    std::lock_guard lock(mu);
    --open;
    WakeOneLocked();
  }
  Figures().open.fetch_sub(1, std::memory_order_relaxed);
}

void PoolKey::GiveBack(MYSQL* m, bool reusable, bool needs_reset, CloseReason reason) {
  if (reusable && !pooled) {
    reusable = false;
    reason = CloseReason::kUnpooled;
  }
  if (reusable) {
    std::lock_guard lock(mu);
    if (ExpiredLocked(m)) {
      reusable = false;
      reason = CloseReason::kExpired;
    }
  }
  if (reusable && needs_reset) {
    const char* db = params.database.empty() ? nullptr : params.database.c_str();
    // Bounded: a server that does not answer in time gets the connection cut, so the reset
    // fails at once and the connection is closed.
    auto [bound, end] = platform::WithTimeout(platform::Context::Background(), kResetTimeout);
    auto cut = bound.OnCancel([fd = mysql_get_socket(m)] { ::shutdown(fd, SHUT_RDWR); });
    // The server keeps an active role across COM_CHANGE_USER unless the login has a default
    // role of its own: the role goes first, and the login then activates its default.
    static constexpr std::string_view kNoRole = "SET ROLE NONE";
    reusable = RealQuery(m, kNoRole) == 0 && ChangeUser(m, params.user.c_str(), params.password.c_str(), db);
    cut.Release();  // no cut after this (it waits for one under way)
    if (bound.Done()) reusable = false;
    end();
    if (!reusable) reason = CloseReason::kResetFailed;
  }
  {
    std::lock_guard lock(mu);
    if (reusable && (closed || idle.size() >= options.max_idle)) {
      reusable = false;
      reason = closed ? CloseReason::kShutdown : CloseReason::kIdleLimit;
    }
    if (reusable) {
      idle.push_back({m, std::chrono::steady_clock::now()});
      Figures().idle.fetch_add(1, std::memory_order_relaxed);
    } else {
      --open;
      born.erase(m);
    }
    WakeOneLocked();
  }
  if (!reusable) CloseNative(m, reason);
}

bool PoolKey::Reap(std::chrono::steady_clock::time_point cutoff, bool closing) {
  std::vector<MYSQL*> expired;
  bool empty;
  {
    std::lock_guard lock(mu);
    if (closing) closed = true;
    while (!idle.empty() && (closing || idle.front().since < cutoff)) {
      expired.push_back(idle.front().m);
      born.erase(idle.front().m);
      idle.pop_front();
      --open;
    }
    empty = open == 0 && idle.empty();
    if (closing) WakeAllLocked();
  }
  for (MYSQL* m : expired) {
    Figures().idle.fetch_sub(1, std::memory_order_relaxed);
    CloseNative(m, closing ? CloseReason::kShutdown : CloseReason::kIdleTimeout);
  }
  return empty;
}

Pool::Pool(PoolOptions options) : options_(options) {
  if (options_.max_open == 0) options_.max_open = 1;
  if (options_.max_idle > options_.max_open) options_.max_idle = options_.max_open;
  reaper_ = std::thread([this] { ReapIdle(); });
}

Pool::~Pool() {
  Close();
  if (reaper_.joinable()) reaper_.join();
}

void Pool::Close() {
  std::vector<std::shared_ptr<PoolKey>> keys;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    keys.swap(keys_);
  }
  cv_.notify_all();
  for (auto& k : keys) k->Reap({}, /*closing=*/true);
}

void Pool::ReapIdle() {
  // Idle connections close within a quarter of the idle time past it (at least every second).
  const auto period = std::max<std::chrono::milliseconds>(options_.idle_timeout / 4, std::chrono::seconds(1));
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, period, [&] { return closed_; })) {
    std::vector<std::shared_ptr<PoolKey>> keys = keys_;
    lock.unlock();
    const auto cutoff = std::chrono::steady_clock::now() - options_.idle_timeout;
    std::vector<PoolKey*> empty;
    for (auto& k : keys) {
      if (k->Reap(cutoff, false) && k.use_count() == 2) empty.push_back(k.get());  // ours and keys_'
    }
    lock.lock();
    // A key with no connection and no lease is forgotten, so that many short-lived logins do
    // not pile up.
    std::erase_if(keys_, [&](const std::shared_ptr<PoolKey>& k) {
      return std::find(empty.begin(), empty.end(), k.get()) != empty.end() && k.use_count() == 2;
    });
  }
}

Result<std::unique_ptr<Handle>> Pool::Lease(ConnectParams params) {
  if (auto st = CheckParams(params); !st.ok()) return st.error();
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("sql: database is closed");
  for (auto& k : keys_) {
    if (k->params == params) return std::unique_ptr<Handle>(new Handle(k));
  }
  keys_.push_back(std::make_shared<PoolKey>(std::move(params), options_, /*pooled=*/true));
  return std::unique_ptr<Handle>(new Handle(keys_.back()));
}

Result<std::unique_ptr<Handle>> Handle::Open(ConnectParams params) {
  if (auto st = CheckParams(params); !st.ok()) return st.error();
  auto key = std::make_shared<PoolKey>(std::move(params), PoolOptions{}, /*pooled=*/false);
  return std::unique_ptr<Handle>(new Handle(std::move(key)));
}

Handle::~Handle() { (void)Close(); }

const ConnectParams& Handle::params() const { return key_->params; }

Result<std::unique_ptr<Connection>> Handle::Acquire(const platform::Context& ctx) {
  bool reserved;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("sql: database is closed");
    if (kept_) return std::move(kept_);
    reserved = std::exchange(reserved_, false);
  }
  if (!reserved) {
    // A fiber waits at the bound without holding a thread.
    auto taken = key_->Take(ctx);
    if (!taken) return taken.error();
    if (*taken != nullptr) return std::unique_ptr<Connection>(new Connection(key_, *taken));
  }
  // A login runs on the executor: a name lookup blocks, and a TLS handshake's key exchange is
  // computation that would hold a fiber's thread for milliseconds.
  auto m = platform::fiber::BlockingCall([&] { return Connect(key_->params, ctx); });
  if (!m) {
    key_->Unreserve();
    // A login its caller stopped waiting for is no failure of the server's (the caller says
    // what it was: a timeout or a client that left).
    if (!ctx.Done()) CountConnectFailure(m.error());
    return m.error();
  }
  Figures().opened.fetch_add(1, std::memory_order_relaxed);
  key_->Born(*m);
  return std::unique_ptr<Connection>(new Connection(key_, *m));
}

bool Handle::TakeIdle() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (kept_) return true;
  MYSQL* m = key_->TakeIdle();
  if (m == nullptr) return false;
  kept_.reset(new Connection(key_, m));
  return true;
}

Result<bool> Handle::Reserve(const platform::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("sql: database is closed");
    if (kept_ || reserved_) return kept_ != nullptr;
  }
  auto taken = key_->Take(ctx);
  if (!taken) return taken.error();
  std::unique_ptr<Connection> late;  // closed meanwhile: given back at once
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (*taken != nullptr) {
      (closed ? late : kept_).reset(new Connection(key_, *taken));
    } else if (!closed) {
      reserved_ = true;
    }
  }
  if (closed) {
    if (*taken == nullptr) key_->Unreserve();
    return Error::New("sql: database is closed");
  }
  return *taken != nullptr;
}

Status Handle::Ping(const platform::Context& ctx) {
  auto conn = Acquire(ctx);
  if (!conn) return conn.error();
  std::lock_guard lock(mu_);
  if (!closed_ && !kept_) kept_ = std::move(*conn);
  return platform::OkStatus();
}

Status Handle::Close() {
  std::unique_ptr<Connection> kept;
  bool reserved;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    kept = std::move(kept_);
    reserved = std::exchange(reserved_, false);
  }
  if (reserved) key_->Unreserve();  // a place held for a login that never came
  return platform::OkStatus();
}

}  // namespace plugin_service
