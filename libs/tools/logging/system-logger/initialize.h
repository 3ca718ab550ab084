// Switches the system logger to shipping: file, standard output and RabbitMQ outputs, and
// the registration identifier in every line from now on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/tools/rabbitmq/connection.h"

namespace tools::system_logger {

// Builds the log publisher on `conn` and the three outputs, and stores the new base entry.
// A publisher that cannot be built stops the process with exit status 2 and
// "Fail to initialize logPublisher, error: <error>" on standard error.
void InitializeSystemLogger(const std::string& path, const std::string& service_name,
                            const std::string& service_version, uint64_t level,
                            std::shared_ptr<rabbitmq::Connection> conn, uint64_t instance_id);

// Waits until the lines logged so far have been shipped, or ctx ends; true when they have.
// Does nothing before InitializeSystemLogger.
bool FlushLogShipping(const platform::Context& ctx);

}  // namespace tools::system_logger
