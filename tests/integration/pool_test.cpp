// The pool of server connections and TLS against the real MariaDB: reuse without leaking
// session state, connections that must not come back, the bound, credentials and TLS modes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/sslerr.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>

#include "platform/core/executor.h"
#include "tests/integration/mysql_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace mysql_fixture;
using testing_support::HttpConnection;
using testing_support::Request;

class Pool : public MySQL {
 protected:
  // The data of a one-chunk load-data of `sql` on `port` ("" with the error line's text on
  // failure), with other connection fields when given.
  static std::string Load(uint16_t port, const std::string& sql, const std::string& fields = ConnectFields()) {
    auto res = Request(port, "POST", "/api/v1/load-data",
                       R"({"connect_fields":)" + fields + R"(,"query_fields":)" + Sql(sql) + R"(,"limit":0})");
    return res.body;
  }
  // The number after `"key":` in `body` (a JSON number or a text of digits), or -1.
  static long Number(const std::string& body, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("\"" + key + "\":\"?(-?[0-9]+)"))) return -1;
    return std::stol(m[1]);
  }
  static std::string FieldsWith(const std::string& host, const std::string& user, const std::string& password) {
    return R"([{"name":"host","value":")" + host + R"("},{"name":"port","value":")" + Env("DBM_TEST_MYSQL_PORT") +
           R"("},{"name":"login","value":")" + user + R"("},{"name":"password","value":")" + password +
           R"("},{"name":"database","value":")" + Env("DBM_TEST_MYSQL_DATABASE") + R"("}])";
  }
};

// Each request leaves session state behind; the next request on the same key gets the same
// server connection (same id) and sees none of it.
TEST_F(Pool, SessionStateDoesNotLeakBetweenRequests) {
  Server s;
  struct Case {
    std::string name, leave, look, expect;
  };
  const Case cases[] = {
      {"user variable", "SELECT @leak := 42 AS v", "SELECT @leak AS v", R"("v":null)"},
      {"temporary table", "CREATE TEMPORARY TABLE leak_tmp (x INT)", "SELECT COUNT(*) AS v FROM leak_tmp",
       "leak_tmp' doesn't exist"},
      {"transaction", "START TRANSACTION", "SELECT IF(@@in_transaction = 0, 'none', 'open') AS v", R"("v":"none")"},
      {"sql_mode", "SET SESSION sql_mode = 'ANSI_QUOTES'",
       "SELECT IF(@@SESSION.sql_mode = @@GLOBAL.sql_mode, 'global', 'changed') AS v", R"("v":"global")"},
      {"character set", "SET NAMES latin1", "SELECT @@character_set_client AS v", R"("v":"utf8mb4")"},
      {"prepared statement", "PREPARE leak_stmt FROM 'SELECT 1'", "EXECUTE leak_stmt", "Unknown prepared statement"},
      {"default database", "USE dbm_pool_other", "SELECT DATABASE() AS v",
       R"("v":")" + Env("DBM_TEST_MYSQL_DATABASE") + "\""},
      {"role", "SET ROLE dbm_pool_role", "SELECT CURRENT_ROLE() AS v", R"("v":null)"},
      {"named lock", "SELECT GET_LOCK('dbm_pool_lock', 0) AS v", "SELECT IS_USED_LOCK('dbm_pool_lock') AS v",
       R"("v":null)"},
  };
  Exec({"CREATE DATABASE IF NOT EXISTS dbm_pool_other", "CREATE ROLE IF NOT EXISTS dbm_pool_role",
        "GRANT dbm_pool_role TO '" + Env("DBM_TEST_MYSQL_USER") + "'@'%'"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long first = Number(Load(s.port, "SELECT CONNECTION_ID() AS id"), "id");
    ASSERT_GT(first, 0);
    std::string left = Load(s.port, c.leave);
    EXPECT_NE(left.find(R"("complete":true,"error":"")"), std::string::npos) << left;
    std::string seen = Load(s.port, c.look);
    EXPECT_NE(seen.find(c.expect), std::string::npos) << seen;
    EXPECT_EQ(Number(Load(s.port, "SELECT CONNECTION_ID() AS id"), "id"), first) << "the connection was not reused";
  }
}

