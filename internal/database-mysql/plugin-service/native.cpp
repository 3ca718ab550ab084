#include "internal/database-mysql/plugin-service/native.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <thread>

namespace plugin_service {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

void RestrictAuth(MYSQL* m, TlsMode mode);

// Waits until `fd` is ready for `events` or `deadline` passes: poll's revents, or 0 at the
// deadline. Blocks its thread (never an event loop's: asserted).
short PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  platform::fiber::AssertMayBlock("poll");
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// The authentication plugins a connection may use. The clear-text ones (mysql_clear_password,
// and dialog, which PAM uses) send the password as it is: only where the client library
// itself refuses to log in without TLS (verify_identity, which checks the certificate).
void RestrictAuth(MYSQL* m, TlsMode mode) {
  static constexpr const char* kHashing =
      "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";
  static const std::string kWithClearText = std::string(kHashing) + ",mysql_clear_password,dialog";
  mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, mode == TlsMode::kVerifyIdentity ? kWithClearText.c_str() : kHashing);
}

// Connects `m` with the client library's non-blocking calls by `deadline`; `ctx` ending cuts
// the connection under way (a login runs on a worker thread: its waits block it). With
// `check_tls`, the server's greeting is looked at before the library answers it: where TLS is
// required, a server (or a proxy that strips TLS from the greeting) that offers none gets no
// login packet at all. The check runs at the library's first wait (for the TCP connect, or for
// the greeting); a greeting that is already there when the library first reads (a local server
// that greets at once) is answered without one, which is why the clear-text plugins stay off in
// these modes.
Status ConnectNonBlocking(MYSQL* m, const char* host, const ConnectParams& p, const char* db, unsigned port,
                          platform::Clock::time_point deadline, const platform::Context& ctx, bool check_tls) {
  MYSQL* ret = nullptr;
  bool checked = !check_tls;
  ClearTlsErrors();
  int status = mysql_real_connect_start(&ret, m, host, p.user.c_str(), p.password.c_str(), db, port, nullptr, 0);
  platform::CancelRegistration cut;
  if (status != 0) {
    // The socket exists from the first wait on, and outlives this registration.
    cut = ctx.OnCancel([fd = mysql_get_socket(m)] { ::shutdown(fd, SHUT_RDWR); });
  }
  while (status != 0) {
    const int fd = mysql_get_socket(m);
    if (!checked && (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE)) != 0) {
      checked = true;
      // The TCP connect may be under way: let it finish, then look at the greeting.
      if ((status & MYSQL_WAIT_WRITE) != 0 && PollUntil(fd, POLLOUT, deadline) == 0) {
        return Error::New("no connection to the server in time");
      }
      auto offers = GreetingOffersTls(fd, deadline);
      if (!offers) return offers.error();
      if (!*offers) return Error::New("TLS is required (database.tls_mode), but the server does not offer it");
    }
    short events = 0;
    if (status & MYSQL_WAIT_READ) events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
    const short got = PollUntil(fd, events, deadline);
    int ready = 0;
    if (got == 0) {
      ready = MYSQL_WAIT_TIMEOUT;
    } else {
      if (got & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (got & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
      if (got & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    }
    ClearTlsErrors();
    status = mysql_real_connect_cont(&ret, m, ready);
  }
  if (ret == nullptr) return ErrorOf(m);
  return platform::OkStatus();
}

}  // namespace

Error ErrorOf(MYSQL* m) {
  return platform::MakeError<MySQLError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

Result<unsigned> PortOf(const ConnectParams& p) {
  if (p.port.empty()) return Error::New("dial tcp " + p.host + ":: missing port in address");
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.port.data(), p.port.data() + p.port.size(), port);
  if (ec != std::errc() || end != p.port.data() + p.port.size() || port == 0 || port > 65535) {
    return Error::New("dial tcp: unknown port \"" + p.port + "\"");
  }
  return port;
}

void ApplyOptions(MYSQL* m, const ConnectParams& p) {
  RestrictAuth(m, p.tls.mode);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned no = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  const TlsMode mode = p.tls.mode;
  if (mode == TlsMode::kDisabled) return;
  // With TLS asked for and no CA given, the library uses TLS when the server offers it and
  // checks no certificate; `kRequired` is checked after the handshake.
  my_bool yes = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
  if (mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyIdentity) {
    if (p.tls.ca_file.empty()) {
      mysql_options(m, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs");
    } else {
      mysql_options(m, MYSQL_OPT_SSL_CA, p.tls.ca_file.c_str());
    }
  }
  my_bool verify_host = mode == TlsMode::kVerifyIdentity ? 1 : 0;
  mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_host);
}

Result<bool> GreetingOffersTls(int fd, std::chrono::steady_clock::time_point deadline) {
  constexpr unsigned kClientSsl = 0x0800;
  std::string peeked(4096 + 4, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("no greeting from the server in time");
    if (PollUntil(fd, POLLIN, deadline) == 0) continue;
    const ssize_t n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // closed: the library reports it
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(peeked.data());
    if (n >= 4) {
      const size_t length = b[0] | (b[1] << 8) | (b[2] << 16);
      if (length > 4096) return false;  // no greeting is that long
      if (static_cast<size_t>(n) >= 4 + length) {
        const unsigned char* payload = b + 4;
        if (length == 0 || payload[0] != 10) return true;  // an error packet, or no protocol we speak
        size_t at = 1;
        while (at < length && payload[at] != 0) ++at;  // the server's version text
        at += 1 + 4 + 8 + 1;                            // its end, thread id, scramble, filler
        if (at + 2 > length) return false;
        return ((payload[at] | (payload[at + 1] << 8)) & kClientSsl) != 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the rest of the greeting is on its way
  }
}

Result<MYSQL*> Connect(const ConnectParams& p, const platform::Context& ctx) {
  // The library looks a host name up in its first step, blocking, and the TLS handshake is
  // computation of milliseconds: never on an event loop.
  platform::fiber::AssertMayBlock("logging in to a MySQL server");
  if (ctx.Done()) return ctx.Err();
  auto deadline = platform::Clock::now() + std::chrono::seconds(kConnectTimeoutSeconds);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto port = PortOf(p);
  if (!port) return port.error();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error::New("mysql_init failed: out of memory");
  ApplyOptions(m, p);
  unsigned timeout_seconds = kConnectTimeoutSeconds;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_seconds);
  // Every call on the connection is the non-blocking form (Drive), this login included.
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  const char* host = p.host.empty() ? "127.0.0.1" : p.host.c_str();
  const char* db = p.database.empty() ? nullptr : p.database.c_str();
  // No CLIENT_MULTI_STATEMENTS: one statement per call.
  if (auto st = ConnectNonBlocking(m, host, p, db, *port, deadline, ctx, TlsRequired(p.tls.mode)); !st.ok()) {
    mysql_close(m);
    return st.error();
  }
  if (p.tls.mode != TlsMode::kDisabled && p.tls.mode != TlsMode::kPreferred && mysql_get_ssl_cipher(m) == nullptr) {
    Close(m);
    return Error::New("TLS is required (database.tls_mode), but the server does not offer it");
  }
  MakeNonBlocking(m);
  return m;
}

void MakeNonBlocking(MYSQL* m) {
  if (const int fd = mysql_get_socket(m); fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

int RealQuery(MYSQL* m, std::string_view sql) {
  int ret = 0;
  Drive(m, [&] { return mysql_real_query_start(&ret, m, sql.data(), sql.size()); },
        [&](int ready) { return mysql_real_query_cont(&ret, m, ready); });
  return ret;
}

MYSQL_ROW FetchRow(MYSQL* m, MYSQL_RES* res) {
  MYSQL_ROW row = nullptr;
  Drive(m, [&] { return mysql_fetch_row_start(&row, res); }, [&](int ready) { return mysql_fetch_row_cont(&row, res, ready); });
  return row;
}

void FreeResult(MYSQL* m, MYSQL_RES* res) {
  Drive(m, [&] { return mysql_free_result_start(res); }, [&](int ready) { return mysql_free_result_cont(res, ready); });
}

bool ChangeUser(MYSQL* m, const char* user, const char* password, const char* db) {
  my_bool failed = 0;
  Drive(m, [&] { return mysql_change_user_start(&failed, m, user, password, db); },
        [&](int ready) { return mysql_change_user_cont(&failed, m, ready); });
  return failed == 0;
}

int StmtPrepare(MYSQL* m, MYSQL_STMT* stmt, std::string_view sql) {
  int ret = 0;
  Drive(m, [&] { return mysql_stmt_prepare_start(&ret, stmt, sql.data(), sql.size()); },
        [&](int ready) { return mysql_stmt_prepare_cont(&ret, stmt, ready); });
  return ret;
}

void StmtClose(MYSQL* m, MYSQL_STMT* stmt) {
  my_bool failed = 0;
  Drive(m, [&] { return mysql_stmt_close_start(&failed, stmt); },
        [&](int ready) { return mysql_stmt_close_cont(&failed, stmt, ready); });
}

void Close(MYSQL* m) {
  // The goodbye is a few bytes the socket takes at once; if it would wait (a server that
  // stopped reading), the socket is cut so that the library finishes without waiting.
  int status = mysql_close_start(m);
  if (status == 0) return;
  if (const int fd = mysql_get_socket(m); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  while (status != 0) status = mysql_close_cont(m, MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
}

bool StillAlive(MYSQL* m) {
  pollfd p{mysql_get_socket(m), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

std::string MySQLError::Text() const {
  return "Error " + std::to_string(number_) + " (" + sql_state_ + "): " + message_;
}

std::optional<TlsMode> ParseTlsMode(std::string_view text) {
  if (text == "disabled") return TlsMode::kDisabled;
  if (text == "preferred") return TlsMode::kPreferred;
  if (text == "required") return TlsMode::kRequired;
  if (text == "verify_ca") return TlsMode::kVerifyCa;
  if (text == "verify_identity") return TlsMode::kVerifyIdentity;
  return std::nullopt;
}

void LibraryInit() { mysql_library_init(0, nullptr, nullptr); }
void LibraryEnd() { mysql_library_end(); }

}  // namespace plugin_service
