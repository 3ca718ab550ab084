// The configuration loader: a file body and one environment value, both from the input.
// The first byte picks the variable, the bytes up to the first line break are its value, the
// rest is the file. Any input must end in a configuration or a clean error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kVariables[] = {
      "VELTRANA_PLUGIN_MYSQL_HTTP_PORT",        "VELTRANA_PLUGIN_MYSQL_LOG_LVL",
      "VELTRANA_PLUGIN_MYSQL_LOG_WITH_RESPONSE", "VELTRANA_PLUGIN_MYSQL_HTTP_HOST",
      "VELTRANA_PLUGIN_MYSQL_DISCOVERYID",       "VELTRANA_PLUGIN_MYSQL_HTTP_QUEUE_TIMEOUT",
      "VELTRANA_PLUGIN_MYSQL_RABBIT_MQ_PORT",    "VELTRANA_PLUGIN_MYSQL_DATABASE_MAX_OPENED_CONNECTIONS",
  };
  static const std::string path = [] {
    char dir[] = "/tmp/dbm-config-fuzz-XXXXXX";
    return std::string(mkdtemp(dir)) + "/config.json";
  }();
  static platform::log::Logger& quiet = [] () -> platform::log::Logger& {
    static platform::log::Logger logger(std::make_unique<platform::log::TextFormatter>());
    logger.SetOutputs({});
    return logger;
  }();
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* variable = kVariables[data[0] % (sizeof kVariables / sizeof *kVariables)];
  const size_t nl = input.find('\n');
  const std::string value = input.substr(0, nl);
  const std::string file = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  std::ofstream(path, std::ios::trunc) << file;
  if (value.find('\0') == std::string::npos) setenv(variable, value.c_str(), 1);
  (void)config::Initialize(path, platform::log::Entry(&quiet));
  (void)config::Marshal("json");
  (void)config::Marshal("yaml");
  unsetenv(variable);
  return 0;
}
