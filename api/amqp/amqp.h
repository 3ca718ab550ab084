// The message-consumer side of the service: a router without groups and a server on it.
// Nothing in this service starts the server; the providers exist so that a consumer can be
// added by giving the router groups.
#pragma once

#include <memory>

#include "libs/tools/rabbitmq/server.h"

namespace api_amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter();
std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router);

}  // namespace api_amqp