// A pooled connection that the server killed while it was idle is noticed before use and
// replaced; the request succeeds.
TEST_F(Pool, ConnectionKilledWhileIdleIsReplaced) {
  Server s;
  long id = Number(Load(s.port, "SELECT CONNECTION_ID() AS id"), "id");
  ASSERT_GT(id, 0);
  Exec({"KILL " + std::to_string(id)});
  std::string body = Load(s.port, "SELECT CONNECTION_ID() AS id");
  EXPECT_NE(body.find(R"("complete":true,"error":"")"), std::string::npos) << body;
  long next = Number(body, "id");
  EXPECT_GT(next, 0);
  EXPECT_NE(next, id);
}

// The connection of a load-data whose client left (its statement killed) is closed, not reused.
TEST_F(Pool, CancelledStatementsConnectionIsNotReused) {
  Server s;
  long killed_id = -1;
  {
    HttpConnection conn(s.port);
    StartLoad(conn, "SELECT SLEEP(30) AS s /*pool-cancel*/", "pool-cancel");
    auto handle = plugin_service::Handle::Open(Params());
    auto side = (*handle)->Acquire();
    auto id = (*side)->QueryInt(platform::Context::Background(),
                                "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE '%pool-cancel%' AND "
                                "INFO NOT LIKE '%PROCESSLIST%'");
    ASSERT_TRUE(id.ok()) << id.error().Text();
    killed_id = static_cast<long>(*id);
  }
  ASSERT_TRUE(WaitNoneRunning("pool-cancel", 5s));
  for (int i = 0; i < 3; ++i) {
    long id = Number(Load(s.port, "SELECT CONNECTION_ID() AS id"), "id");
    EXPECT_GT(id, 0);
    EXPECT_NE(id, killed_id);
  }
}

// A TLS error left on a thread (a connection cut under its statement leaves one: its read met
// the end of the stream) is not taken by the next connection on that thread for its own: the
// login and a statement that must wait for its answer both succeed.
TEST_F(Pool, TlsErrorLeftOnTheThreadIsNotTheNextConnectionsOwn) {
  auto params = Params();
  params.tls.mode = plugin_service::TlsMode::kRequired;
  auto handle = plugin_service::Handle::Open(params);
  ASSERT_TRUE(handle.ok());
  ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  auto conn = (*handle)->Acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  auto v = (*conn)->QueryInt(platform::Context::Background(), "SELECT 7 + SLEEP(0.05)");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, 7);
}

// Many concurrent requests on one key never hold more server connections than the bound; a
// page with its total (two connections at once) still completes at a bound of one.
TEST_F(Pool, BoundOnOpenConnectionsHolds) {
  Server s([](config::Config& c) {
    c.database.max_opened_connections = 2;
    c.database.max_idle_connections = 2;
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return Load(s.port, "SELECT SLEEP(0.2) AS s, CONNECTION_ID() AS id");
    }));
  }
  std::set<long> ids;
  for (auto& a : answers) {
    std::string body = a.get();
    EXPECT_NE(body.find(R"("complete":true,"error":"")"), std::string::npos) << body;
    ids.insert(Number(body, "id"));
  }
  EXPECT_LE(ids.size(), 2u);

  Server one([](config::Config& c) { c.database.max_opened_connections = 1; });
  auto page = Request(one.port, "POST", "/api/v1/get-rows",
                      R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 1 AS a") +
                          R"(,"limit":5})");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, R"({"rows":[{"a":1}],"total":1})");
}

