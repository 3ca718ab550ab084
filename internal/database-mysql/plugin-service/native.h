// The client library as the data source uses it (its header is included here and in the data
// source's own sources only): connecting with the service's options and TLS rules, and
// running a statement and fetching its rows, without blocking a fiber's thread.
#pragma once

#include <mysql.h>
#include <poll.h>

#include <chrono>
#include <string_view>

#include "internal/database-mysql/plugin-service/mysql.h"
#include "platform/core/fiber.h"

namespace plugin_service {

inline MYSQL* M(void* p) { return static_cast<MYSQL*>(p); }
inline MYSQL_RES* R(void* p) { return static_cast<MYSQL_RES*>(p); }

// The library's last error on `m` as a MySQLError.
platform::Error ErrorOf(MYSQL* m);

constexpr unsigned kConnectTimeoutSeconds = 20;

platform::Result<unsigned> PortOf(const ConnectParams& p);

// The options every connection of `p` gets: utf8mb4, TCP (never a local socket, also for
// "localhost"), no LOAD DATA LOCAL, the authentication plugins allowed, and the TLS settings.
void ApplyOptions(MYSQL* m, const ConnectParams& p);

inline bool TlsRequired(TlsMode mode) { return mode != TlsMode::kDisabled && mode != TlsMode::kPreferred; }

// Looks at the server's greeting, still unread in the socket, before the client library
// answers it: true when the server offers TLS (CLIENT_SSL) or the bytes are no greeting the
// library would answer with credentials (an error packet, which it reports itself).
platform::Result<bool> GreetingOffersTls(int fd, std::chrono::steady_clock::time_point deadline);

// A new connection of `p`, logged in (within `timeout_seconds`), with the non-blocking calls
// enabled.
platform::Result<MYSQL*> Connect(const ConnectParams& p, unsigned timeout_seconds);

// Runs a client library call in its non-blocking form (`start`, then `cont` each time the
// connection's socket is ready): on a fiber, its waits leave the thread to the fiber's host.
template <class T, class Start, class Cont>
T Drive(MYSQL* m, Start start, Cont cont) {
  T ret{};
  int status = start(&ret);
  while (status != 0) {
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    short got = platform::fiber::WaitFd(mysql_get_socket(m), events);
    int ready = 0;
    if (got & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
    if (got & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
    if (got & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    status = cont(&ret, ready);
  }
  return ret;
}

// mysql_real_query, without blocking a fiber's thread (the socket is non-blocking then).
int RealQuery(MYSQL* m, std::string_view sql);

// mysql_fetch_row, without blocking a fiber's thread (the socket is non-blocking then).
MYSQL_ROW FetchRow(MYSQL* m, MYSQL_RES* res);

// An idle connection has nothing to read: a readable socket means the server has closed it
// (wait_timeout, a KILL, a restart) or sent an error that ends the session.
bool StillAlive(MYSQL* m);

}  // namespace plugin_service
