/*
 * Runs the configuration loader end to end: a test puts values in a JSON file or in environment
 * variables, loads them into one record and checks the record, the returned status or the captured
 * log lines. The expectations fix the precedence, with the environment over the file and the file
 * over the defaults already in the record. Load binds the keys and then calls Init, so a test that
 * loads more than once first puts a fresh loader in place.
 */
#include "libs/tools/config/config_embedding.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tools {
namespace {

// A record shaped like the service's, with its own defaults.
struct Record {
  std::atomic<uint64_t> id{0};
  uint32_t lvl = 4;
  std::string host = "127.0.0.1";
  uint32_t port = 6053;
  int64_t read_timeout = 0;
  bool with_response = false;
  std::string user = "guest";
  std::string password;
  std::string rport = "5672";
  std::string vhost;
  std::string back_url = "http://127.0.0.1:6053";
};

struct ConfigTest : ::testing::Test {
  void SetUp() override {
    logger.SetOutputs({capture});
    // The process id in the name keeps test processes that run side by side out of each other's
    // directory. Tests within one process reuse the path, which TearDown has emptied and removed.
    dir = std::filesystem::temp_directory_path() / ("dbm-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a variable left behind would override
    // values in later tests. A name recorded twice does no harm, as unsetting an absent variable
    // succeeds.
    for (const auto& name : env_set) unsetenv(name.c_str());
    std::filesystem::remove_all(dir);
  }
  void Bind() {
    loader.Bind("DiscoveryID", &rec.id);
    loader.Bind("log.lvl", &rec.lvl);
    loader.Bind("log.with_response", &rec.with_response);
    loader.Bind("http.host", &rec.host);
    loader.Bind("http.port", &rec.port);
    loader.Bind("http.read_timeout", &rec.read_timeout);
    loader.Bind("rabbit_mq.user", &rec.user);
    // The extra flag belongs to the one key whose value the marshal test expects to see as ******.
    loader.Bind("rabbit_mq.password", &rec.password, true);
    loader.Bind("rabbit_mq.port", &rec.rport);
    loader.Bind("rabbit_mq.vhost", &rec.vhost);
    loader.Bind("module.back_url", &rec.back_url);
  }
  std::string File(const std::string& body, const std::string& name = "config.json") {
    std::string path = (dir / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(path) << body;
    return path;
  }
  // The prefix is the upper-case form of the "dbmtest" that Load passes to Init, and the suffix is
  // the key in upper case with dots as underscores: HTTP_PORT reaches http.port as
  // DBMTEST_HTTP_PORT.
  void Env(const std::string& suffix, const std::string& value) {
    std::string name = "DBMTEST_" + suffix;
    setenv(name.c_str(), value.c_str(), 1);
    env_set.push_back(name);
  }
  platform::Status Load(const std::string& path) {
    Bind();
    return loader.Init(path, "dbmtest", platform::log::Entry(&logger));
  }

  platform::log::Logger logger{std::make_unique<platform::log::TextFormatter>()};
  std::shared_ptr<testing_support::LogCapture> capture =
      testing_support::NewLogCapture(testing_support::LogCapture::Form::kLevelAndMessage);
  std::filesystem::path dir;
  std::vector<std::string> env_set;
  // The loader is given pointers into this record, so it is declared before the loader and
  // destroyed after it.
  Record rec;
  ConfigEmbedding loader;
};

// A file that does not exist is reported in the log but is no error: Init returns ok and the
// record keeps its defaults. The "Using config file" line follows even so.
TEST_F(ConfigTest, MissingFileKeepsDefaultsAndLogsBothLines) {
  std::string path = (dir / "absent.json").string();
  ASSERT_TRUE(Load(path).ok());
  EXPECT_EQ(rec.port, 6053u);
  EXPECT_EQ(rec.host, "127.0.0.1");
  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_EQ(capture->lines[0], "error: tools ConfigEmbedding Init MergeInConfig failed: open " + path +
                                   ": No such file or directory (configuration file " + path +
                                   " not read: running on the defaults and the environment)");
  EXPECT_EQ(capture->lines[1], "info: Using config file: " + path);
}

TEST_F(ConfigTest, FileOverridesDefaultsCaseBlindAndEnvOverridesFile) {
  // The file spells its keys HTTP and Port, yet they reach http.port. The unknown key is ignored,
  // and the text "0x6" is read as hexadecimal into a numeric field.
  std::string path = File(R"({"HTTP":{"Port":7000},"rabbit_mq":{"port":5672,"user":true,"vhost":"v"},
                              "unknown":{"x":1},"log":{"lvl":"0x6"}})");
  Env("RABBIT_MQ_VHOST", "");
  Env("LOG_WITH_RESPONSE", "true");
  ASSERT_TRUE(Load(path).ok());
  EXPECT_EQ(rec.port, 7000u);
  EXPECT_EQ(rec.host, "127.0.0.1");
  EXPECT_EQ(rec.back_url, "http://127.0.0.1:6053");
  EXPECT_EQ(rec.rport, "5672");  // a JSON number in a text field
  EXPECT_EQ(rec.user, "1");      // a JSON boolean in a text field
  EXPECT_EQ(rec.vhost, "");      // an empty variable counts as set
  EXPECT_TRUE(rec.with_response);
  EXPECT_EQ(rec.lvl, 6u);
  // The record still holds 7000 from the first load and the file says 7000 again, so 7100 can only
  // come from the variable.
  Env("HTTP_PORT", "7100");
  ConfigEmbedding again;
  loader = std::move(again);
  ASSERT_TRUE(Load(path).ok());
  EXPECT_EQ(rec.port, 7100u);
}

// The sample file of the package explains its keys in comments.
TEST_F(ConfigTest, CommentsInTheFileAreAllowed) {
  std::string path = File("// a sample\n{\n  \"http\": {\"port\": 7001},  // the port\n  /* the host */ \"x\": 1\n}\n");
  ASSERT_TRUE(Load(path).ok());
  EXPECT_EQ(rec.port, 7001u);
}

// The prefix of a number picks its base: 0x1F is 31, while 017 and 0o17 are both 1*8+7 = 15. An
// underscore is accepted after a base prefix, so 0x1_0 is 16, but 1_000 fails and the port listed
// for it is not compared. An empty text sets 0 instead of keeping the default.
TEST_F(ConfigTest, LenientNumberTexts) {
  struct Case {
    std::string text;
    uint32_t port;
  };
  for (const auto& c : {Case{"", 0}, Case{"0x1F", 31}, Case{"017", 15}, Case{"0b101", 5},
                        Case{"0o17", 15}, Case{"1_000", 0}, Case{"0x1_0", 16}}) {
    SCOPED_TRACE(c.text);
    Env("HTTP_PORT", c.text);
    loader = ConfigEmbedding();
    // The record outlives the iteration, so it is reset to show that the value comes from this
    // case; for the empty text it proves that 0 was really written.
    rec.port = 6053;
    auto st = Load((dir / "none.json").string());
    if (c.text == "1_000") {
      EXPECT_FALSE(st.ok());
    } else {
      ASSERT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(rec.port, c.port);
    }
  }
}

// A variable that does not fit its field makes Init fail, unlike a file that cannot be read.
// 4294967296 is 2^32, one above the largest uint32.
TEST_F(ConfigTest, UnconvertibleValuesFail) {
  struct Case {
    std::string env_suffix, value, fragment;
  };
  const Case cases[] = {
      {"HTTP_PORT", "abc", "cannot parse 'http.port' as uint32: parsing \"abc\": invalid syntax"},
      {"HTTP_PORT", "-1", "cannot parse 'http.port' as uint32"},
      {"HTTP_PORT", "4294967296", "value out of range"},
      {"HTTP_READ_TIMEOUT", "x", "cannot parse 'http.read_timeout' as int64"},
      {"LOG_WITH_RESPONSE", "yes", "cannot parse 'log.with_response' as bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env(c.env_suffix, c.value);
    loader = ConfigEmbedding();
    auto st = Load((dir / "none.json").string());
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the start of the text, so this is a prefix check.
    EXPECT_EQ(st.error().Text().rfind("tools ConfigEmbedding Init Unmarshal failed: ", 0), 0u);
    EXPECT_NE(st.error().Text().find(c.fragment), std::string::npos) << st.error().Text();
    // Without this the bad value would still be set for the next case, whose load could then fail
    // on the wrong key.
    unsetenv(("DBMTEST_" + c.env_suffix).c_str());
  }
}

// Numbers in the file are not rounded or wrapped to fit: -1 and 1.5 are refused for an unsigned
// field, as is an object where text is expected.
TEST_F(ConfigTest, NegativeOrFractionalFileNumbersFail) {
  for (const std::string body : {R"({"http":{"port":-1}})", R"({"http":{"port":1.5}})",
                                 R"({"http":{"host":{"a":1}}})"}) {
    SCOPED_TRACE(body);
    loader = ConfigEmbedding();
    EXPECT_FALSE(Load(File(body)).ok());
  }
}

// Broken JSON, a .toml file and a name without an extension are treated like a missing file: two
// log lines, and Init still succeeds.
TEST_F(ConfigTest, BadFilesOnlyLog) {
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"bad.json", "{not json"}, {"config.toml", "a = 1"}, {"noext", "{}"}}) {
    SCOPED_TRACE(name);
    // The capture is shared by the iterations, so it is emptied to make the count of two apply to
    // this load alone.
    capture->lines.clear();
    loader = ConfigEmbedding();
    ASSERT_TRUE(Load(File(body, name)).ok());
    ASSERT_EQ(capture->lines.size(), 2u);
    EXPECT_EQ(capture->lines[0].rfind("error: tools ConfigEmbedding Init MergeInConfig failed: ", 0), 0u);
  }
}

