// The fixture of the MySQL data source tests: the real MariaDB of scripts/services, the service
// in process on a free port, and helpers that talk to the server directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/database-mysql/plugin-service/plugin_service.h"
#include "internal/database-mysql/plugin-use-case/use_case.h"
#include "internal/di/components.h"
#include "libs/query-builder/builder/builder.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "tests/support/prerequisite.h"
#include "tests/support/http_client.h"
#include "tests/support/metrics.h"

namespace mysql_fixture {

using namespace std::chrono_literals;
using testing_support::HttpConnection;
using testing_support::Metric;
using testing_support::Request;

// Runs the service in process against a live MariaDB whose port and login come from environment
// variables, where an unset one reads as an empty string. SetUpTestSuite starts one Server that
// the suite shares through server_; a test that needs other settings or a stop of its own starts
// another. Tests post JSON built with ConnectFields and Sql, then check the effect on the database
// over direct connections opened with Params. A marker comment inside the SQL ties a request to
// its statement, which StartLoad and WaitNoneRunning follow in the process list.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The service in process, on a free port. `tweak` adjusts the configuration first; `Stop`
// stops it as a signal does (the base context ends, then the server shuts down).
struct Server {
  explicit Server(const std::function<void(config::Config&)>& tweak = {}) {
    cfg.http.host = "127.0.0.1";
    cfg.http.port = 0;
    if (tweak) tweak(cfg);
    components.SetDataSourceFactory(di::Components::MySQLDataSource());
    auto& server = components.Server();
    // Port 0 lets the system choose a port, so the number can be read only after the socket is
    // bound.
    EXPECT_TRUE(server.Listen().ok());
    port = server.Port();
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    stop = cancel;
    // The init-capture gives the thread its own copy of ctx, because the structured binding ends
    // with the constructor.
    thread = std::thread([this, ctx = ctx] { (void)components.Server().Start(ctx); });
  }
  ~Server() { Stop(); }
  void Stop() {
    // After the join the thread is no longer joinable, so the destructor may call Stop again after
    // a test has done so.
    if (!thread.joinable()) return;
    stop();
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 10s);
    (void)components.Server().Shutdown(ctx);
    thread.join();
  }
  config::Config cfg;
  // Declared after cfg, which it is built from, so cfg is constructed first and destroyed last.
  di::Components components{cfg};
  uint16_t port = 0;
  platform::CancelFunc stop;
  std::thread thread;
};

class MySQL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a port server_ stays null, and the requirement in SetUp reports it before a test
    // body runs.
    if (Env("DBM_TEST_MYSQL_PORT").empty()) return;
    plugin_service::LibraryInit();
    auto& sys = tools::system_logger::SystemLogger::Instance();
    sys.SetEntry(tools::system_logger::NewSystemLogger("database-mysql", 0, "2.9.1", 0, {}));
    server_ = new Server();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    DBM_REQUIRE(server_ != nullptr, "DBM_TEST_MYSQL_* not set; run through scripts/test");
  }

  static std::string ConnectFields(const std::string& password = Env("DBM_TEST_MYSQL_PASSWORD")) {
    return R"([{"name":"host","value":"127.0.0.1"},{"name":"port","value":")" + Env("DBM_TEST_MYSQL_PORT") +
           R"("},{"name":"login","value":")" + Env("DBM_TEST_MYSQL_USER") + R"("},{"name":"password","value":")" +
           password + R"("},{"name":"database","value":")" + Env("DBM_TEST_MYSQL_DATABASE") + R"("}])";
  }
  static std::string Sql(const std::string& sql) {
    std::string escaped;
    for (char c : sql) {
      // Escapes for JSON only: SELECT "a" goes out as SELECT \"a\". The text must hold no raw
      // control characters, since JSON strings do not allow them.
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return R"([{"name":"sql","value":")" + escaped + R"("}])";
  }
  static plugin_service::ConnectParams Params() {
    return {Env("DBM_TEST_MYSQL_USER"), Env("DBM_TEST_MYSQL_PASSWORD"), "127.0.0.1", Env("DBM_TEST_MYSQL_PORT"),
            Env("DBM_TEST_MYSQL_DATABASE"), {}};
  }
  // Runs setup statements on a connection of its own.
  static void Exec(const std::vector<std::string>& statements) {
    // One connection runs the whole list, so a SET SESSION holds for the statements after it. A
    // failed ASSERT leaves Exec, not the test that called it.
    auto handle = plugin_service::Handle::Open(Params());
    ASSERT_TRUE(handle.ok());
    auto conn = (*handle)->Acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    for (const auto& s : statements) {
      auto st = (*conn)->Exec(platform::Context::Background(), s);
      ASSERT_TRUE(st.ok()) << s << ": " << st.error().Text();
    }
  }
  // The oracle: one integer computed by hand-written SQL on the same server.
  static int64_t OracleInt(const std::string& sql) {
    auto handle = plugin_service::Handle::Open(Params());
    auto conn = (*handle)->Acquire();
    auto n = (*conn)->QueryInt(platform::Context::Background(), sql);
    EXPECT_TRUE(n.ok()) << sql << ": " << n.error().Text();
    return n.ok() ? *n : -1;
  }
  // Statements of the test user still running (other than this query).
  static int RunningStatements(const std::string& fragment) {
    auto handle = plugin_service::Handle::Open(Params());
    auto conn = (*handle)->Acquire();
    // The second condition leaves out this query, whose own text holds the fragment too. A failed
    // count gives -1, which ends the polling loops below without passing for zero.
    auto n = (*conn)->QueryInt(platform::Context::Background(),
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%" + fragment +
                                   "%' AND INFO NOT LIKE '%PROCESSLIST%'");
    return n.ok() ? static_cast<int>(*n) : -1;
  }
  static testing_support::HttpResponse Post(const std::string& path, const std::string& body) {
    return Request(server_->port, "POST", path, body);
  }
  // Sends a load-data request on `conn` and waits until its statement (found by `marker`)
  // runs on the server.
  static void StartLoad(HttpConnection& conn, const std::string& sql, const std::string& marker, int limit = 1) {
    std::string body = R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql(sql) +
                       R"(,"limit":)" + std::to_string(limit) + "}";
    conn.Send("POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    // Running out of time is not reported here, so callers assert RunningStatements themselves.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (RunningStatements(marker) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  static bool WaitNoneRunning(const std::string& marker, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (RunningStatements(marker) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return RunningStatements(marker) == 0;
  }
  static inline Server* server_ = nullptr;
};

}  // namespace mysql_fixture

