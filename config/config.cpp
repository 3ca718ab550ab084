/*
 * Keeps one process-wide configuration record together with the loader that fills it. Initialize
 * writes the defaults, binds the record's fields to dotted keys, lets the loader overwrite them
 * from file and environment, and finally checks ranges. Marshal goes through the same loader, so
 * it depends on those bindings. Nothing here takes a lock: Initialize and SetServiceVersion have
 * to finish before other threads read.
 */
#include "config/config.h"

#include <memory>

#include "libs/tools/config/config_embedding.h"

namespace config {
namespace {

// The loader is given addresses inside `record`, so both must live equally long. Config contains
// an atomic, which rules out copying or moving a State and keeps those addresses valid.
struct State {
  Config record;
  tools::ConfigEmbedding loader;
  std::string version;
};

State& Global() {
  // Being never deleted, the state stays usable for threads and destructors that still run at
  // exit. Initialization of the static happens once even if several threads make the first call.
  static State* state = new State();  // lives until the process ends
  return *state;
}

// Assigns field by field because the atomic makes Config non-assignable. A new Config field needs
// a line here too, or a repeated Initialize would keep its previous value.
void SetDefaults(Config& c) {
  c.DiscoveryID = 0;
  c.log.lvl = 4;
  c.log.path = std::string(kDefaultLogPath);
  c.log.with_response = false;
  c.http.host = "127.0.0.1";
  c.http.port = kDefaultHttpPort;
  c.http.max_header_size = 0;
  c.http.read_timeout = 0;
  c.http.max_active_requests = 512;
  c.http.max_queued_requests = 1024;
  c.http.queue_timeout = 5;
  c.http.write_timeout = 60;
  c.http.idle_timeout = 120;
  // 8 << 20 is 8388608 bytes, or 8 MiB.
  c.http.max_body_bytes = 8 << 20;
  c.http.read_header_timeout = 10;
  c.http.max_connections = 4000;
  c.rabbit_mq.user = "guest";
  c.rabbit_mq.password.clear();
  c.rabbit_mq.host = "127.0.0.1";
  c.rabbit_mq.port = "5672";
  c.rabbit_mq.vhost.clear();
  c.path.tmp_storage.clear();
  // Composed before the file is read: an http.port of 7000 there leaves this URL on port 6053
  // unless module.back_url is set as well.
  c.module.back_url = "http://127.0.0.1:" + std::to_string(kDefaultHttpPort);
  c.discovery.url = "http://127.0.0.1:6011";
  c.database.max_opened_connections = 10;
  c.database.max_idle_connections = 10;
  c.database.max_idle_time = 300;
  c.database.max_connection_lifetime = 600;
  c.database.max_wait_time = 5;
  c.database.tls_mode = "preferred";
  c.database.tls_ca_file.clear();
  c.debug.skip_cert_verify = false;
}

// Only stores targets; values arrive in Init. A field without a binding keeps its default whatever
// the file or environment says.
void BindAll(tools::ConfigEmbedding& l, Config& c) {
  l.Bind("DiscoveryID", &c.DiscoveryID);
  l.Bind("log.lvl", &c.log.lvl);
  l.Bind("log.path", &c.log.path);
  l.Bind("log.with_response", &c.log.with_response);
  l.Bind("http.host", &c.http.host);
  l.Bind("http.port", &c.http.port);
  l.Bind("http.max_header_size", &c.http.max_header_size);
  l.Bind("http.read_timeout", &c.http.read_timeout);
  l.Bind("http.max_active_requests", &c.http.max_active_requests);
  l.Bind("http.max_queued_requests", &c.http.max_queued_requests);
  l.Bind("http.queue_timeout", &c.http.queue_timeout);
  l.Bind("http.write_timeout", &c.http.write_timeout);
  l.Bind("http.idle_timeout", &c.http.idle_timeout);
  l.Bind("http.max_body_bytes", &c.http.max_body_bytes);
  l.Bind("http.read_header_timeout", &c.http.read_header_timeout);
  l.Bind("http.max_connections", &c.http.max_connections);
  l.Bind("rabbit_mq.user", &c.rabbit_mq.user);
  // The secret flag sets the password apart from the other bindings, since Marshal's output must
  // show it masked.
  l.Bind("rabbit_mq.password", &c.rabbit_mq.password, /*secret=*/true);
  l.Bind("rabbit_mq.host", &c.rabbit_mq.host);
  l.Bind("rabbit_mq.port", &c.rabbit_mq.port);
  l.Bind("rabbit_mq.vhost", &c.rabbit_mq.vhost);
  l.Bind("path.tmp_storage", &c.path.tmp_storage);
  l.BindUrl("module.back_url", &c.module.back_url);
  l.BindUrl("discovery.url", &c.discovery.url);
  l.Bind("database.max_opened_connections", &c.database.max_opened_connections);
  l.Bind("database.max_idle_connections", &c.database.max_idle_connections);
  l.Bind("database.max_idle_time", &c.database.max_idle_time);
  l.Bind("database.max_connection_lifetime", &c.database.max_connection_lifetime);
  l.Bind("database.max_wait_time", &c.database.max_wait_time);
  l.Bind("database.tls_mode", &c.database.tls_mode);
  l.Bind("database.tls_ca_file", &c.database.tls_ca_file);
  l.Bind("debug.skip_cert_verify", &c.debug.skip_cert_verify);
}

// Values that convert but cannot work: a port the server cannot listen on, bounds below one.
platform::Status Check(const Config& c) {
  // Takes int64_t so that the unsigned port and the signed limits share one message, such as
  // "http.port is 70000, must be 1 to 65535". Check returns at the first violation, so only one is
  // reported per run.
  auto out_of_range = [](std::string_view key, int64_t value, std::string_view range) {
    return platform::Error::New("invalid configuration: " + std::string(key) + " is " + std::to_string(value) +
                                ", must be " + std::string(range));
  };
  if (c.http.port < 1 || c.http.port > 65535) return out_of_range("http.port", c.http.port, "1 to 65535");
  if (c.http.max_active_requests < 1 || c.http.max_active_requests > 100000) {
    return out_of_range("http.max_active_requests", c.http.max_active_requests, "1 to 100000");
  }
  if (c.http.max_queued_requests < 0 || c.http.max_queued_requests > 1000000) {
    return out_of_range("http.max_queued_requests", c.http.max_queued_requests, "0 to 1000000");
  }
  // Zero is accepted in this group; for the write, idle and lifetime limits it means no limit. The
  // first pair spells out its type so that the bare braces after it can convert to it.
  for (auto [key, value] : {std::pair<std::string_view, int64_t>{"http.queue_timeout", c.http.queue_timeout},
                            {"http.write_timeout", c.http.write_timeout},
                            {"http.idle_timeout", c.http.idle_timeout},
                            {"database.max_connection_lifetime", c.database.max_connection_lifetime}}) {
    if (value < 0 || value > 86400) return out_of_range(key, value, "0 to 86400 seconds");
  }
  // Zero is refused for these two, so neither wait can be configured away.
  for (auto [key, value] : {std::pair<std::string_view, int64_t>{"http.read_header_timeout", c.http.read_header_timeout},
                            {"database.max_wait_time", c.database.max_wait_time}}) {
    if (value < 1 || value > 86400) return out_of_range(key, value, "1 to 86400 seconds");
  }
  // The shift is done in 64 bits because 2147483648 does not fit a 32-bit int. That value itself
  // still passes.
  if (c.http.max_body_bytes < 1024 || c.http.max_body_bytes > (int64_t{1} << 31)) {
    return out_of_range("http.max_body_bytes", c.http.max_body_bytes, "1024 to 2147483648");
  }
  if (c.http.max_connections < 16 || c.http.max_connections > 1000000) {
    return out_of_range("http.max_connections", c.http.max_connections, "16 to 1000000");
  }
  if (c.database.max_opened_connections < 1 || c.database.max_opened_connections > 10000) {
    return out_of_range("database.max_opened_connections", c.database.max_opened_connections, "1 to 10000");
  }
  // Judged independently of max_opened_connections: 5 opened with 10 idle passes.
  if (c.database.max_idle_connections < 0 || c.database.max_idle_connections > 10000) {
    return out_of_range("database.max_idle_connections", c.database.max_idle_connections, "0 to 10000");
  }
  if (c.database.max_idle_time < 1 || c.database.max_idle_time > 86400) {
    return out_of_range("database.max_idle_time", c.database.max_idle_time, "1 to 86400 seconds");
  }
  // The match is exact and case-sensitive, so "Required" and an empty string are both rejected.
  const std::string& mode = c.database.tls_mode;
  if (mode != "disabled" && mode != "preferred" && mode != "required" && mode != "verify_ca" &&
      mode != "verify_identity") {
    return platform::Error::New("invalid configuration: database.tls_mode is \"" + mode +
                                "\", must be disabled, preferred, required, verify_ca or verify_identity");
  }
  return platform::OkStatus();
}

}  // namespace

// Before Initialize, this exposes only the member initializers, for example http.port 0.
Config& Get() { return Global().record; }

platform::Status Initialize(const std::string& path, const platform::log::Entry& log) {
  State& s = Global();
  // Defaults go first so that keys missing from both sources keep them. This also resets
  // DiscoveryID to 0.
  SetDefaults(s.record);
  // A fresh loader drops the bindings of an earlier call.
  s.loader = tools::ConfigEmbedding();
  BindAll(s.loader, s.record);
  const std::string effective = path.empty() ? std::string(kDefaultConfigPath) : path;
  if (auto st = s.loader.Init(effective, std::string(kEnvPrefix), log); !st.ok()) return st;
  // A failure does not roll back: the rejected values remain in the record.
  return Check(s.record);
}

std::string Marshal(std::string_view format) { return Global().loader.Marshal(format); }

// Returns a reference to the stored string, so a later SetServiceVersion changes what the holder
// sees.
const std::string& ServiceVersion() { return Global().version; }
void SetServiceVersion(std::string version) { Global().version = std::move(version); }
// Returns a copy; a version never set and one set to empty both give the fallback.
std::string ServiceVersionOrDefault() {
  return Global().version.empty() ? std::string("1.0.0") : Global().version;
}

}  // namespace config
