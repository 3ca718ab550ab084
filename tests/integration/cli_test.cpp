// The command line, configuration layers and log format, through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <mutex>
#include <thread>

#include "libs/tools/rabbitmq/amqp.h"
#include "platform/http/http.h"
#include "tests/integration/process.h"
#include "tests/support/holdings.h"
#include "tests/support/http_client.h"
#include "tests/support/metrics.h"
#include "tests/support/prerequisite.h"
#include "tests/support/test_broker.h"

namespace {

using namespace std::chrono_literals;
using testing_support::kUnset;
using testing_support::Metric;
using testing_support::Request;
using testing_support::RunProcess;
using testing_support::TestBroker;

namespace fs = std::filesystem;

// A port that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel chooses an unused loopback port, and getsockname
  // below reads back which one it was.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket must be closed before the service can bind the port. From here until then nothing
  // reserves it, so callers ask for a port right before they start the service.
  close(fd);
  return ntohs(addr.sin_port);
}

// The fixture gives a test a scratch directory and a map of environment variables for the
// processes it starts. Tests change env before RunProcess or Child; the test process's own
// environment stays as it is.
struct Cli : ::testing::Test {
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart. Tests within one process
    // share the path one after another, so TearDown has to remove it or a later test would read an
    // earlier log.
    dir = fs::temp_directory_path() / ("dbm-cli-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Only dir itself is created. The log subdirectory is left to the service, and the tests that
    // read service.log depend on it being made.
    env["VELTRANA_PLUGIN_MYSQL_LOG_PATH"] = (dir / "log" / "service.log").string();
    // A clean environment for the variables the service reads.
    for (const char* suffix : {"HTTP_PORT", "HTTP_HOST", "RABBIT_MQ_PASSWORD", "LOG_LVL"}) {
      env[std::string("VELTRANA_PLUGIN_MYSQL_") + suffix] = kUnset;
    }
  }
  void TearDown() override { fs::remove_all(dir); }
  // A second call overwrites the first file, since the name is fixed. The temporary stream is
  // flushed and closed at the end of its statement, so the content is complete on disk before the
  // path is returned.
  std::string ConfigFile(const std::string& body) {
    std::string path = (dir / "config.json").string();
    std::ofstream(path) << body;
    return path;
  }
  // A shell line that starts `run`, waits for its first output line, sends SIGTERM and
  // passes on the output and the exit status.
  std::string RunThenTerm() {
    // The loop polls 200 times at 0.05 s, so it waits about 10 s at most and then sends the signal
    // anyway. The status of wait is saved in rc because cat would replace it. Standard error is
    // not redirected and so arrives in the result's err, apart from the log lines in out.
    std::string out = (dir / "run.out").string();
    return "'" + std::string(DBM_BINARY) + "' run >'" + out + "' & pid=$!; " +
           "for i in $(seq 200); do grep -q Running '" + out + "' && break; sleep 0.05; done; " +
           "kill -TERM $pid; wait $pid; rc=$?; cat '" + out + "'; exit $rc";
  }
  fs::path dir;
  std::map<std::string, std::string> env;
};

TEST_F(Cli, VersionPrintsAfterTheConfigLine) {
  auto r = RunProcess(DBM_BINARY, {"version"}, env);
  EXPECT_EQ(r.exit_status, 0);
  // The whole of standard output is compared, so the config line has to go to standard error. A
  // script that captures the version then gets nothing else.
  EXPECT_EQ(r.out, "Version: 2.9.1\n");
  EXPECT_NE(r.err.find("Using config file: /etc/veltrana/platform/plugins/database-mysql/config.json"),
            std::string::npos)
      << r.err;
}

