// The connections the pool keeps for one ConnectParams (private to the data source: the pool,
// its handles and its connections share it).
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "internal/database-mysql/plugin-service/native.h"
#include "internal/database-mysql/plugin-service/source_metrics.h"

namespace plugin_service {

// The connections of one key: idle ones (newest at the back) and the count of open ones.
struct PoolKey {
  PoolKey(ConnectParams p, PoolOptions o, bool is_pooled)
      : params(std::move(p)), options(o), pooled(is_pooled) {}

  // An idle connection that is still alive and within its lifetime, else nullptr. Called with
  // `mu` held.
  MYSQL* TakeIdleLocked(std::unique_lock<std::mutex>& lock);

  // A connection just logged in: its lifetime starts.
  void Born(MYSQL* m);

  // True when `m` has lived longer than the pool lets a login be reused (a changed password,
  // a locked or dropped account take effect within that time). Called with `mu` held.
  bool ExpiredLocked(MYSQL* m) const;

  MYSQL* TakeIdle();

  // An idle connection, or nullptr with a place reserved for a new one; waits while the key
  // is at its bound, until `ctx` ends or the wait bound passes. On a fiber the wait suspends
  // it and holds no thread.
  platform::Result<MYSQL*> Take(const platform::Context& ctx);

  // Wakes the longest-waiting caller: a place may have come free. Called with `mu` held.
  void WakeOneLocked();
  void WakeAllLocked();

  // A new connection could not be opened: its reserved place is free again.
  void Unreserve();

  // Takes back a connection: kept idle when `reusable`, within its lifetime and there is room,
  // else closed. A session that may hold state of its holder's (a caller's own SQL ran) drops
  // its role and is logged in again (COM_CHANGE_USER): the next holder finds the login's own state —
  // its default database and roles, the global session variables and sql_mode, no user
  // variables, temporary tables, transaction, locks or prepared statements — and a changed
  // password or a locked account is noticed right there.
  void GiveBack(MYSQL* m, bool reusable, bool needs_reset, CloseReason reason);

  // Closes the idle connections unused since before `cutoff` (all of them once closed).
  // True when the key holds nothing any more.
  bool Reap(std::chrono::steady_clock::time_point cutoff, bool closing);

  const ConnectParams params;
  const PoolOptions options;
  const bool pooled;  // false: a handle of its own; nothing is kept, nothing is bounded
  std::mutex mu;
  std::deque<platform::fiber::Waiter*> waiters;  // at the bound, longest first; guarded by mu
  struct Idle {
    MYSQL* m;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Idle> idle;
  std::unordered_map<MYSQL*, std::chrono::steady_clock::time_point> born;  // open connections' logins
  size_t open = 0;  // in use, idle, or being opened
  bool closed = false;
};

}  // namespace plugin_service
