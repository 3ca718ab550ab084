#include "internal/di/rabbit.h"

#include "libs/tools/logging/system-logger/system_logger.h"

namespace di {

namespace {

using tools::system_logger::SystemLogger;

// The system logger in the shape the RabbitMQ components log through.
class SystemLoggerAdapter : public tools::rabbitmq::Logger {
 public:
  void ErrorfWithCtx(const platform::Context& ctx, const std::string& m) override { Log(ctx).Error(m); }
  void InfofWithCtx(const platform::Context& ctx, const std::string& m) override { Log(ctx).Info(m); }
  void TracefWithCtx(const platform::Context& ctx, const std::string& m) override { Log(ctx).Trace(m); }
  void WarningfWithCtx(const platform::Context& ctx, const std::string& m) override { Log(ctx).Warning(m); }
  void InfolnWithCtx(const platform::Context& ctx, const std::string& m) override { Log(ctx).Infoln(m); }
  void WarninglnWithCtx(const platform::Context& ctx, const std::string& m) override { Log(ctx).Warningln(m); }

 private:
  static platform::log::Entry Log(const platform::Context& ctx) {
    return SystemLogger::Instance().WithContext(ctx);
  }
};

}  // namespace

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
  if (!conn) {
    return platform::Wrap(platform::Wrap(conn.error(), "di provideRabbit Dial failed"),
                          "di - provideRabbit Dial failed");
  }
  auto factory = [params]() -> platform::Result<std::shared_ptr<Connection>> {
    auto c = Connection::Dial(params);
    if (!c) return platform::Wrap(c.error(), "di provideRabbit Dial failed");
    return c;
  };
  return tools::rabbitmq::Connection::NewConnection(
      *conn, factory,
      {tools::rabbitmq::Connection::ConnectionWithLogger({std::make_shared<SystemLoggerAdapter>(), nullptr})});
}

}  // namespace di
