// Faults on purpose against the real MariaDB: the server stopped in the middle of a stream,
// the server stalled (SIGSTOP) under requests. Each case checks what the client saw and that
// nothing is left over afterwards: no thread, no file descriptor, no MySQL connection.
#include <signal.h>

#include <fstream>

#include "platform/core/executor.h"
#include "tests/integration/mysql_fixture.h"
#include "tests/support/holdings.h"

namespace {

using namespace std::chrono_literals;
using namespace mysql_fixture;
using testing_support::HttpConnection;
using testing_support::Request;

// What the process holds (threads, descriptors) and the test user's sessions on the server.
struct Holdings {
  testing_support::Holdings process;
  int sessions = 0;
  bool operator==(const Holdings&) const = default;
  static Holdings Now() {
    Holdings h;
    h.sessions = Sessions();  // before counting descriptors: its own connection is closed again
    h.process = testing_support::Holdings::Self();
    return h;
  }
  static int Sessions() {
    plugin_service::ConnectParams p{Env("DBM_TEST_MYSQL_USER"), Env("DBM_TEST_MYSQL_PASSWORD"), "127.0.0.1",
                                    Env("DBM_TEST_MYSQL_PORT"), Env("DBM_TEST_MYSQL_DATABASE"), {}};
    auto handle = plugin_service::Handle::Open(p);
    auto conn = (*handle)->Acquire();
    if (!conn) return -1;
    auto n = (*conn)->QueryInt(platform::Context::Background(),
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" +
                                   Env("DBM_TEST_MYSQL_USER") + "' AND ID <> CONNECTION_ID()");
    return n.ok() ? static_cast<int>(*n) : -1;
  }
};

std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  return os << "{" << h.process << ", sessions " << h.sessions << "}";
}