TEST_F(Cli, EchoHeaderAndFormats) {
  // The password is set only so that the loop at the end can show that none of the three formats
  // prints it.
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PASSWORD"] = "hunter2";
  std::string path = ConfigFile(R"({"http":{"port":7000}})");
  const std::string header =
      "ENV prefix: veltrana_plugin_mysql \n"
      "Default config path: /etc/veltrana/platform/plugins/database-mysql/config.json\n";
  auto json = RunProcess(DBM_BINARY, {"--config", path, "echo"}, env);
  EXPECT_EQ(json.exit_status, 0);
  // rfind with position 0 can match only at the very start, so this is a prefix test: the two
  // header lines come first and the JSON follows with no gap.
  EXPECT_EQ(json.out.rfind(header + "{\n    \"DiscoveryID\": 0,\n    \"database\": {\n", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("\"port\": 7000"), std::string::npos);
  EXPECT_EQ(json.out.substr(json.out.size() - 3), "\n}\n");
  // The format name is matched with its letter case: "Yaml" is not taken as yaml and gives the
  // same output as the JSON default, without an error. The run also shows that --config is
  // accepted after the command as well as before it.
  EXPECT_EQ(RunProcess(DBM_BINARY, {"echo", "--format", "Yaml", "--config", path}, env).out, json.out);

  auto envfmt = RunProcess(DBM_BINARY, {"echo", "--format", "env"}, env);
  EXPECT_NE(envfmt.out.find("\nVELTRANA_PLUGIN_MYSQL_HTTP_PORT=6053\n"), std::string::npos) << envfmt.out;
  EXPECT_NE(envfmt.out.find("\nVELTRANA_PLUGIN_MYSQL_RABBIT_MQ_USER=guest\n"), std::string::npos);
  EXPECT_NE(envfmt.out.find("\nVELTRANA_PLUGIN_MYSQL_HTTP_MAX_ACTIVE_REQUESTS=512\n"), std::string::npos);
  EXPECT_NE(envfmt.out.find("\nVELTRANA_PLUGIN_MYSQL_DATABASE_TLS_MODE=preferred\n"), std::string::npos);
  // 32 leaves, one line each, plus the two header lines and the final line break.
  EXPECT_EQ(std::count(envfmt.out.begin(), envfmt.out.end(), '\n'), 2 + 32 + 1);

  auto yaml = RunProcess(DBM_BINARY, {"echo", "--format", "yaml"}, env);
  EXPECT_NE(yaml.out.find("\nhttp:\n    host: \"127.0.0.1\"\n"), std::string::npos) << yaml.out;
  for (const auto* out : {&json.out, &envfmt.out, &yaml.out}) {
    EXPECT_EQ(out->find("hunter2"), std::string::npos);
  }
}

// README's configuration table and the package's sample file list every key the service
// reads, with the names and defaults `echo` prints: neither can drift from the code.
TEST_F(Cli, ConfigurationReferenceMatchesTheCode) {
  env["VELTRANA_PLUGIN_MYSQL_LOG_PATH"] = kUnset;  // the defaults, as documented
  // A config file that does not exist is no error: the service falls back to its defaults and
  // exits with 0. Naming such a path keeps a file installed on the test machine from changing the
  // values compared below.
  auto envfmt = RunProcess(DBM_BINARY, {"echo", "--format", "env", "--config", "/nonexistent/config.json"}, env);
  ASSERT_EQ(envfmt.exit_status, 0);
  std::ifstream readme_file(std::string(DBM_SOURCE_DIR) + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(readme_file)), std::istreambuf_iterator<char>());
  std::ifstream sample_file(std::string(DBM_SOURCE_DIR) + "/packaging/config.json");
  std::string sample((std::istreambuf_iterator<char>(sample_file)), std::istreambuf_iterator<char>());
  // Environment names carry no letter case, so the sample and the key names are both compared in
  // lower case. The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(sample.begin(), sample.end(), sample.begin(), [](unsigned char c) { return std::tolower(c); });
  std::istringstream lines(envfmt.out);
  std::string line;
  int keys = 0;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // This skips the two header lines and the empty last line, so that only VARIABLE=value lines
    // are counted and looked up.
    if (line.rfind("VELTRANA_PLUGIN_MYSQL_", 0) != 0 || eq == std::string::npos) continue;
    ++keys;
    const std::string var = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    SCOPED_TRACE(var);
    // The closing backtick and bar belong to the search text so that a variable cannot match the
    // row of a longer name that starts the same way.
    const auto row = readme.find("| `" + var + "` |");
    ASSERT_NE(row, std::string::npos) << "README has no row for " << var;
    const std::string rest = readme.substr(row, readme.find('\n', row) - row);
    // The value is searched for within this row only, in backticks as the table writes it. An
    // empty default could not be seen in a table, so the row has to say "(empty)".
    EXPECT_NE(rest.find(value.empty() ? "(empty)" : "`" + value + "`"), std::string::npos) << rest;
    // The key's last part appears in the sample file as a member.
    std::string leaf = var.substr(std::string("VELTRANA_PLUGIN_MYSQL_").size());
    std::transform(leaf.begin(), leaf.end(), leaf.begin(), [](unsigned char c) { return std::tolower(c); });
    // The section name ends at the first underscore, except that "rabbit_mq" holds one itself, so
    // the search there starts at index 9, just behind it. For example http_max_active_requests
    // gives max_active_requests, and rabbit_mq_user gives user, where a search from 0 would give
    // mq_user. A key without an underscore is used whole.
    const auto underscore = leaf.find('_', leaf.rfind("rabbit_mq", 0) == 0 ? 9 : 0);
    const std::string member = underscore == std::string::npos ? leaf : leaf.substr(underscore + 1);
    EXPECT_NE(sample.find("\"" + member + "\":"), std::string::npos) << member;
  }
  // Without this count the loop would pass on output that holds no keys at all. A new
  // configuration key changes this number and the one in EchoHeaderAndFormats.
  EXPECT_EQ(keys, 32);
}

