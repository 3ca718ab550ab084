// Components: the service's parts, each built once on first use and then shared.
//
// Construction never runs on two threads at once: everything is fetched on the main thread
// before the service starts waiting. Members are destroyed in reverse order of declaration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/http/plugin-api/handler.h"
#include "api/http/router.h"
#include "config/config.h"
#include "internal/database-mysql/plugin-service/plugin_service.h"
#include "internal/plugin-use-case/plugin_use_case.h"
#include "libs/tools/remote/discovery-client/client.h"
#include "libs/tools/remote/discovery-service/service.h"
#include "libs/tools/remote/http_client.h"
#include "libs/tools/remote/storage-client/client.h"
#include "internal/tools/rest-service/rest_service.h"
#include "libs/tools/rabbitmq/connection.h"
#include "libs/tools/rabbitmq/server.h"
#include "libs/tools/remote/logs-producer/logs_producer.h"

namespace di {

class Components {
 public:
  using DataSourceFactory = std::function<std::unique_ptr<plugin_use_case::Interface>(Components&)>;

  explicit Components(const config::Config& cfg) : cfg_(cfg) {}
  ~Components();

  // The production data source: the MySQL use case over the MySQL connection service.
  static DataSourceFactory MySQLDataSource();

  // How the data source is made; without a factory there is none and every connector
  // endpoint answers 501.
  void SetDataSourceFactory(DataSourceFactory factory) { data_source_factory_ = std::move(factory); }

  const config::Config& Config() const { return cfg_; }
  plugin_service::Service& MySQLService();
  tools::remote::HTTPClientService& HTTPClient();
  tools::discovery_client::Interface& DiscoveryClient();
  tools::discovery_service::Service& RegistrationService();
  tools::storage_client::Interface& StorageClient();
  // The heartbeat interval of the registration service (30 s; tests shorten it).
  void SetHeartbeatInterval(std::chrono::milliseconds interval) { heartbeat_interval_ = interval; }
  // The RabbitMQ connection, dialled on first use. Unlike the other components it is fetched
  // by the registration task while the main thread waits, so it is built under a lock.
  platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> RabbitConnection();
  // Offered, and requested by nothing in this service: a log publisher on the connection, and
  // the message-consumer router (without groups) and server.
  platform::Result<tools::logs_producer::LogsPublisher> LogsPublisher();
  std::shared_ptr<tools::rabbitmq::Router> RabbitRouter();
  platform::Result<std::shared_ptr<tools::rabbitmq::Server>> RabbitServer();
  rest_service::Service& RestService();
  metrics_service::Service& MetricsService();
  health_check::Handler& HealthCheckHandler();
  metrics::Handler& MetricsHandler();
  tools::request_metrics::MetricsFactory& RequestMetrics();
  plugin_use_case::Interface* DataSource();
  plugin_api::Handler& ModuleApiHandler();
  export_api::Handler& ExportApiHandler();
  platform::http::Router& Router();
  api_http::Server& Server();

 private:
  // Declared so that everything is destroyed before what it uses: the server and handlers
  // first, then the data source, then the clients, then the connection service.
  const config::Config& cfg_;
  DataSourceFactory data_source_factory_;
  std::unique_ptr<plugin_service::Service> mysql_service_;
  std::chrono::milliseconds heartbeat_interval_{30000};
  std::unique_ptr<tools::remote::HTTPClientService> http_client_;
  std::unique_ptr<tools::discovery_client::Interface> discovery_client_;
  std::unique_ptr<tools::discovery_service::Service> registration_service_;
  std::unique_ptr<tools::storage_client::Interface> storage_client_;
  std::mutex rabbit_mu_;
  std::shared_ptr<tools::rabbitmq::Connection> rabbit_;
  std::optional<tools::logs_producer::LogsPublisher> logs_publisher_;
  std::shared_ptr<tools::rabbitmq::Router> rabbit_router_;
  std::shared_ptr<tools::rabbitmq::Server> rabbit_server_;
  std::unique_ptr<rest_service::Service> rest_service_;
  std::unique_ptr<metrics_service::Service> metrics_service_;
  std::unique_ptr<health_check::Handler> health_check_handler_;
  std::unique_ptr<metrics::Handler> metrics_handler_;
  std::unique_ptr<tools::request_metrics::MetricsFactory> request_metrics_;
  bool data_source_built_ = false;
  std::unique_ptr<plugin_use_case::Interface> data_source_;
  std::unique_ptr<plugin_api::Handler> module_api_handler_;
  std::unique_ptr<export_api::Handler> export_api_handler_;
  std::unique_ptr<platform::http::Router> router_;
  std::unique_ptr<api_http::Server> server_;
};

}  // namespace di