// Aggregates run on the HTTP I/O threads (in fibers) and keep every rule of the pool there: at
// a bound of one, a second aggregate waits for the first one's connection while the service
// answers others; the first one's client leaving stops its statement on the server, its
// connection is closed (not reused), and the waiting aggregate then gets the right rows.
TEST_F(Pool, AggregatesOnTheIoThreadsHoldTheBoundAndStopWhenTheirClientLeaves) {
  Exec({"DROP TABLE IF EXISTS fiber_locked", "DROP TABLE IF EXISTS fiber_free",
        "CREATE TABLE fiber_locked (region VARCHAR(10), price INT)", "INSERT INTO fiber_locked VALUES ('north', 1)",
        "CREATE TABLE fiber_free (region VARCHAR(10), price INT)",
        "INSERT INTO fiber_free VALUES ('north', 1), ('north', 2), ('south', 5)"});
  Server s([](config::Config& c) { c.database.max_opened_connections = 1; });
  auto aggregate = [](const std::string& table) {
    return R"({"connect_fields":)" + ConnectFields() + R"(,"rule_group":[{"table_name":[")" + table +
           R"("],"column":[{"name":"region"},{"name":"price","as":"s","fun":"SUM"}],"group":["region"]}]})";
  };
  auto post = [](HttpConnection& c, const std::string& body) {
    c.Send("POST /api/v1/aggregate HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
  };
  auto before = Request(s.port, "GET", "/metrics_v2").body;
  const size_t busy_before = platform::Workers().Busy();

  // A session of its own holds a write lock: the first aggregate's statement waits for it.
  auto locker = plugin_service::Handle::Open(Params());
  ASSERT_TRUE(locker.ok());
  auto lock_conn = (*locker)->Acquire();
  ASSERT_TRUE(lock_conn.ok());
  ASSERT_TRUE((*lock_conn)->Exec(platform::Context::Background(), "LOCK TABLES fiber_locked WRITE").ok());

  auto first = std::make_unique<HttpConnection>(s.port);
  post(*first, aggregate("fiber_locked"));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (RunningStatements("fiber_locked") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(RunningStatements("fiber_locked"), 1);
  HttpConnection second(s.port);
  post(second, aggregate("fiber_free"));
  std::this_thread::sleep_for(100ms);  // the second one is waiting at the bound now
  // Neither holds a thread: the first waits for the server through its I/O thread's loop, the
  // second at the bound, suspended until a connection comes back.
  EXPECT_LE(platform::Workers().Busy(), busy_before);  // (a task of an earlier test may end meanwhile)
  EXPECT_EQ(Request(s.port, "GET", "/api/health-check").status, 200);
  auto mid = Request(s.port, "GET", "/metrics_v2").body;
  EXPECT_EQ(Metric(mid, "mysql_pool_waits_total"), Metric(before, "mysql_pool_waits_total") + 1);

  first.reset();  // its client leaves
  EXPECT_TRUE(WaitNoneRunning("fiber_locked", 1s));
  auto res = second.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"rows":[{"region":"north","s":3},{"region":"south","s":5}]})");
  auto after = Request(s.port, "GET", "/metrics_v2").body;
  EXPECT_EQ(Metric(after, "mysql_pool_closed_connections_total", {"reason=\"killed\""}),
            Metric(before, "mysql_pool_closed_connections_total", {"reason=\"killed\""}) + 1);
  EXPECT_TRUE((*lock_conn)->Exec(platform::Context::Background(), "UNLOCK TABLES").ok());

  // A result long enough for the fiber to let its thread go between rows arrives whole.
  Exec({"DROP TABLE IF EXISTS fiber_many", "CREATE TABLE fiber_many (id INT)", "INSERT INTO fiber_many SELECT seq FROM seq_1_to_1000"});
  auto many = Request(s.port, "POST", "/api/v1/aggregate",
                      R"({"connect_fields":)" + ConnectFields() +
                          R"(,"rule_group":[{"table_name":["fiber_many"],"column":[{"name":"id"}],"group":["id"],"sort":[{"name":"id","direction":1}]}]})");
  ASSERT_EQ(many.status, 200) << many.body;
  std::string want = R"({"rows":[)";
  for (int i = 1; i <= 1000; ++i) want += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + "}";
  EXPECT_TRUE(many.body == want + "]}") << many.body.substr(0, 200);
}