// Each expected line covers one layer: the port is in the file and the environment, the host in
// the file only, the back URL in neither. The back URL keeps port 6053 although the service
// listens on 7100, so it is a setting of its own and does not follow http.port.
TEST_F(Cli, EnvironmentBeatsFileBeatsDefault) {
  std::string path = ConfigFile(R"({"http":{"port":7000,"host":"0.0.0.0"}})");
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = "7100";
  auto r = RunProcess(DBM_BINARY, {"--config", path, "echo", "--format", "env"}, env);
  EXPECT_NE(r.out.find("VELTRANA_PLUGIN_MYSQL_HTTP_PORT=7100\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("VELTRANA_PLUGIN_MYSQL_HTTP_HOST=0.0.0.0\n"), std::string::npos);
  EXPECT_NE(r.out.find("VELTRANA_PLUGIN_MYSQL_MODULE_BACK_URL=http://127.0.0.1:6053\n"), std::string::npos);
}

TEST_F(Cli, RelativeConfigPathIsReadFromTheWorkingDirectory) {
  ConfigFile(R"({"http":{"port":7001}})");
  auto r = RunProcess(DBM_BINARY, {"echo", "--config", "config.json", "--format", "env"}, env, dir.string());
  EXPECT_NE(r.out.find("VELTRANA_PLUGIN_MYSQL_HTTP_PORT=7001\n"), std::string::npos) << r.err;
  // The reported path is the absolute one, so the message tells which file was meant even when the
  // argument was relative.
  EXPECT_NE(r.err.find("Using config file: " + (dir / "config.json").string()), std::string::npos);
}

TEST_F(Cli, Failures) {
  // A case is a command line, the variables added for it, and the status and piece of error text
  // it must give. Mistakes on the command line end with 1 and bad configuration values with 2. The
  // configuration is checked before the command runs, which is why even version fails on a bad
  // value.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> extra_env;
    int status;
    std::string err_fragment;
  };
  const Case cases[] = {
      {{"version"}, {{"VELTRANA_PLUGIN_MYSQL_HTTP_PORT", "abc"}}, 2,
       "tools ConfigEmbedding Init Unmarshal failed: "},
      {{"bogus"}, {}, 1, "database-mysql: error: "},
      {{"run", "--bogus"}, {}, 1, "database-mysql: error: "},
      {{}, {}, 1, "database-mysql: error: "},
      {{"echo", "--format"}, {}, 1, "database-mysql: error: "},
      // A port the server cannot listen on is a configuration error, not a silent wrap-around.
      {{"run"}, {{"VELTRANA_PLUGIN_MYSQL_HTTP_PORT", "70000"}}, 2,
       "invalid configuration: http.port is 70000, must be 1 to 65535"},
      {{"run"}, {{"VELTRANA_PLUGIN_MYSQL_HTTP_PORT", "0"}}, 2, "http.port is 0"},
      {{"version"}, {{"VELTRANA_PLUGIN_MYSQL_HTTP_MAX_ACTIVE_REQUESTS", "0"}}, 2,
       "http.max_active_requests is 0, must be 1 to 100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // Each case works on its own copy, otherwise the bad port of one case would still be set in
    // the next and hide the error that is being tested.
    auto e = env;
    for (const auto& [k, v] : c.extra_env) e[k] = v;
    auto r = RunProcess(DBM_BINARY, c.args, e);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.err.find(c.err_fragment), std::string::npos) << r.err;
    // Errors belong on standard error alone, so a caller that reads standard output never mistakes
    // a message for a result.
    EXPECT_EQ(r.out, "");
  }
  auto help = RunProcess(DBM_BINARY, {"--help"}, env);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--config"), std::string::npos);
}

TEST_F(Cli, RunLogsInTheServiceFormatToStdoutAndFileAndStopsOnSigterm) {
  // Level 4 lets info lines through, and the second run below uses level 2 to show that they
  // disappear.
  env["VELTRANA_PLUGIN_MYSQL_LOG_LVL"] = "4";
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(FreePort());
  auto r = RunProcess("/bin/sh", {"-c", RunThenTerm()}, env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("Running with ", 0), 0u) << r.out;
  // The "Running with" line is printed outside the logger, so it is cut off here. What remains
  // must match the log format and later equal the log file.
  std::string logged = r.out.substr(r.out.find('\n') + 1);
  // The pattern fixes the order of the fields as well as their form. Datetime has 13 digits, which
  // is Unix time in milliseconds, and instanceID is 0 because this run has no discovery service to
  // give it an identifier.
  std::regex line(
      R"re(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" logLevel=(info|error) message="[^\n]*" )re"
      R"re(Datetime=\d{13} instanceID=0 serviceName=database-mysql serviceVersion=2\.9\.1 traceId=[0-9a-f]{32}\n)re");
  std::istringstream lines(logged);
  std::string trace;
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) {
    // getline removes the line break that the pattern requires, so it is put back before the
    // match.
    EXPECT_TRUE(std::regex_match(l + "\n", line)) << l;
    std::string t = l.substr(l.size() - 32);
    if (t == std::string(32, '0')) continue;  // shutdown hooks run with fresh contexts
    if (trace.empty()) trace = t;
    EXPECT_EQ(t, trace);  // every other line shares the "Run" trace
  }
  EXPECT_GE(count, 3);
  EXPECT_NE(logged.find("message=\"HTTP server listening on 127.0.0.1:"), std::string::npos);
  EXPECT_NE(logged.find("for component: \\\"httpServer\\\" (order: 2)\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("logLevel=error message=\"HttpServer Start ListenAndServe failed: http: Server closed\""),
            std::string::npos);
  std::ifstream file(dir / "log" / "service.log");
  std::string content((std::istreambuf_iterator<char>(file)), {});
  // Standard output and the file must be the same byte for byte, so no line may go to only one of
  // them or in a different order.
  EXPECT_EQ(logged, content);
  // The mask leaves out the special bits. What remains must be exactly 0600, so that other users
  // cannot read the log.
  EXPECT_EQ(fs::status(dir / "log" / "service.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  env["VELTRANA_PLUGIN_MYSQL_LOG_LVL"] = "2";
  auto quiet = RunProcess("/bin/sh", {"-c", RunThenTerm()}, env);
  EXPECT_EQ(quiet.out.find("logLevel=info"), std::string::npos);
}

// A fake discovery service that registers every caller under `id` and records the calls.
struct FakeDiscovery {
  explicit FakeDiscovery(uint64_t id) : server({}, router) {
    // One recorder ahead of the routes keeps all calls in a single list in their order of arrival.
    // Method, target and body are joined with spaces, so a call without a body ends in a space, as
    // the expected strings in the tests do.
    router.Use([this](platform::http::Exchange& ex) {
      std::lock_guard lock(mu);
      seen.push_back(ex.request().method + " " + ex.request().target + " " + ex.request().body);
    });
    // The identifier is captured by value because the handler runs long after the constructor's
    // parameter is gone. The service shows this uuid as instanceID in its log lines, which lets
    // tests recognise their own service.
    router.POST("/api/module/v1/discovery", [id](platform::http::Exchange& ex) {
      ex.JSON(200, R"({"uuid":)" + std::to_string(id) + "}");
    });
    router.GET("/api/v1/discovery/:name", [](platform::http::Exchange& ex) { ex.JSON(200, "{}"); });
    router.Handle("DELETE", "/api/module/v1/discovery/:id", {[](platform::http::Exchange& ex) { ex.JSON(200, "{}"); }});
    // Listening starts on the constructing thread, so the port is settled by the time URL is first
    // called. Only the serving loop moves to the other thread.
    EXPECT_TRUE(server.Listen().ok());
    thread = std::thread([this] { (void)server.Serve(platform::Context::Background()); });
  }
  ~FakeDiscovery() {
    // Shutdown makes Serve return, and only then can the join finish. Destroying a thread that was
    // not joined would end the whole test process.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
    (void)server.Shutdown(ctx);
    thread.join();
  }
  std::string URL() { return "http://127.0.0.1:" + std::to_string(server.Port()); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  // The lock guards seen, which the server's handlers write while the test reads it; Seen
  // therefore returns a copy.
  std::mutex mu;
  std::vector<std::string> seen;
  // The server is constructed with a reference to the router. Members are built in this order and
  // destroyed in reverse, so the router has to stay above the server to outlive it.
  platform::http::Router router;
  platform::http::Server server;
  std::thread thread;
};

// The service's settings to reach `broker`.
void UseBroker(std::map<std::string, std::string>& env, const tools::rabbitmq::amqp::DialParams& broker) {
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_HOST"] = broker.host;
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT"] = broker.port;
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_USER"] = broker.user;
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PASSWORD"] = broker.password;
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_VHOST"] = broker.vhost;
}

// Runs the service until it has registered, then sends SIGTERM.
std::string RunUntilRegisteredThenTerm(const fs::path& dir) {
  // The same scheme as RunThenTerm, with a later line to wait for. The extra 0.3 s lets the
  // service run on past its registration, so that there are lines to ship before the shutdown
  // begins.
  std::string out = (dir / "run.out").string();
  return "'" + std::string(DBM_BINARY) + "' run >'" + out + "' & pid=$!; " +
         "for i in $(seq 200); do grep -q 'registry success' '" + out + "' && break; sleep 0.05; done; " +
         "sleep 0.3; kill -TERM $pid; wait $pid; rc=$?; cat '" + out + "'; exit $rc";
}

TEST_F(Cli, RegistersShipsLogLinesAndWithdrawsOnSigterm) {
  DBM_REQUIRE(std::getenv("DBM_TEST_AMQP_PORT"), "DBM_TEST_AMQP_* not set; run through scripts/test");
  namespace amqp = tools::rabbitmq::amqp;
  const amqp::DialParams broker = TestBroker();
  // A collector's queue on the log exchange, declared as the service declares it.
  auto conn = amqp::Connection::Dial(broker);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch.ok());
  // AMQP refuses to declare an existing exchange again with other properties, so the type and
  // flags must agree with the service's own declaration, whichever of the two comes first.
  ASSERT_TRUE((*ch)->ExchangeDeclare("logstash", "topic", false, false, false, false, {}).ok());
  // With an empty name the broker makes one up and returns it, so the queue is private to this run
  // and is bound through the returned name.
  auto queue = (*ch)->QueueDeclare("", false, true, true, false, {});
  ASSERT_TRUE(queue.ok());
  // The binding has to exist before the service starts, because an exchange discards messages that
  // no queue is bound to receive.
  ASSERT_TRUE((*ch)->QueueBind(*queue, "logstash.database-mysql.system", "logstash", false, {}).ok());
  auto stream = (*ch)->Consume(*queue, "", true, false, false, false, {});
  ASSERT_TRUE(stream.ok());

  // Adding the process id gives runs side by side different identifiers; process 1234, for
  // example, registers as 7701234.
  const uint64_t id = 7700000 + static_cast<uint64_t>(getpid());
  FakeDiscovery discovery(id);
  env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = discovery.URL();
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(FreePort());
  UseBroker(env, broker);
  auto res = RunProcess("/bin/sh", {"-c", RunUntilRegisteredThenTerm(dir)}, env);
  EXPECT_EQ(res.exit_status, 0) << res.err;
  EXPECT_NE(res.out.find("message=\"plugin-service registry success\""), std::string::npos) << res.out;

  auto seen = discovery.Seen();
  ASSERT_GE(seen.size(), 3u);
  // The whole body is compared, so a new or renamed field shows here. back_url is the configured
  // default and not the port chosen above, which matches EnvironmentBeatsFileBeatsDefault.
  EXPECT_EQ(seen[0],
            "POST /api/module/v1/discovery "
            R"({"front_url":"","back_url":"http://127.0.0.1:6053","version":"2.9.1","name":"database-mysql","display_name":"Database-mysql","type":"plugin_sql"})");
  EXPECT_EQ(seen[1], "GET /api/v1/discovery/database-mysql ");
  // The withdrawal has to be the last call, and it uses the identifier that the registration
  // returned.
  EXPECT_EQ(seen.back(), "DELETE /api/module/v1/discovery/" + std::to_string(id) + " ");

  // Every line from the switch to shipping on went to the exchange, byte for byte as in the
  // file, and from the first line that carries the identifier on (the shutdown's own lines
  // included) every line carries it.
  std::ifstream file(dir / "log" / "service.log");
  std::vector<std::string> lines;
  // The shipped messages include their line break, so it is added again here to make the two
  // comparable.
  for (std::string l; std::getline(file, l);) lines.push_back(l + "\n");
  // The spaces on both sides keep the identifier from matching as part of a longer number.
  const std::string mark = " instanceID=" + std::to_string(id) + " ";
  auto first_marked = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(mark) != l.npos; });
  ASSERT_GE(lines.end() - first_marked, 3);
  for (auto it = first_marked; it != lines.end(); ++it) EXPECT_NE(it->find(mark), std::string::npos) << *it;
  std::vector<std::string> shipped;
  std::vector<std::string> logged;
  // The body has to run once before the condition means anything, since logged stays empty until
  // the first delivery shows where shipping began. From then on its size says how many deliveries
  // to expect. If none comes within 10 s the loop ends, and the comparison below shows what is
  // missing.
  do {
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
    auto d = (*stream)->Next(ctx);
    if (!d) break;
    if (shipped.empty()) {
      // The switch happens while the service runs: the first shipped line tells where.
      auto at = std::find(lines.begin(), lines.end(), d->body);
      ASSERT_NE(at, lines.end()) << d->body;
      // Shipping may start a little before the identifier appears in the lines but not after it,
      // or lines carrying the identifier would be missing at the exchange.
      EXPECT_LE(at, first_marked);
      logged.assign(at, lines.end());
    }
    shipped.push_back(d->body);
    // The messages carry neither property, and a consumer has to take the body as plain bytes.
    EXPECT_FALSE(d->properties.content_type.has_value());
    EXPECT_FALSE(d->properties.delivery_mode.has_value());
  } while (shipped.size() < logged.size());
  EXPECT_EQ(shipped, logged);
}

