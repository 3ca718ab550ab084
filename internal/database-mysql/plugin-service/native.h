// The client library as the data source uses it (its header is included here and in the data
// source's own sources only): connecting with the service's options and TLS rules, and
// running a statement and fetching its rows, without blocking a fiber's thread.
#pragma once

#include <mysql.h>
#include <openssl/err.h>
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

// A new connection of `p`, logged in with the non-blocking calls within kConnectTimeoutSeconds
// or by `ctx`'s deadline, whichever comes first; `ctx` ending cuts it short. Never on an event
// loop (asserted): the host name lookup blocks, and the TLS handshake's key exchange is
// computation that would hold the loop for milliseconds.
platform::Result<MYSQL*> Connect(const ConnectParams& p, const platform::Context& ctx);

// The client library's TLS layer tells "would wait" from a failure by the thread's TLS error
// queue, which it never empties: an error left there by an earlier connection on this thread
// (one cut under its statement, or whose server went away) would make the first wait of the
// next call on any connection look like a lost connection. It is emptied before each step.
inline void ClearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The library leaves a connection's socket blocking once its non-blocking login is done, and its
// non-blocking TLS reads would then block: this puts the socket in non-blocking mode for good
// (nothing calls the library's blocking forms afterwards, which would change it back).
void MakeNonBlocking(MYSQL* m);

// Every call on a connection is the client library's non-blocking form, so its socket stays
// non-blocking from the login on (the library's blocking calls would fail on a TLS connection
// whose socket is non-blocking). `Drive` runs one: `start`, then `cont` each time the socket is
// ready. On a fiber, its waits give the thread back to the fiber's loop; elsewhere they poll
// (and assert that the thread is no event loop's).
template <class Start, class Cont>
void Drive(MYSQL* m, Start start, Cont cont) {
  ClearTlsErrors();
  int status = start();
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
    ClearTlsErrors();  // other fibers of this thread ran meanwhile
    status = cont(ready);
  }
}

// The calls the data source makes on a connection, each through Drive.
int RealQuery(MYSQL* m, std::string_view sql);
MYSQL_ROW FetchRow(MYSQL* m, MYSQL_RES* res);
void FreeResult(MYSQL* m, MYSQL_RES* res);
// False when the server refused the change (or the connection failed).
bool ChangeUser(MYSQL* m, const char* user, const char* password, const char* db);
int StmtPrepare(MYSQL* m, MYSQL_STMT* stmt, std::string_view sql);
void StmtClose(MYSQL* m, MYSQL_STMT* stmt);
// Says goodbye to the server (when the socket takes it at once) and frees `m`.
void Close(MYSQL* m);

// An idle connection has nothing to read: a readable socket means the server has closed it
// (wait_timeout, a KILL, a restart) or sent an error that ends the session.
bool StillAlive(MYSQL* m);

}  // namespace plugin_service
