// The RabbitMQ connection of the service, dialled from the configuration.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "libs/tools/rabbitmq/connection.h"

namespace di {

// The dial settings of the configuration: heartbeat 10 s, 30 s for TCP and handshake.
tools::rabbitmq::amqp::DialParams RabbitDialParams(const config::Config& cfg);

// Dials once (no retry) and returns a self-repairing connection that logs through the system
// logger and redials with the same settings.
platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> ProvideRabbit(const config::Config& cfg);

}  // namespace di