TEST_F(ConfigTest, MarshalFormatsMaskThePassword) {
  Env("RABBIT_MQ_PASSWORD", "s3cret");
  ASSERT_TRUE(Load((dir / "none.json").string()).ok());
  // The record receives the real password; only the marshalled text is masked.
  EXPECT_EQ(rec.password, "s3cret");
  std::string json = loader.Marshal("json");
  // The start of the text fixes the four-space indent and the order of keys: http follows
  // DiscoveryID although the log keys were bound before it.
  EXPECT_EQ(json.rfind("{\n    \"DiscoveryID\": 0,\n    \"http\": {\n        \"host\"", 0), 0u) << json;
  EXPECT_NE(json.find("        \"port\": 6053,\n"), std::string::npos) << json;
  EXPECT_EQ(loader.Marshal(""), json);
  // Format names are case-sensitive, and one that is not recognised gives JSON, as the empty name
  // does.
  EXPECT_EQ(loader.Marshal("ENV"), json);
  std::string env = loader.Marshal("env");
  EXPECT_EQ(env.rfind("DBMTEST_DISCOVERYID=0\n", 0), 0u);
  EXPECT_NE(env.find("DBMTEST_HTTP_PORT=6053\n"), std::string::npos);
  EXPECT_NE(env.find("DBMTEST_RABBIT_MQ_USER=guest\n"), std::string::npos);
  EXPECT_NE(env.find("DBMTEST_RABBIT_MQ_PASSWORD=******\n"), std::string::npos);
  std::string yaml = loader.Marshal("yaml");
  EXPECT_NE(yaml.find("port: 6053"), std::string::npos) << yaml;
  for (const auto& out : {json, env, yaml}) EXPECT_EQ(out.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tools