// Records every line that reaches the log exchange. The exchange is transient: a broker
// restart removes it with its bindings, so the sink dials every 10 ms until the broker is back
// and binds again (the service redials whole seconds apart, so the sink is usually first).
class LogSink {
 public:
  LogSink() {
    // The context must exist before the thread starts, because Run reads it in its first step.
    std::tie(ctx_, stop_) = platform::WithCancel(platform::Context::Background());
    thread_ = std::thread([this] { Run(); });
  }
  ~LogSink() {
    // Cancelling ends the waits in Run as well as its outer loop. Without it the join would block
    // for as long as the broker stays up.
    stop_();
    thread_.join();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitBound(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // bound_ is set once and never cleared, so this tells of the first binding only, not whether
    // the sink is bound again after a restart. The result is false when the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return bound_; });
  }

 private:
  void Run() {
    namespace amqp = tools::rabbitmq::amqp;
    while (!ctx_.Done()) {
      auto conn = amqp::Connection::Dial(testing_support::TestBroker());
      if (!conn) {
        ctx_.WaitFor(10ms);
        continue;
      }
      auto ch = (*conn)->OpenChannel();
      // A failed channel passes its error on as the queue's result, so the steps after it are
      // skipped without touching a channel that does not exist, and one test of stream below
      // covers every failure.
      auto q = ch ? (*ch)->QueueDeclare("", false, true, true, false, {}) : ch.error();
      // Each round gets a new queue with a name chosen by the broker. What is published between a
      // restart and this binding never reaches the sink, which is the one gap that the restart
      // test allows.
      const bool bound = q && (*ch)->ExchangeDeclare("logstash", "topic", false, false, false, false, {}).ok() &&
                         (*ch)->QueueBind(*q, "logstash.database-mysql.system", "logstash", false, {}).ok();
      auto stream = bound ? (*ch)->Consume(*q, "", true, false, false, false, {}) : platform::Error::New("not bound");
      if (!stream) {
        ctx_.WaitFor(10ms);
        continue;
      }
      {
        // The flag is set only after the consumer has started, so a test that waited for it can
        // count on lines published from then on.
        std::lock_guard lock(mu_);
        bound_ = true;
      }
      cv_.notify_all();
      // Next stops giving deliveries when the connection breaks or the context is cancelled. The
      // outer condition then decides between dialling again and ending the thread.
      while (auto d = (*stream)->Next(ctx_)) {
        std::lock_guard lock(mu_);
        lines_.push_back(d->body);
      }
      (void)(*conn)->Close();
    }
  }
  platform::Context ctx_;
  platform::CancelFunc stop_;
  // Guards bound_ and lines_, which Run writes on its own thread while the test reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  bool bound_ = false;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// The number `N` of every "Path=/api/v1/info?n=N" line in `lines`, in their order.
std::vector<int> RequestNumbers(const std::vector<std::string>& lines) {
  std::vector<int> out;
  const std::string mark = "Path=/api/v1/info?n=";
  for (const auto& l : lines) {
    // stoi stops at the first character that is not a digit, so the rest of the line does not
    // matter. Requests without "?n=", such as those sent while the service starts, are left out of
    // the sequence.
    if (auto at = l.find(mark); at != std::string::npos) out.push_back(std::stoi(l.substr(at + mark.size())));
  }
  return out;
}

// The broker stops and starts again while a client sends requests: every request is answered
// as usual and without waiting for the broker, the lines logged meanwhile leave once it is
// back (none dropped, none waiting), the lines that reach the exchange come in the order they
// were logged, and the service holds no more threads or descriptors than before.
TEST_F(Cli, BrokerRestartUnderRequestLoadLosesNothingAndLeavesNothing) {
  DBM_REQUIRE(std::getenv("DBM_TEST_SERVICES") && std::getenv("DBM_TEST_AMQP_PORT"),
              "DBM_TEST_* not set; run through scripts/test");
  auto services = [](const std::string& command) {
    std::string cmd = std::string("'") + std::getenv("DBM_TEST_SERVICES") + "' " + command + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  // A failed ASSERT leaves the test at once, possibly with the broker stopped. The destructor
  // still runs then and starts it again for the tests that follow.
  struct Restart {
    std::function<int(const std::string&)> services;
    ~Restart() { services("start-rabbitmq"); }  // a no-op when it runs
  } restart{services};

  LogSink sink;
  // The sink has to be bound before the service starts, or its first shipped lines would have
  // nowhere to go.
  ASSERT_TRUE(sink.WaitBound(10s));
  const uint64_t id = 7800000 + static_cast<uint64_t>(getpid());
  FakeDiscovery discovery(id);
  const int port = FreePort();
  env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = discovery.URL();
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(port);
  UseBroker(env, TestBroker());
  testing_support::Child service(DBM_BINARY, {"run"}, env, (dir / "run.out").string());
  auto get = [&](const std::string& target) { return Request(static_cast<uint16_t>(port), "GET", target); };
  auto metrics = [&] { return get("/metrics_v2").body; };
  const std::string mark = "instanceID=" + std::to_string(id) + " ";
  auto shipping = [&] {
    for (const auto& l : sink.Lines()) {
      if (l.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  // Every round sends a request so that there is something to log. A shipped line with the
  // identifier proves that the service listens, has registered and is shipping; requests refused
  // before that are expected and ignored.
  for (auto until = std::chrono::steady_clock::now() + 20s; !shipping() && std::chrono::steady_clock::now() < until;) {
    try {
      (void)get("/api/v1/info");  // a logged request, once the service listens
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shipping()) << "no line reached the exchange";

  auto holdings = [&] {
    // A missing metric gives -1, which fails the check below; the max then keeps the negative
    // number from turning into a huge size_t.
    const double executor = Metric(metrics(), "executor_threads", {}, -1);
    EXPECT_GE(executor, 0);
    return testing_support::Holdings::Of(service.pid(), static_cast<size_t>(std::max(executor, 0.0)));
  };
  // The baseline is taken once shipping works, so that the broker connection and its threads are
  // part of it and are not mistaken for leftovers at the end.
  const auto base = testing_support::Settled(holdings, testing_support::Holdings{}, [] { return true; });

  // One client, one request after the other, so that the lines have one order.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, failed{0}, during{0};
  std::atomic<bool> outage{false};
  std::atomic<int64_t> slowest_us{0};
  std::thread load([&] {
    for (int n = 1; !stop; ++n) {
      auto t0 = std::chrono::steady_clock::now();
      // A request that throws leaves the status at 0 and so counts as failed, like any answer
      // other than 200.
      int status = 0;
      try {
        status = get("/api/v1/info?n=" + std::to_string(n)).status;
      } catch (const std::exception&) {  // refused or cut: counted below
      }
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      // Reading and storing are two separate steps here, which is enough because no other thread
      // writes this value.
      slowest_us = std::max<int64_t>(slowest_us, us);
      failed += status != 200;
      during += outage.load();
      // Set after the answer arrived, so that after the join it holds the number of the last
      // request that was completed.
      sent = n;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  // The flag is raised before the stop command and lowered after the start command, so during
  // counts requests that finished while the broker was going down, absent or coming up.
  outage = true;
  EXPECT_EQ(services("stop-rabbitmq"), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(services("start-rabbitmq"), 0);
  outage = false;
  std::this_thread::sleep_for(1s);
  stop = true;
  load.join();
  EXPECT_EQ(failed, 0);
  // This shows that load really overlapped the outage; without it the other checks could pass on
  // an idle service.
  EXPECT_GT(during, 50);
  // The limit is 1 s in microseconds, while the broker stays away for at least 2 s, so a request
  // held up for the whole outage would exceed it.
  EXPECT_LT(slowest_us, 1000000) << "a request waited for the broker";

  // Every line left: none waits, none was dropped; the last request's line reached the sink.
  auto last_arrived = [&] {
    auto got = RequestNumbers(sink.Lines());
    return !got.empty() && got.back() == sent;
  };
  // The limit is generous because the service waits whole seconds between its attempts to reach
  // the broker and then has the backlog to send.
  for (auto until = std::chrono::steady_clock::now() + 60s; !last_arrived() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  const std::string figures = metrics();
  // The default of -1 makes a missing metric fail here instead of passing as zero.
  EXPECT_EQ(Metric(figures, "log_shipping_queue_lines", {}, -1), 0);
  EXPECT_EQ(Metric(figures, "log_shipping_dropped_lines_total", {}, -1), 0);
  // In the order logged; from the sink's rebinding on, not one missing. Delivery is at least
  // once: a line whose confirmation the broker's stop swallowed is published again.
  auto got = RequestNumbers(sink.Lines());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), sent.load());
  std::set<int> seen;
  std::vector<int> first_arrivals;
  for (int n : got) {
    // Only the first arrival of a number is kept. With 1 2 3 2 3 4 the result is 1 2 3 4, which is
    // in order, and the difference in size gives two repeats.
    if (seen.insert(n).second) first_arrivals.push_back(n);
  }
  EXPECT_TRUE(std::is_sorted(first_arrivals.begin(), first_arrivals.end()));
  EXPECT_LE(got.size() - first_arrivals.size(), 256u) << "more lines came twice than one batch in flight";
  size_t gap = 0;
  // This counts breaks in the sequence and not the numbers missing: 1 2 5 6 is one break although
  // 3 and 4 are absent. How many lines fall into the break depends on how fast the sink binds
  // again, so only the number of breaks is limited.
  for (size_t i = 1; i < first_arrivals.size(); ++i) gap += first_arrivals[i] != first_arrivals[i - 1] + 1;
  EXPECT_LE(gap, 1u) << "more lines missing than the ones shipped while the sink was not yet bound";
  std::ifstream file(dir / "log" / "service.log");
  std::vector<std::string> logged;
  for (std::string l; std::getline(file, l);) logged.push_back(l);
  std::vector<int> in_file = RequestNumbers(logged);
  // The file does not depend on the broker, so it holds each request exactly once, including those
  // logged during the outage.
  EXPECT_EQ(in_file.size(), static_cast<size_t>(sent.load()));

  auto after = testing_support::Settled(holdings, base, [] { return true; });
  EXPECT_EQ(after, base);
  EXPECT_EQ(service.Terminate(), 0);
}

TEST_F(Cli, LogExchangeOfAnotherKindStopsLogShippingStartWithStatusTwo) {
  DBM_REQUIRE(std::getenv("DBM_TEST_RABBIT_CTL_ENV"), "DBM_TEST_* not set; run through scripts/test");
  // A virtual host of this test's own, where "logstash" already exists as a direct exchange.
  const std::string vhost = "dbm-clash";
  // Adding the host may fail because an earlier run left it behind, so that result is ignored. The
  // permissions are set each time and decide the exit status.
  auto ctl = RunProcess("/bin/bash", {"-c", std::string(". '") + std::getenv("DBM_TEST_RABBIT_CTL_ENV") +
                                                "' && (rabbitmqctl add_vhost " + vhost +
                                                " || true) && rabbitmqctl set_permissions -p " + vhost +
                                                " guest '.*' '.*' '.*'"},
                        {{"PATH", std::string("/usr/lib/rabbitmq/bin:") + std::getenv("PATH")}});
  ASSERT_EQ(ctl.exit_status, 0) << ctl.err;
  tools::rabbitmq::amqp::DialParams broker = TestBroker();
  broker.vhost = vhost;
  auto conn = tools::rabbitmq::amqp::Connection::Dial(broker);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch.ok());
  // Only the type differs from what the service declares. That is enough for the broker to refuse
  // the service's declaration with PRECONDITION_FAILED.
  ASSERT_TRUE((*ch)->ExchangeDeclare("logstash", "direct", false, false, false, false, {}).ok());

  FakeDiscovery discovery(79);
  env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = discovery.URL();
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(FreePort());
  UseBroker(env, broker);
  // No signal is needed, as the service is expected to end by itself.
  auto res = RunProcess(DBM_BINARY, {"run"}, env);
  EXPECT_EQ(res.exit_status, 2);
  EXPECT_NE(res.err.find("Fail to initialize logPublisher, error: tools logs_producer NewLogsPublisher LogsPublisher "
                         "failed: tools rabbitmq NewPublisher prepareChannelAndTransport failed: "),
            std::string::npos)
      << res.err;
  EXPECT_NE(res.err.find("PRECONDITION_FAILED"), std::string::npos) << res.err;
  // In a broker URL the password stands right before the "@", so this shows that the error text
  // does not repeat the URL with it.
  EXPECT_EQ(res.err.find(broker.password + "@"), std::string::npos);
}

TEST_F(Cli, UnreachableBrokerAtLogShippingStartStopsWithStatusTwo) {
  FakeDiscovery discovery(78);
  env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = discovery.URL();
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(FreePort());
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_HOST"] = "127.0.0.1";
  // Nothing listens on a port that FreePort has just released, so the dial is refused at once and
  // the test needs no broker.
  env["VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT"] = std::to_string(FreePort());
  auto res = RunProcess(DBM_BINARY, {"run"}, env);
  EXPECT_EQ(res.exit_status, 2);
  EXPECT_NE(res.err.find("di - provideRabbit Dial failed: di provideRabbit Dial failed: dial tcp 127.0.0.1:"),
            std::string::npos)
      << res.err;
  // No shutdown hook ran: the registration was not withdrawn.
  for (const auto& call : discovery.Seen()) EXPECT_EQ(call.rfind("DELETE", 0), std::string::npos) << call;
}

// The API document validates, and the API browser renders every operation of it in a real
// browser (headless Chromium). The screenshot is kept in the build's test-artifacts folder.
TEST_F(Cli, ApiDocumentValidatesAndTheBrowserRendersEveryOperation) {
  DBM_REQUIRE(RunProcess("/bin/sh", {"-c", "command -v chromium && command -v node"}, env).exit_status == 0,
              "chromium or node not installed; run scripts/setup");
  const std::string port = std::to_string(FreePort());
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = port;
  const std::string base = "http://127.0.0.1:" + port + "/swagger/";
  const fs::path artifacts = fs::path(DBM_BUILD_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  // The profile lives in the test's directory, so runs share no browser state and TearDown removes
  // it. The virtual time budget lets the page's scripts load and draw the document before the page
  // is dumped or captured.
  const std::string chromium =
      "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir='" + (dir / "chromium").string() +
      "' --virtual-time-budget=20000 ";
  const std::string out = (dir / "run.out").string();
  // The service stays up while curl fetches the document, node validates it and the browser opens
  // the page twice, once for the DOM and once for the picture. The final wait alone decides the
  // exit status, so the results of those steps are checked through their output and files below.
  auto r = RunProcess(
      "/bin/sh",
      {"-c", "'" + std::string(DBM_BINARY) + "' run >'" + out + "' 2>&1 & pid=$!; " +
                 "for i in $(seq 200); do grep -q 'listening' '" + out + "' && break; sleep 0.05; done; " +
                 "curl -s -o '" + (dir / "doc.json").string() + "' " + base + "doc.json; " +
                 "curl -s -o /dev/null -w 'other=%{http_code}\\n' " + base + "nothing-here; " +
                 "node '" + DBM_SOURCE_DIR + "/tests/integration/validate_openapi.js' '" + DBM_SOURCE_DIR +
                 "/third_party/npm/node_modules' '" + (dir / "doc.json").string() + "'; " + chromium +
                 "--dump-dom " + base + "index.html >'" + (dir / "dom.html").string() + "' 2>/dev/null; " + chromium +
                 "--window-size=1280,2600 --screenshot='" + (artifacts / "swagger-ui.png").string() + "' " + base +
                 "index.html >/dev/null 2>&1; kill -TERM $pid; wait $pid"},
      env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("valid paths=18 definitions=46"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("other=404"), std::string::npos) << r.out;
  std::ifstream dom_file(dir / "dom.html");
  std::string dom((std::istreambuf_iterator<char>(dom_file)), {});
  std::set<std::string> operations;
  // The capture starts behind the tag, at the method and path: an id ending in
  // "-post_api_module_v1_check_connection" gives that name. The set counts an operation once even
  // if its id appears again in the page.
  std::regex op_id(R"re(id="operations-[A-Za-z]+-([a-z]+_[^"]+)")re");
  for (std::sregex_iterator it(dom.begin(), dom.end(), op_id), end; it != end; ++it) operations.insert((*it)[1]);
  EXPECT_EQ(operations.size(), 18u) << dom.substr(0, 2000);
  EXPECT_TRUE(operations.count("post_api_module_v1_check_connection")) << dom.substr(0, 2000);
  EXPECT_TRUE(fs::exists(artifacts / "swagger-ui.png"));
}

TEST_F(Cli, MetricsExpositionPassesPromtool) {
  DBM_REQUIRE(RunProcess("/bin/sh", {"-c", "command -v promtool"}, env).exit_status == 0, "promtool not installed");
  int port = FreePort();
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(port);
  // Nothing is expected to listen on this port, so the service runs without being registered.
  env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = "http://127.0.0.1:1";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The odd method "Post" and the unknown path are sent before the scrape so that the metrics
  // cover such requests too. The status of the pipeline is promtool's, and rc keeps it past the
  // kill and the wait.
  auto r = RunProcess(
      "/bin/sh",
      {"-c", "'" + std::string(DBM_BINARY) + "' run >/dev/null 2>&1 & pid=$!; " +
                 "for i in $(seq 100); do curl -s -o /dev/null " + base + "/api/v1/info && break; sleep 0.05; done; " +
                 "curl -s -X Post " + base + "/api/v1/info >/dev/null; curl -s " + base + "/nope >/dev/null; " +
                 "curl -s " + base + "/metrics_v2 | promtool check metrics; rc=$?; kill -TERM $pid; wait $pid; exit $rc"},
      env);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
}

TEST_F(Cli, SigtermEndsAnOpenLoadDataStreamFirstThenStops) {
  const char* mysql_port = std::getenv("DBM_TEST_MYSQL_PORT");
  DBM_REQUIRE(mysql_port != nullptr, "DBM_TEST_MYSQL_* not set; run through scripts/test");
  int port = FreePort();
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(port);
  env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = "http://127.0.0.1:1";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string body = std::string(R"({"connect_fields":[{"name":"host","value":"127.0.0.1"},{"name":"port","value":")") +
                           mysql_port + R"("},{"name":"login","value":")" + std::getenv("DBM_TEST_MYSQL_USER") +
                           R"("},{"name":"password","value":")" + std::getenv("DBM_TEST_MYSQL_PASSWORD") +
                           R"("},{"name":"database","value":")" + std::getenv("DBM_TEST_MYSQL_DATABASE") +
                           R"("}],"query_fields":[{"name":"sql","value":"SELECT SLEEP(30) AS sigterm_test"}],"limit":1})";
  // Waits until the statement runs on the server, so that SIGTERM finds the stream open.
  const std::string running = std::string("mariadb --no-defaults -N -h127.0.0.1 -P") + mysql_port + " -u" +
                              std::getenv("DBM_TEST_MYSQL_USER") + " -p" + std::getenv("DBM_TEST_MYSQL_PASSWORD") +
                              " -e \"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                              "'SELECT SLEEP(30) AS sigterm_test%'\"";
  std::string out = (dir / "run.out").string();
  auto t0 = std::chrono::steady_clock::now();
  // The service runs, curl opens the stream in the background, and the signal is sent once the
  // server's process list shows the statement. The query that looks for it begins with SELECT
  // COUNT, so it does not count itself. Waiting for curl before the output is shown makes sure the
  // stream has ended on the client's side as well.
  auto r = RunProcess("/bin/sh", {"-c", "'" + std::string(DBM_BINARY) + "' run >'" + out + "' 2>/dev/null & pid=$!; " +
                                            "for i in $(seq 100); do curl -s -o /dev/null " + base +
                                            "/api/v1/info && break; sleep 0.05; done; " + "curl -sN -X POST " + base +
                                            "/api/v1/load-data -d '" + body + "' >/dev/null & c=$!; " +
                                            "for i in $(seq 200); do [ \"$(" + running + ")\" = 1 ] && break; sleep 0.05; done; " +
                                            "kill -TERM $pid; wait $pid; rc=$?; wait $c; cat '" + out + "'; exit $rc"},
                      env);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  // The statement alone would sleep for 30 s, so finishing within 10 s shows that the shutdown
  // cancelled it and did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  size_t stream_end = r.out.find("logLevel=error message=\"context canceled\"");
  size_t server_end = r.out.find("HttpServer Start ListenAndServe failed: http: Server closed");
  ASSERT_NE(stream_end, std::string::npos) << r.out;
  ASSERT_NE(server_end, std::string::npos);
  // The order in the log shows the order of the shutdown: the open stream is cancelled before the
  // server reports that it is closed.
  EXPECT_LT(stream_end, server_end);
}

// Clients that post large aggregates and never read leave fibers waiting for their writes;
// SIGTERM still ends the process well within the stop bound, every time.
TEST_F(Cli, SigtermWithClientsThatDoNotReadEndsWithinTheBound) {
  const char* mysql_port = std::getenv("DBM_TEST_MYSQL_PORT");
  DBM_REQUIRE(mysql_port != nullptr, "DBM_TEST_MYSQL_* not set; run through scripts/test");
  const std::string mariadb = std::string("mariadb --no-defaults -N -h127.0.0.1 -P") + mysql_port + " -u" +
                              std::getenv("DBM_TEST_MYSQL_USER") + " -p" + std::getenv("DBM_TEST_MYSQL_PASSWORD") + " " +
                              std::getenv("DBM_TEST_MYSQL_DATABASE");
  // Every row has its own g, so grouping by it gives 200000 groups, an answer far too large to fit
  // into the sockets' buffers while nobody reads.
  ASSERT_EQ(RunProcess("/bin/sh", {"-c", mariadb + " -e \"DROP TABLE IF EXISTS unread; CREATE TABLE unread (g INT, v INT); "
                                              "INSERT INTO unread SELECT seq, seq FROM seq_1_to_200000\""},
                       env)
                .exit_status,
            0);
  const std::string body = std::string(R"({"connect_fields":[{"name":"host","value":"127.0.0.1"},{"name":"port","value":")") +
                           mysql_port + R"("},{"name":"login","value":")" + std::getenv("DBM_TEST_MYSQL_USER") +
                           R"("},{"name":"password","value":")" + std::getenv("DBM_TEST_MYSQL_PASSWORD") +
                           R"("},{"name":"database","value":")" + std::getenv("DBM_TEST_MYSQL_DATABASE") +
                           R"("}],"rule_group":[{"table_name":["unread"],"column":[{"name":"g"},)"
                           R"({"name":"v","as":"s","fun":"SUM"}],"group":["g"]}]})";
  // How the blocked writes and the signal meet depends on timing, so the whole sequence is
  // repeated, each time with a new process and port.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int port = FreePort();
    env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(port);
    env["VELTRANA_PLUGIN_MYSQL_DISCOVERY_URL"] = "http://127.0.0.1:1";
    testing_support::Child service(DBM_BINARY, {"run"}, env, (dir / "run.out").string());
    auto up = [&] {
      try {
        return Request(static_cast<uint16_t>(port), "GET", "/api/health-check").status == 200;
      } catch (const std::exception&) {
        return false;  // not listening yet
      }
    };
    for (int i = 0; i < 200 && !up(); ++i) std::this_thread::sleep_for(50ms);
    // The connections live until the end of the round, so they are still open and unread while
    // Terminate waits.
    std::vector<std::unique_ptr<testing_support::HttpConnection>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<testing_support::HttpConnection>(static_cast<uint16_t>(port), 4096));
      clients.back()->Send("POST /api/v1/aggregate HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    }
    std::this_thread::sleep_for(1500ms);  // the answers fill the sockets' buffers
    const auto stop = std::chrono::steady_clock::now();
    const int status = service.Terminate();
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 31s);
  }
}

TEST_F(Cli, SecondInstanceOnTheSamePortLogsOneLineAndExitsOne) {
  uint16_t port = 0;
  // The descriptor has to stay open until the service has ended, since it is what keeps the port
  // taken. The call also stores the chosen port in port.
  const int fd = testing_support::ListenOnLoopback(port, 1);
  env["VELTRANA_PLUGIN_MYSQL_HTTP_PORT"] = std::to_string(port);
  auto r = RunProcess(DBM_BINARY, {"run"}, env);
  close(fd);
  EXPECT_EQ(r.exit_status, 1);
  std::string failed = "message=\"HttpServer Start ListenAndServe failed: listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": bind: address already in use\"";
  size_t first = r.out.find(failed);
  EXPECT_NE(first, std::string::npos) << r.out;
  // The search goes on one character behind the first match, so a second copy of the line would be
  // found.
  EXPECT_EQ(r.out.find(failed, first + 1), std::string::npos);
}

}  // namespace
