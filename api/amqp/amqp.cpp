/*
 * Makes the consumer's router and server; both arguments are moved into NewServer, so a caller
 * that still needs one must keep its own shared_ptr.
 */
#include "api/amqp/amqp.h"

namespace api_amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter() { return std::make_shared<tools::rabbitmq::Router>(); }

std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router) {
  return tools::rabbitmq::Server::NewServer(std::move(conn), std::move(router));
}

}  // namespace api_amqp
