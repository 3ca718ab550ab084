/*
 * Keeps the one logger of the process and the base entry that logging calls copy. Initialisation
 * works in two steps: NewSystemLogger changes level and outputs on the shared logger in place and
 * returns an entry with the service fields, and SetEntry then makes that entry the new base. The
 * mutex here guards the base entry alone.
 */
#include "libs/tools/logging/system-logger/system_logger.h"

#include "libs/tools/logging/formatters/formatters.h"

namespace tools::system_logger {

using platform::log::Entry;
using platform::log::Output;

SystemLogger::SystemLogger()
    : logger_(std::make_unique<platform::log::Logger>(formatters::NewSystemFormatter(),
                                                      platform::log::Level::kInfo)),
      base_(logger_.get()) {}

SystemLogger& SystemLogger::Instance() {
  // Never destroyed: threads may log until the process ends.
  static SystemLogger* instance = new SystemLogger();
  return *instance;
}

Entry SystemLogger::Entry() const {
  // Only the copy is made under the lock; the caller formats and writes its line without holding
  // it.
  std::lock_guard lock(mu_);
  return base_;
}

void SystemLogger::SetEntry(platform::log::Entry entry) {
  std::lock_guard lock(mu_);
  base_ = std::move(entry);
}

std::shared_ptr<Output> FileOutput(const std::string& path, uint64_t max_size) {
  auto file = std::make_shared<platform::log::RotatingFile>(
      platform::log::RotatingFile::Options{.path = path, .max_size = max_size});
  // The lambda holds a shared pointer to the file, which keeps it open for as long as the output
  // exists.
  return std::make_shared<platform::log::WriterOutput>(
      [file](std::string_view line) { return file->Write(line); });
}

platform::log::Entry NewSystemLogger(const std::string& service_name, uint64_t instance_id,
                                     const std::string& service_version, uint64_t level,
                                     std::vector<std::shared_ptr<Output>> outputs) {
  auto& sys = SystemLogger::Instance();
  sys.logger().SetLevelNumber(level);
  sys.logger().SetOutputs(std::move(outputs));
  // Starts from the current base entry, so fields set on it earlier carry over. Nothing is stored
  // here; the new fields take effect once the caller passes the result to SetEntry.
  return sys.Entry()
      .WithField("serviceName", service_name)
      .WithField("serviceVersion", service_version)
      .WithField("instanceID", std::to_string(instance_id));
}

void DefaultSystemLoggerInit(const std::string& path, const std::string& service_name,
                             const std::string& service_version, uint64_t level) {
  const std::string version = service_version.empty() ? "1.0.0" : service_version;
  auto entry = NewSystemLogger(service_name, 0, version, level,
                               {FileOutput(path), platform::log::StdoutOutput()});
  SystemLogger::Instance().SetEntry(std::move(entry));
}

std::shared_ptr<tools::logging::Logger> AsLogger() {
  // The lambda fetches the entry at each message instead of capturing one, so this cached logger
  // can be handed out before initialisation and stays valid after it.
  static auto logger = tools::logging::Through([] { return SystemLogger::Instance().Entry(); });
  return logger;
}

}  // namespace tools::system_logger
