/*
 * Connects the system logger to its file, standard output and RabbitMQ outputs, and lets callers
 * wait for the RabbitMQ part. Initialisation remembers the hook it creates, and FlushLogShipping
 * looks it up there.
 */
#include "libs/tools/logging/system-logger/initialize.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "libs/tools/logging/hooks/rabbitmq_hook.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/remote/logs-producer/logs_producer.h"

namespace tools::system_logger {

namespace {
std::mutex g_hook_mu;
// A weak reference, so this variable does not keep the hook and its thread alive; once the hook is
// gone, flushing finds nothing and returns true.
std::weak_ptr<hooks::RabbitmqHook> g_hook;
}  // namespace

bool FlushLogShipping(const platform::Context& ctx) {
  std::shared_ptr<hooks::RabbitmqHook> hook;
  {
    std::lock_guard lock(g_hook_mu);
    // The hook is kept alive by this copy, and the wait happens after the mutex is released, so a
    // long flush does not block initialisation.
    hook = g_hook.lock();
  }
  return !hook || hook->Flush(ctx);
}

void InitializeSystemLogger(const std::string& path, const std::string& service_name,
                            const std::string& service_version, uint64_t level,
                            std::shared_ptr<rabbitmq::Connection> conn, uint64_t instance_id) {
  auto file = FileOutput(path);
  auto stdout_output = platform::log::StdoutOutput();
  auto publisher = logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher) {
    std::string message = fmt::format("Fail to initialize logPublisher, error: {}\n", publisher.error());
    std::fputs(message.c_str(), stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed by hand.
    std::fflush(stderr);
    std::_Exit(2);
  }
  // The name becomes part of the routing key: database-mysql gives logstash.database-mysql.system.
  auto hook = std::make_shared<hooks::RabbitmqHook>(*publisher, fmt::format("logstash.{}.system", service_name));
  {
    std::lock_guard lock(g_hook_mu);
    g_hook = hook;
  }
  const std::string version = service_version.empty() ? "1.0.0" : service_version;
  auto entry = NewSystemLogger(service_name, instance_id, version, level, {file, stdout_output, hook});
  SystemLogger::Instance().SetEntry(std::move(entry));
}

}  // namespace tools::system_logger
