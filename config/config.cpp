#include "config/config.h"

#include <memory>

#include "libs/tools/config/config_embedding.h"

namespace config {
namespace {

struct State {
  Config record;
  tools::ConfigEmbedding loader;
  std::string version;
};

State& Global() {
  static State* state = new State();  // lives until the process ends
  return *state;
}

void SetDefaults(Config& c) {
  c.DiscoveryID = 0;
  c.log.lvl = 4;
  c.log.path = std::string(kDefaultLogPath);
  c.log.with_response = false;
  c.http.host = "127.0.0.1";
  c.http.port = kDefaultHttpPort;
  c.http.max_header_size = 0;
  c.http.read_timeout = 0;
  c.rabbit_mq.user = "guest";
  c.rabbit_mq.password.clear();
  c.rabbit_mq.host = "127.0.0.1";
  c.rabbit_mq.port = "5672";
  c.rabbit_mq.vhost.clear();
  c.path.tmp_storage.clear();
  c.module.back_url = "http://127.0.0.1:" + std::to_string(kDefaultHttpPort);
  c.discovery.url = "http://127.0.0.1:6011";
  c.database.max_opened_connections = 10;
  c.database.max_idle_connections = 10;
  c.debug.skip_cert_verify = false;
}

void BindAll(tools::ConfigEmbedding& l, Config& c) {
  l.Bind("DiscoveryID", &c.DiscoveryID);
  l.Bind("log.lvl", &c.log.lvl);
  l.Bind("log.path", &c.log.path);
  l.Bind("log.with_response", &c.log.with_response);
  l.Bind("http.host", &c.http.host);
  l.Bind("http.port", &c.http.port);
  l.Bind("http.max_header_size", &c.http.max_header_size);
  l.Bind("http.read_timeout", &c.http.read_timeout);
  l.Bind("rabbit_mq.user", &c.rabbit_mq.user);
  l.Bind("rabbit_mq.password", &c.rabbit_mq.password, /*secret=*/true);
  l.Bind("rabbit_mq.host", &c.rabbit_mq.host);
  l.Bind("rabbit_mq.port", &c.rabbit_mq.port);
  l.Bind("rabbit_mq.vhost", &c.rabbit_mq.vhost);
  l.Bind("path.tmp_storage", &c.path.tmp_storage);
  l.Bind("module.back_url", &c.module.back_url);
  l.Bind("discovery.url", &c.discovery.url);
  l.Bind("database.max_opened_connections", &c.database.max_opened_connections);
  l.Bind("database.max_idle_connections", &c.database.max_idle_connections);
  l.Bind("debug.skip_cert_verify", &c.debug.skip_cert_verify);
}

}  // namespace

Config& Get() { return Global().record; }

platform::Status Initialize(const std::string& path, const platform::log::Entry& log) {
  State& s = Global();
  SetDefaults(s.record);
  s.loader = tools::ConfigEmbedding();
  BindAll(s.loader, s.record);
  const std::string effective = path.empty() ? std::string(kDefaultConfigPath) : path;
  return s.loader.Init(effective, std::string(kEnvPrefix), log);
}

std::string Marshal(std::string_view format) { return Global().loader.Marshal(format); }

const std::string& ServiceVersion() { return Global().version; }
void SetServiceVersion(std::string version) { Global().version = std::move(version); }
std::string ServiceVersionOrDefault() {
  return Global().version.empty() ? std::string("1.0.0") : Global().version;
}

}  // namespace config