class Faults : public MySQL {
 protected:
  void SetUp() override {
    MySQL::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Exec({"DROP TABLE IF EXISTS fault_rows",
          "CREATE TABLE fault_rows (id INT PRIMARY KEY, c CHAR(120)) SELECT seq AS id, REPEAT('c', 120) AS c "
          "FROM seq_1_to_200000"});
    (void)plugin_service::KillsQueued();  // the killer's thread and descriptor exist from here on
    {
      Server warm;  // the client libraries' one-time set-up happens here, not inside a case
      (void)Request(warm.port, "POST", "/api/v1/load-data",
                    R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 1") + "}");
    }
    base_ = Settled(Holdings{});
  }
  // The holdings once they equal `want` (or stop changing, for an empty `want`) with no task
  // running on the executor.
  static Holdings Settled(const Holdings& want) {
    return testing_support::Settled(Holdings::Now, want, [] { return platform::Workers().Busy() == 0; });
  }
  static void Services(const std::string& command) {
    std::string cmd = "'" + Env("DBM_TEST_SERVICES") + "' " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Lets a server the case stopped (SIGSTOP) run again, however the case ends.
  struct ResumeAtEnd {
    pid_t pid;
    ~ResumeAtEnd() { kill(pid, SIGCONT); }
  };
  static pid_t ServerPid() {
    std::string socket = Env("DBM_TEST_MYSQL_SOCKET");
    std::ifstream in(socket.substr(0, socket.rfind('/')) + "/mariadb.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  Holdings base_;
};

// MariaDB stops while a load-data stream runs: the stream ends with an error line, the service
// keeps answering, and after the restart the next request succeeds (on a new connection; the
// pooled ones died with the server).
TEST_F(Faults, ServerStoppedMidStream) {
  DBM_REQUIRE(!Env("DBM_TEST_SERVICES").empty(), "DBM_TEST_SERVICES not set; run through scripts/test");
  struct Restart {
    ~Restart() {
      if (!restarted) Services("start-mariadb");
    }
    bool restarted = false;
  } restart;
  {
    Server s;
    ASSERT_NE(Request(s.port, "POST", "/api/v1/load-data",
                      R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 1 AS a") + "}")
                  .body.find(R"("complete":true)"),
              std::string::npos);  // one pooled connection
    HttpConnection client(s.port);
    StartLoad(client, "SELECT * FROM fault_rows /*fault-stop*/", "fault-stop", 100);
    ASSERT_EQ(RunningStatements("fault-stop"), 1);
    Services("stop-mariadb");

    auto res = client.ReadResponse();
    EXPECT_EQ(res.status, 200);
    std::string last = res.body.substr(res.body.rfind('\n', res.body.size() - 2) + 1);
    EXPECT_EQ(last.rfind(R"({"data":null,"progress":0,"total":0,"complete":false,"error":")", 0), 0u) << last;
    EXPECT_EQ(last.find(R"("error":"")"), std::string::npos) << last;
    EXPECT_EQ(Request(s.port, "GET", "/api/health-check").status, 200);
    auto refused = Request(s.port, "POST", "/api/v1/get-rows",
                           R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 1") + "}");
    EXPECT_EQ(refused.status, 400) << refused.body;

    Services("start-mariadb");
    restart.restarted = true;
    auto after = Request(s.port, "POST", "/api/v1/load-data",
                         R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 7 AS a") + "}");
    EXPECT_EQ(after.body, R"({"data":[{"a":7}],"progress":0,"total":0,"complete":true,"error":""})"
                          "\n");
  }
  // The fixture's own connections died with the server as well; nothing else may remain.
  Holdings now = Settled(base_);
  EXPECT_EQ(now, base_);
}

// The server stalls (SIGSTOP) under two page requests and two aggregates (these wait in a
// fiber on the I/O threads): the ones whose client leaves end within the KILL's bounds (the
// KILL cannot log in, so the statement's connection is cut), and a stop of the service ends
// the others; nothing hangs, nothing is left over once the server runs again.
TEST_F(Faults, StalledServerUnderGetRows) {
  pid_t pid = ServerPid();
  DBM_REQUIRE(pid > 0, "the MariaDB PID file of scripts/services is missing");
  ResumeAtEnd resume{pid};
  Exec({"DROP TABLE IF EXISTS fault_locked", "CREATE TABLE fault_locked (region VARCHAR(10), price INT)"});
  const std::string body = R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                           Sql("SELECT SLEEP(30) AS s /*fault-stall*/") + R"(,"limit":5})";
  const std::string aggregate = R"({"connect_fields":)" + ConnectFields() +
                                R"(,"rule_group":[{"table_name":["fault_locked"],"column":[{"name":"region"}]}]})";
  auto send = [&](HttpConnection& c, const std::string& path, const std::string& b) {
    c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b);
  };
  {
    // A session of its own holds a write lock, so that the aggregates' statements wait.
    auto locker = plugin_service::Handle::Open(Params());
    ASSERT_TRUE(locker.ok());
    auto lock_conn = (*locker)->Acquire();
    ASSERT_TRUE(lock_conn.ok());
    ASSERT_TRUE((*lock_conn)->Exec(platform::Context::Background(), "LOCK TABLES fault_locked WRITE").ok());
    Server s;
    HttpConnection leaving(s.port), staying(s.port), leaving_aggregate(s.port), staying_aggregate(s.port);
    send(leaving, "/api/v1/get-rows", body);
    send(staying, "/api/v1/get-rows", body);
    send(leaving_aggregate, "/api/v1/aggregate", aggregate);
    send(staying_aggregate, "/api/v1/aggregate", aggregate);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((RunningStatements("fault-stall") < 2 || RunningStatements("`fault_locked`") < 2) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(RunningStatements("fault-stall"), 2);  // the page of each (its count comes after it)
    ASSERT_EQ(RunningStatements("`fault_locked`"), 2);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);

    // The leaving requests have ended once their two connections were closed as killed (the
    // metrics route answers on the I/O threads, stalled server or not).
    auto killed = [&] {
      return Metric(Request(s.port, "GET", "/metrics_v2").body, "mysql_pool_closed_connections_total",
                    {R"(reason="killed")"});
    };
    const double killed_before = killed();
    auto left = std::chrono::steady_clock::now();
    leaving.Close();
    leaving_aggregate.Close();
    while (killed() < killed_before + 2 && std::chrono::steady_clock::now() - left < 15s) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(killed(), killed_before + 2);
    EXPECT_LT(std::chrono::steady_clock::now() - left, 10s) << "a request whose client left did not end";

    auto stopping = std::chrono::steady_clock::now();
    s.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 12s);
    for (HttpConnection* c : {&staying, &staying_aggregate}) {
      auto res = c->ReadResponse();
      EXPECT_NE(res.status, 200) << res.body;
    }
    kill(pid, SIGCONT);
  }  // the lock's session ends
  EXPECT_TRUE(WaitNoneRunning("fault-stall", 10s));
  EXPECT_TRUE(WaitNoneRunning("`fault_locked`", 10s));
  Holdings now = Settled(base_);
  EXPECT_EQ(now, base_);
}

// The server stalls while a returned connection's session is reset: the reset gives up within
// its bound instead of holding its caller, the connection is closed rather than kept, and the
// next caller gets a new one once the server runs again.
TEST_F(Faults, StalledServerDuringAResetClosesTheConnection) {
  pid_t pid = ServerPid();
  DBM_REQUIRE(pid > 0, "the MariaDB PID file of scripts/services is missing");
  ResumeAtEnd resume{pid};
  {
    plugin_service::Pool pool(plugin_service::PoolOptions{});
    auto handle = pool.Lease(Params());
    ASSERT_TRUE(handle.ok());
    auto conn = (*handle)->Acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    const unsigned long first = (*conn)->ServerThreadId();
    ASSERT_TRUE((*conn)->QueryInt(platform::Context::Background(), "SELECT 1").ok());  // the session may have changed
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const auto returned = std::chrono::steady_clock::now();
    conn->reset();  // given back: its reset meets the stalled server
    EXPECT_LT(std::chrono::steady_clock::now() - returned, plugin_service::kResetTimeout + 3s);
    kill(pid, SIGCONT);
    auto next = (*handle)->Acquire();
    ASSERT_TRUE(next.ok()) << next.error().Text();
    EXPECT_NE((*next)->ServerThreadId(), first);
  }
  Holdings now = Settled(base_);
  EXPECT_EQ(now, base_);
}

}  // namespace
