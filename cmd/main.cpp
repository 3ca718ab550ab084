// The entry point: version, command line, configuration, logger, then one command.
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "cmd/connectors.h"
#include "cmd/run.h"
#include "internal/database-mysql/plugin-service/mysql.h"
#include "internal/di/components.h"
#include "config/config.h"
#include "internal/tools/tracer/tracer.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/log/logger.h"

namespace {

// --config normalisation: "/…" and "-" unchanged, "~/…" under the home directory, anything
// else made absolute against the working directory (unchanged when that fails).
std::string NormalizeConfigPath(const std::string& value) {
  if (value.empty() || value == "-" || value.front() == '/') return value;
  if (value.rfind("~/", 0) == 0) {
    const char* home = nullptr;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr) home = pw->pw_dir;
    if (home == nullptr || *home == '\0') return value;
    return std::string(home) + value.substr(1);
  }
  std::error_code ec;
  auto abs = std::filesystem::absolute(value, ec);
  return ec ? value : abs.lexically_normal().string();
}

std::string ProgramName(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "database-mysql";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}


}  // namespace

int main(int argc, char** argv) {
  // Allocator settings for a service whose I/O threads must not wait on memory work and
  // whose memory goes back after a burst of large answers:
  //  - no fast bins: memory a worker frees for an I/O thread's arena (rows a fiber read,
  //    encoded and freed on the executor) would otherwise wait in that arena's fast bins
  //    until the I/O thread's next large allocation merged them all at once, tens of
  //    milliseconds away from its event loop; without them each free merges its own chunk,
  //    and small allocations still come from the per-thread caches;
  //  - fixed thresholds: buffers of 1 MiB and more (answers, row lists) are mapped on their
  //    own and unmapped when freed, and an arena keeps at most 4 MiB of free memory at its
  //    top. By default both thresholds grow with the largest buffer freed, and the free top
  //    of a thread's arena (which malloc_trim does not shrink) then stays resident.
  mallopt(M_MXFAST, 0);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  // SIGINT and SIGTERM are taken synchronously by `run`; block them before any thread starts
  // so that every thread inherits the mask.
  cmd::BlockTerminationSignals();

  // 1. The service version from the compiled-in connectors document.
  auto version = cmd::LookupVersion(cmd::ConnectorsDocument(), config::kConnectorKey);
  if (!version) {
    std::fprintf(stderr, "%s\n", version.error().Text().c_str());
    return 2;
  }
  config::SetServiceVersion(*version);

  // 2. The command line.
  const std::string program = ProgramName(argv[0]);
  CLI::App app{"Data-source connector for MySQL servers", program};
  app.require_subcommand(1);
  app.fallthrough();
  std::string config_path;
  app.add_option("--config", config_path, "Config path")->transform([](std::string v) {
    return NormalizeConfigPath(v);
  });
  auto* run = app.add_subcommand("run", "Run server");
  auto* echo = app.add_subcommand("echo", "echo config");
  std::string format;
  echo->add_option("--format", format, "What format to use for output: env/yaml/json");
  auto* version_cmd = app.add_subcommand("version", "Version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::cerr << program << ": error: " << e.what() << "\n";
    return 1;
  }

  // 3. Configuration.
  if (auto st = config::Initialize(config_path, platform::log::StandardLogger()); !st.ok()) {
    platform::log::StandardLogger().Error(st.error().Text());
    return 2;
  }
  const config::Config& cfg = config::Get();

  // 4. Tracing.
  tracer::InitTracer(std::string(config::kServiceName), config::ServiceVersion());

  // 5. The system logger (file and standard output).
  tools::system_logger::DefaultSystemLoggerInit(cfg.log.path, std::string(config::kServiceName),
                                                config::ServiceVersionOrDefault(), cfg.log.lvl);

  // 6. The command.
  if (*run) {
    plugin_service::LibraryInit();
    int status = cmd::Run([](di::Components& c) { c.SetDataSourceFactory(di::Components::MySQLDataSource()); });
    plugin_service::LibraryEnd();
    return status;
  }
  if (*echo) {
    std::printf("ENV prefix: %s \nDefault config path: %s\n", std::string(config::kEnvPrefix).c_str(),
                std::string(config::kDefaultConfigPath).c_str());
    std::string rendered = config::Marshal(format);
    std::fwrite(rendered.data(), 1, rendered.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  if (*version_cmd) {
    std::printf("Version: %s\n", config::ServiceVersion().c_str());
    return 0;
  }
  return 1;
}