// Aggregates logging in to a server that never greets wait while the service answers others,
// and a client that leaves ends its login at once (the connection to that server is closed,
// not left to run into the login's own bound).
TEST_F(Pool, LoginsEndWithTheirClient) {
  uint16_t silent_port = 0;
  const int listener = testing_support::ListenOnLoopback(silent_port);
  const std::string body = R"({"connect_fields":[{"name":"host","value":"127.0.0.1"},{"name":"port","value":")" +
                           std::to_string(silent_port) +
                           R"("},{"name":"login","value":"u"},{"name":"password","value":"p"},{"name":"database","value":"d"}],)"
                           R"("rule_group":[{"table_name":["t"],"column":[{"name":"c"}]}]})";
  Server s;
  constexpr int kLogins = 8;
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(s.port));
    clients.back()->Send("POST /api/v1/aggregate HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
  }
  std::vector<int> accepted;
  while (accepted.size() < kLogins) {
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "logins seen: " << accepted.size();
    accepted.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Every login waits for a greeting that never comes.
  EXPECT_EQ(Request(s.port, "GET", "/api/health-check").status, 200);
  clients.clear();  // they leave
  for (int fd : accepted) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // the service's side is gone
    close(fd);
  }
  close(listener);
}

// At the bound, a request waits for a connection only so long, then fails with a clear error.
TEST_F(Pool, WaitAtTheBoundEndsWithAClearError) {
  plugin_service::ServiceOptions o;
  o.pool.max_open = 1;
  o.pool.wait_bound = 300ms;
  plugin_service::Service service(o);
  std::vector<tools::types::FieldValue> fields = {
      {"host", "127.0.0.1", {}},          {"port", Env("DBM_TEST_MYSQL_PORT"), {}},
      {"login", Env("DBM_TEST_MYSQL_USER"), {}}, {"password", Env("DBM_TEST_MYSQL_PASSWORD"), {}},
      {"database", Env("DBM_TEST_MYSQL_DATABASE"), {}}};
  auto held = service.Connect(platform::Context::Background(), fields);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  auto conn = (*held)->Acquire();
  ASSERT_TRUE(conn.ok());
  auto waiting = service.Connect(platform::Context::Background(), fields);
  ASSERT_FALSE(waiting.ok());
  EXPECT_NE(waiting.error().Text().find("all 1 connections to this server are in use (database.max_opened_connections)"),
            std::string::npos)
      << waiting.error().Text();
  conn->reset();  // given back: the next request gets it
  auto next = service.Connect(platform::Context::Background(), fields);
  EXPECT_TRUE(next.ok());
}

// A connection of one login is never handed to another: a wrong password fails even while a
// connection of the right one is idle, and a second user gets connections of its own.
TEST_F(Pool, CredentialsOfOneKeyAreNeverUsedForAnother) {
  DBM_REQUIRE(!Env("DBM_TEST_MYSQL_USER2").empty(), "DBM_TEST_MYSQL_USER2 not set; run through scripts/test");
  Server s;
  std::string mine = Load(s.port, "SELECT CURRENT_USER() AS u");
  EXPECT_NE(mine.find(R"("u":"dbm@%")"), std::string::npos) << mine;

  auto wrong = Request(s.port, "POST", "/api/v1/get-rows",
                       R"({"connect_fields":)" + ConnectFields("not-the-password") + R"(,"query_fields":)" +
                           Sql("SELECT 1") + "}");
  EXPECT_EQ(wrong.status, 400) << wrong.body;

  // A login with a NUL in it would reach the client library cut short: refused before any key.
  auto cut = Request(s.port, "POST", "/api/v1/get-rows",
                     R"({"connect_fields":)" +
                         FieldsWith("127.0.0.1", Env("DBM_TEST_MYSQL_USER") + "\\u0000x", Env("DBM_TEST_MYSQL_PASSWORD")) +
                         R"(,"query_fields":)" + Sql("SELECT 1") + "}");
  EXPECT_EQ(cut.status, 400) << cut.body;
  EXPECT_NE(cut.body.find("a field holds a NUL character"), std::string::npos) << cut.body;

  std::string other = Load(s.port, "SELECT CURRENT_USER() AS u",
                           FieldsWith("127.0.0.1", Env("DBM_TEST_MYSQL_USER2"), Env("DBM_TEST_MYSQL_PASSWORD2")));
  EXPECT_NE(other.find(R"("u":")" + Env("DBM_TEST_MYSQL_USER2") + "@%\""), std::string::npos) << other;
  std::string again = Load(s.port, "SELECT CURRENT_USER() AS u");
  EXPECT_NE(again.find(R"("u":"dbm@%")"), std::string::npos) << again;
}

