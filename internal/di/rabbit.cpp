/*
 * Turns the configuration into a working RabbitMQ connection: one set of dial settings serves the
 * first dial and, kept inside a factory, each later one.
 */
#include "internal/di/rabbit.h"

#include "libs/tools/logging/system-logger/system_logger.h"

namespace di {

tools::rabbitmq::amqp::DialParams RabbitDialParams(const config::Config& cfg) {
  tools::rabbitmq::amqp::DialParams p;
  p.host = cfg.rabbit_mq.host;
  p.port = cfg.rabbit_mq.port;
  p.user = cfg.rabbit_mq.user;
  p.password = cfg.rabbit_mq.password;
  p.vhost = cfg.rabbit_mq.vhost;
  p.heartbeat_seconds = 10;
  p.timeout = std::chrono::seconds(30);
  return p;
}

platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> ProvideRabbit(const config::Config& cfg) {
  using tools::rabbitmq::amqp::Connection;
  const tools::rabbitmq::amqp::DialParams params = RabbitDialParams(cfg);
  auto conn = Connection::Dial(params);
  // A failed first dial ends here, before the repairing connection exists, so the caller gets the
  // error and nothing keeps retrying.
  if (!conn) {
    return platform::Wrap(platform::Wrap(conn.error(), "di provideRabbit Dial failed"),
                          "di - provideRabbit Dial failed");
  }
  // The settings are captured by value because the factory outlives this call.
  auto factory = [params]() -> platform::Result<std::shared_ptr<Connection>> {
    auto c = Connection::Dial(params);
    if (!c) return platform::Wrap(c.error(), "di provideRabbit Dial failed");
    return c;
  };
  return tools::rabbitmq::Connection::NewConnection(
      *conn, factory,
      {tools::rabbitmq::Connection::ConnectionWithLogger(
          {tools::system_logger::AsLogger(), nullptr})});
}

}  // namespace di
