// The service's configuration record, its defaults and its identity constants.
//
// `Initialize` fills the process-wide record once at start (defaults, then the JSON file,
// then VELTRANA_PLUGIN_MYSQL_* variables). Afterwards the record is read-only, except
// `DiscoveryID`, which the registration task stores and the shutdown hook loads atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/log/logger.h"

namespace config {

inline constexpr std::string_view kServiceName = "database-mysql";
inline constexpr std::string_view kDisplayName = "Database-mysql";
inline constexpr std::string_view kPluginKind = "plugin_sql";
inline constexpr std::string_view kConnectorKey = "database_mysql";
inline constexpr std::string_view kDefaultConfigPath =
    "/etc/veltrana/platform/plugins/database-mysql/config.json";
inline constexpr std::string_view kEnvPrefix = "veltrana_plugin_mysql";
inline constexpr uint32_t kDefaultHttpPort = 6053;
inline constexpr std::string_view kDefaultLogPath = "/tmp/platform/database-mysql.log";

struct Config {
  std::atomic<uint64_t> DiscoveryID{0};
  struct {
    uint32_t lvl = 4;
    std::string path;
    bool with_response = false;
  } log;
  struct {
    std::string host;
    uint32_t port = 0;
    int64_t max_header_size = 0;  // MiB; 0 = the server's default
    int64_t read_timeout = 0;     // seconds; 0 = none
    int64_t max_active_requests = 512;  // data requests running at once
    int64_t max_queued_requests = 1024;  // data requests waiting for a slot
    int64_t queue_timeout = 5;           // seconds a data request may wait for a slot
    int64_t write_timeout = 60;          // seconds a response write may make no progress; 0 = none
    int64_t idle_timeout = 120;          // seconds a kept-alive connection may stay idle; 0 = none
    int64_t max_body_bytes = 8 << 20;    // largest request body
    int64_t read_header_timeout = 10;    // seconds for a request's header, and a body's longest pause
    int64_t max_connections = 4000;      // connections open at once
  } http;
  struct {
    std::string user;
    std::string password;
    std::string host;
    std::string port;
    std::string vhost;
  } rabbit_mq;
  struct {
    std::string tmp_storage;
  } path;
  struct {
    std::string back_url;
  } module;
  struct {
    std::string url;
  } discovery;
  struct {
    int64_t max_opened_connections = 10;
    int64_t max_idle_connections = 10;
    int64_t max_idle_time = 300;  // seconds
    int64_t max_connection_lifetime = 600;  // seconds a connection is reused after its login; 0 = no limit
    int64_t max_wait_time = 5;  // seconds a request waits for a free connection at the bound
    std::string tls_mode = "preferred";
    std::string tls_ca_file;
  } database;
  struct {
    bool skip_cert_verify = false;
  } debug;
};

// The process-wide record.
Config& Get();

// Sets the defaults, then loads `path` (the default path when empty) and the environment.
// Log lines go to `log`. Fails when a value cannot be converted or lies outside its range.
platform::Status Initialize(const std::string& path, const platform::log::Entry& log);

// The effective configuration as "env", "yaml" or JSON (anything else), password masked.
std::string Marshal(std::string_view format);

// The service version, fixed once at start from the compiled-in connectors document.
const std::string& ServiceVersion();
void SetServiceVersion(std::string version);
// ServiceVersion(), or "1.0.0" when it is empty.
std::string ServiceVersionOrDefault();

}  // namespace config