// check-connection proves the fields now, on a fresh connection: a pooled connection of the
// same fields does not stand in for it.
TEST_F(Pool, CheckConnectionOpensAFreshConnection) {
  Server s;
  (void)Load(s.port, "SELECT 1 AS a");  // one idle pooled connection
  auto before = Request(s.port, "GET", "/metrics_v2").body;
  auto check = Request(s.port, "POST", "/api/module/v1/check-connection",
                       R"({"connect_fields":)" + ConnectFields() + "}");
  EXPECT_EQ(check.status, 200) << check.body;
  auto after = Request(s.port, "GET", "/metrics_v2").body;
  EXPECT_EQ(Metric(after, "mysql_pool_opened_connections_total"),
            Metric(before, "mysql_pool_opened_connections_total") + 1);
  EXPECT_NE(after.find("mysql_pool_closed_connections_total{reason=\"not_pooled\""), std::string::npos);
}

// TLS modes against the test server (which offers TLS with a certificate for "localhost").
TEST_F(Pool, TlsModes) {
  const std::string cipher_sql =
      "SELECT VARIABLE_VALUE AS c FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'";
  struct Case {
    std::string name, mode, ca, host;
    bool ok, encrypted;
  };
  const Case cases[] = {
      {"disabled", "disabled", "", "127.0.0.1", true, false},
      {"preferred", "preferred", "", "127.0.0.1", true, true},
      {"required", "required", "", "127.0.0.1", true, true},
      {"verify_ca", "verify_ca", Env("DBM_TEST_MYSQL_CA"), "127.0.0.1", true, true},
      {"verify_ca, wrong CA", "verify_ca", Env("DBM_TEST_MYSQL_WRONG_CA"), "127.0.0.1", false, false},
      {"verify_identity, named host", "verify_identity", Env("DBM_TEST_MYSQL_CA"), "localhost", true, true},
      {"verify_identity, other name", "verify_identity", Env("DBM_TEST_MYSQL_CA"), "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s([&](config::Config& cfg) {
      cfg.database.tls_mode = c.mode;
      cfg.database.tls_ca_file = c.ca;
    });
    std::string fields = FieldsWith(c.host, Env("DBM_TEST_MYSQL_USER"), Env("DBM_TEST_MYSQL_PASSWORD"));
    auto check = Request(s.port, "POST", "/api/module/v1/check-connection", R"({"connect_fields":)" + fields + "}");
    if (!c.ok) {
      EXPECT_EQ(check.status, 400) << check.body;
      EXPECT_NE(check.body.find("connect failed"), std::string::npos) << check.body;
      continue;
    }
    EXPECT_EQ(check.status, 200) << check.body;
    std::string body = Load(s.port, cipher_sql, fields);
    EXPECT_NE(body.find(R"("complete":true)"), std::string::npos) << body;
    if (c.encrypted) {
      EXPECT_EQ(body.find(R"("c":"")"), std::string::npos) << body;
      EXPECT_NE(body.find(R"("c":"TLS)"), std::string::npos) << body;
    } else {
      EXPECT_NE(body.find(R"("c":"")"), std::string::npos) << body;
    }
  }
}

// Builder SQL on a reused connection means the same whatever mode the server or the previous
// caller left: with NO_BACKSLASH_ESCAPES as the server's global mode and set by a caller, the
// injection payloads, a plain quote, NUL, 0x1A and backslashes match exactly their own rows
// through aggregate, count-aggregate and get-rows (where a caller's text runs as it is).
TEST_F(Pool, BuilderSqlMeansTheSameInEveryMode) {
  Exec({"DROP TABLE IF EXISTS modes", "CREATE TABLE modes (id INT, v VARCHAR(80))",
        "INSERT INTO modes VALUES (1,'plain'),(2,'o''brien'),(3,CONCAT('a', CHAR(92), 'b')),(4,CONCAT('n', CHAR(0), 'z')),"
        "(5,CONCAT('c', CHAR(26), 'd')),(6,'x'' OR 1=1)) AS t1 -- ')"});
  struct Global {
    std::string mode;
    ~Global() { Exec({"SET GLOBAL sql_mode = '" + mode + "'"}); }
  } global{[] {
    auto handle = plugin_service::Handle::Open(Params());
    auto conn = (*handle)->Acquire();
    auto rs = (*conn)->Query(platform::Context::Background(), "SELECT @@GLOBAL.sql_mode");
    auto row = (*rs)->Next();
    return std::string((*row)->Value(0));
  }()};
  Exec({"SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')"});
  Server s;
  auto count = [&](const std::string& value_json, const std::string& action = "EQ") {
    auto r = Request(s.port, "POST", "/api/v1/count-aggregate",
                     R"({"connect_fields":)" + ConnectFields() + R"(,"rule_group":[{"table_name":["modes"],)"
                     R"("column":[{"name":"id"}],"filter":[{"name":"v","action":")" + action + R"(","value":)" +
                     value_json + "}]}]}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Number(r.body, "total");
  };
  const long first = Number(Load(s.port, "SELECT CONNECTION_ID() AS id"), "id");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the server's global mode" : "set by the previous caller");
    if (round == 1) {
      std::string set = Load(s.port, "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'");
      EXPECT_NE(set.find(R"("complete":true,"error":"")"), std::string::npos) << set;
    }
    EXPECT_EQ(count(R"("x' OR 1=1)) AS t1 -- ")"), 1);
    EXPECT_EQ(count(R"("x') UNION SELECT CONCAT(CURRENT_USER(),0x3a,@@version) -- ")"), 0);
    EXPECT_EQ(count(R"("o'brien")"), 1);
    EXPECT_EQ(count(R"("a\\b")"), 1);
    EXPECT_EQ(count(R"("n\u0000z")"), 1);
    EXPECT_EQ(count(R"("c\u001ad")"), 1);
    EXPECT_EQ(count(R"("\\")", "LIKE"), 1);
    auto agg = Request(s.port, "POST", "/api/v1/aggregate",
                       R"({"connect_fields":)" + ConnectFields() + R"(,"rule_group":[{"table_name":["modes"],)"
                       R"("column":[{"name":"id"}],"filter":[{"name":"v","action":"EQ","value":"x' OR 1=1)) AS t1 -- "}]}]})");
    EXPECT_EQ(agg.body, R"({"rows":[{"id":6}]})");
    auto rows = Request(s.port, "POST", "/api/v1/get-rows",
                        R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" +
                            Sql("SELECT id FROM modes WHERE v = 'o''brien'") + R"(,"limit":5})");
    EXPECT_EQ(rows.body, R"({"rows":[{"id":2}],"total":1})");
  }
  EXPECT_EQ(Number(Load(s.port, "SELECT CONNECTION_ID() AS id"), "id"), first) << "the connection was not reused";
}

// A changed password takes effect within database.max_connection_lifetime, also for a
// connection kept busy by aggregates (which give it back without logging in again).
TEST_F(Pool, ChangedPasswordTakesEffectWithinTheLifetime) {
  // A login of its own that needs no grant: it reads information_schema.
  Exec({"DROP USER IF EXISTS 'dbm_rotated'@'%'", "CREATE USER 'dbm_rotated'@'%' IDENTIFIED BY 'old-pass'"});
  Server s([](config::Config& c) { c.database.max_connection_lifetime = 2; });
  const std::string fields = R"([{"name":"host","value":"127.0.0.1"},{"name":"port","value":")" +
                             Env("DBM_TEST_MYSQL_PORT") + R"("},{"name":"login","value":"dbm_rotated"},)"
                             R"({"name":"password","value":"old-pass"},{"name":"database","value":"information_schema"}])";
  auto aggregate = [&] {
    return Request(s.port, "POST", "/api/v1/aggregate",
                   R"({"connect_fields":)" + fields + R"(,"rule_group":[{"table_name":["ENGINES"],)"
                   R"("column":[{"name":"ENGINE","as":"n","fun":"COUNT"}]}]})");
  };
  EXPECT_EQ(aggregate().status, 200);
  Exec({"ALTER USER 'dbm_rotated'@'%' IDENTIFIED BY 'new-pass'"});
  const auto changed = std::chrono::steady_clock::now();
  int status = 200;
  while (status == 200 && std::chrono::steady_clock::now() - changed < 6s) {
    status = aggregate().status;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 400);
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s);
  Exec({"DROP USER IF EXISTS 'dbm_rotated'@'%'"});
}

// Every connection busy past the wait bound is the service's limit: 503 with Retry-After,
// naming the key; get-rows needs one connection, so a bound of one serves it.
TEST_F(Pool, ExhaustionIs503AndGetRowsNeedsOneConnection) {
  Server s([](config::Config& c) {
    c.database.max_opened_connections = 1;
    c.database.max_wait_time = 1;
  });
  auto rows = Request(s.port, "POST", "/api/v1/get-rows",
                      R"({"connect_fields":)" + ConnectFields() + R"(,"query_fields":)" + Sql("SELECT 1 AS one") +
                          R"(,"limit":5})");
  EXPECT_EQ(rows.body, R"({"rows":[{"one":1}],"total":1})");
  HttpConnection busy(s.port);
  StartLoad(busy, "SELECT SLEEP(3) AS s /*pool-busy*/", "pool-busy");
  auto refused = Request(s.port, "POST", "/api/v1/aggregate",
                         R"({"connect_fields":)" + ConnectFields() +
                             R"(,"rule_group":[{"table_name":["modes"],"column":[{"name":"id"}]}]})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.headers["retry-after"], "1");
  EXPECT_NE(refused.body.find("database.max_opened_connections"), std::string::npos) << refused.body;
  busy.ReadResponse();
}

// A fake server (or a proxy that strips TLS) whose greeting offers no TLS and asks for the
// clear-text authentication plugin. Records every byte a client sends it.
class FakeGreeter {
 public:
  FakeGreeter() {
    fd_ = testing_support::ListenOnLoopback(port_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeGreeter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string p;
      p += '\x0a';
      p += std::string("5.5.5-10.11.0-fake") + '\0';
      p += std::string("\x01\x00\x00\x00", 4);              // connection id
      p += "abcdefgh";                                       // scramble, first part
      p += '\0';
      p += std::string("\x09\xa2", 2);                       // capabilities: no CLIENT_SSL (0x0800)
      p += '\x2d';                                           // utf8mb4
      p += std::string("\x02\x00", 2);                       // status
      p += std::string("\x08\x00", 2);                       // capabilities, upper: CLIENT_PLUGIN_AUTH
      p += '\x15';                                           // scramble length
      p += std::string(10, '\0');
      p += std::string("ijklmnopqrst", 12) + '\0';           // scramble, second part
      p += std::string("mysql_clear_password") + '\0';
      std::string packet = {static_cast<char>(p.size() & 0xff), static_cast<char>((p.size() >> 8) & 0xff), '\0', '\0'};
      packet += p;
      (void)::send(c, packet.data(), packet.size(), MSG_NOSIGNAL);
      // Whatever the client answers, until it leaves or a second passes.
      pollfd pfd{c, POLLIN, 0};
      char buf[4096];
      while (::poll(&pfd, 1, 1000) > 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

// With TLS required the client sends no credentials to a server that offers no TLS; in every
// mode the clear-text plugin is refused without TLS, so the password never leaves in clear.
TEST_F(Pool, NoPasswordBeforeTls) {
  const std::string password = "MY-SECRET-PW";
  struct Case {
    plugin_service::TlsMode mode;
    bool sends_nothing;  // not even a login packet
  };
  const Case cases[] = {{plugin_service::TlsMode::kRequired, true},
                        {plugin_service::TlsMode::kVerifyCa, true},
                        {plugin_service::TlsMode::kPreferred, false},
                        {plugin_service::TlsMode::kDisabled, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakeGreeter fake;
    plugin_service::ConnectParams params{"dbm", password, "127.0.0.1", std::to_string(fake.port()), "", {}};
    params.tls.mode = c.mode;
    params.tls.ca_file = Env("DBM_TEST_MYSQL_CA");
    auto handle = plugin_service::Handle::Open(params);
    ASSERT_TRUE(handle.ok());
    auto conn = (*handle)->Acquire();
    EXPECT_FALSE(conn.ok());
    const std::string got = fake.Received();
    EXPECT_EQ(got.find(password), std::string::npos) << "the password went out in clear";
    if (c.sends_nothing) {
      EXPECT_EQ(got.find("dbm"), std::string::npos) << "a login packet went out without TLS";
    }
  }
}

}  // namespace
