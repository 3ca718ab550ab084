/*
 * Builds the service's long-lived objects on first use and keeps one of each. Every accessor asks
 * the others for what it needs, so construction order follows from the calls: Server pulls in
 * Router, which pulls in the handlers, which pull in the data source. Configuration is read when a
 * component is built, and later changes to it do not reach that component. Broker accessors can
 * fail and store nothing when they do, so the next call tries again. Only RabbitConnection takes a
 * lock; first calls to the other accessors must not overlap.
 */
#include "internal/di/components.h"

#include <sys/resource.h>

#include <algorithm>

#include "internal/database-mysql/plugin-use-case/stream_metrics.h"
#include "internal/database-mysql/plugin-use-case/use_case.h"
#include "api/amqp/amqp.h"
#include "internal/di/rabbit.h"
#include "libs/tools/logging/hooks/rabbitmq_hook.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/core/executor.h"
#include "platform/prometheus/prometheus.h"

namespace di {

namespace {
// Descriptors kept for everything but client connections (database pool, logs, broker, files).
constexpr int64_t kReservedDescriptors = 256;
}  // namespace

// Members are destroyed in the reverse of their declaration order, so a component must be declared
// after the ones it refers to.
Components::~Components() = default;

// Returns a recipe, not an instance: nothing is built until DataSource runs it with the container.
Components::DataSourceFactory Components::MySQLDataSource() {
  return [](Components& c) -> std::unique_ptr<plugin_use_case::Interface> {
    // The data source is handed the storage and HTTP clients like every connector's; the
    // MySQL source reads no files and keeps neither.
    (void)c.StorageClient();
    (void)c.HTTPClient();
    // UseCase holds the service by reference, so the service has to outlive the data source.
    return std::make_unique<plugin_use_case_mysql::UseCase>(c.MySQLService());
  };
}

tools::remote::HTTPClientService& Components::HTTPClient() {
  if (!http_client_) {
    tools::remote::LoggerConfig log;
    log.Logger = tools::system_logger::AsLogger();
    log.Formatter = tools::remote::ClientLine;
    // Heartbeats that succeed leave no line; this connector only beats on its own path.
    log.Skip.OKStatus = {"/api/module/v1/discovery/" + std::string(config::kServiceName)};
    log.WithResponse = cfg_.log.with_response;
    http_client_ = tools::remote::NewHTTPClientService({tools::remote::WithLogger(log), tools::remote::WithTraceInjection()});
  }
  return *http_client_;
}

// Goes through HTTPClient(), so discovery calls share that client's logging and trace injection.
tools::discovery_client::Interface& Components::DiscoveryClient() {
  if (!discovery_client_) {
    tools::discovery_client::Config c;
    c.FrontURL = "";
    c.BackURL = cfg_.module.back_url;
    c.Name = std::string(config::kServiceName);
    c.DisplayName = std::string(config::kDisplayName);
    c.Type = std::string(config::kPluginKind);
    c.DiscoveryAddress = cfg_.discovery.url;
    c.Version = config::ServiceVersion();
    discovery_client_ = std::make_unique<tools::discovery_client::Client>(HTTPClient(), std::move(c));
  }
  return *discovery_client_;
}

// heartbeat_interval_ is read on the first call only, so it has to be set before then.
tools::discovery_service::Service& Components::RegistrationService() {
  if (!registration_service_) {
    registration_service_ = std::make_unique<tools::discovery_service::Service>(DiscoveryClient(), heartbeat_interval_);
  }
  return *registration_service_;
}

tools::storage_client::Interface& Components::StorageClient() {
  if (!storage_client_) {
    storage_client_ = tools::storage_client::NewClient(HTTPClient(), DiscoveryClient(), std::string(config::kServiceName),
                                                       {tools::discovery_client::DiscoveryWithSystemLogger()});
  }
  return *storage_client_;
}

plugin_service::Service& Components::MySQLService() {
  if (!mysql_service_) {
    plugin_service::ServiceOptions o;
    // Limits are clamped before the cast, because a negative setting would turn into a huge
    // size_t. At least one connection is allowed: with none, no query could ever run.
    o.pool.max_open = static_cast<size_t>(std::max<int64_t>(cfg_.database.max_opened_connections, 1));
    // Zero is accepted here, unlike for max_open.
    o.pool.max_idle = static_cast<size_t>(std::max<int64_t>(cfg_.database.max_idle_connections, 0));
    // Idle time and wait time are at least one second, so a zero or negative setting becomes 1.
    // The lifetime below may be 0.
    o.pool.idle_timeout = std::chrono::seconds(std::max<int64_t>(cfg_.database.max_idle_time, 1));
    o.pool.wait_bound = std::chrono::seconds(std::max<int64_t>(cfg_.database.max_wait_time, 1));
    o.pool.max_lifetime = std::chrono::seconds(std::max<int64_t>(cfg_.database.max_connection_lifetime, 0));
    // A mode that ParseTlsMode does not recognise falls back to kPreferred instead of stopping the
    // start.
    o.tls.mode = plugin_service::ParseTlsMode(cfg_.database.tls_mode).value_or(plugin_service::TlsMode::kPreferred);
    o.tls.ca_file = cfg_.database.tls_ca_file;
    mysql_service_ = std::make_unique<plugin_service::Service>(std::move(o));
  }
  return *mysql_service_;
}

rest_service::Service& Components::RestService() {
  if (!rest_service_) rest_service_ = std::make_unique<rest_service::Service>();
  return *rest_service_;
}

metrics_service::Service& Components::MetricsService() {
  if (!metrics_service_) metrics_service_ = std::make_unique<metrics_service::Service>();
  return *metrics_service_;
}

health_check::Handler& Components::HealthCheckHandler() {
  if (!health_check_handler_) health_check_handler_ = std::make_unique<health_check::Handler>();
  return *health_check_handler_;
}

metrics::Handler& Components::MetricsHandler() {
  if (!metrics_handler_) metrics_handler_ = std::make_unique<metrics::Handler>(MetricsService(), RestService());
  return *metrics_handler_;
}

// The lock covers the connection attempt too, so callers arriving together wait for one attempt
// instead of each opening a connection. The caller gets its own shared_ptr, which keeps the
// connection alive while it is held.
platform::Result<std::shared_ptr<tools::rabbitmq::Connection>> Components::RabbitConnection() {
  std::lock_guard lock(rabbit_mu_);
  if (!rabbit_) {
    auto conn = ProvideRabbit(cfg_);
    // rabbit_ stays empty on failure, so a broker that is down at the first call can still be
    // reached by a later one.
    if (!conn) return conn.error();
    rabbit_ = *conn;
  }
  return rabbit_;
}

// Stored only once both the connection and the publisher have succeeded; a failure in either
// leaves the next call to start over.
platform::Result<tools::logs_producer::LogsPublisher> Components::LogsPublisher() {
  if (!logs_publisher_) {
    auto conn = RabbitConnection();
    if (!conn) return conn.error();
    auto publisher = tools::logs_producer::NewLogsPublisher(*conn);
    if (!publisher) return platform::Wrap(publisher.error(), "logs_publisher NewLogsPublisher NewLogsPublisher failed");
    logs_publisher_ = *publisher;
  }
  return *logs_publisher_;
}

// Everyone gets the same router, so handlers added through this pointer are on the one that
// RabbitServer is built with.
std::shared_ptr<tools::rabbitmq::Router> Components::RabbitRouter() {
  if (!rabbit_router_) rabbit_router_ = api_amqp::ProvideRabbitRouter();
  return rabbit_router_;
}

// The connection comes first: if it fails, neither the router nor the server is created by this
// call.
platform::Result<std::shared_ptr<tools::rabbitmq::Server>> Components::RabbitServer() {
  if (!rabbit_server_) {
    auto conn = RabbitConnection();
    if (!conn) return conn.error();
    rabbit_server_ = api_amqp::ProvideRabbitServer(*conn, RabbitRouter());
  }
  return rabbit_server_;
}

tools::request_metrics::MetricsFactory& Components::RequestMetrics() {
  if (!request_metrics_) {
    request_metrics_ = std::make_unique<tools::request_metrics::MetricsFactory>(std::vector<tools::request_metrics::Option>{
        tools::request_metrics::WithTraceIdExemplar(),
        tools::request_metrics::WithServiceName(std::string(config::kServiceName))});
    // Registered inside the first-use branch, so each collector is added to the factory exactly
    // once. A new process-wide collector belongs here.
    request_metrics_->Register(platform::prometheus::NewExecutorCollector());
    request_metrics_->Register(tools::hooks::LogShippingCollector());
    request_metrics_->Register(plugin_service::MetricsCollector());
    request_metrics_->Register(plugin_use_case_mysql::StreamMetricsCollector());
  }
  return *request_metrics_;
}

// May return null, when no factory is set or the factory gives nothing, so callers need to allow
// for that.
plugin_use_case::Interface* Components::DataSource() {
  // A separate flag is needed because a null data_source_ is also a valid outcome. Testing the
  // pointer would run the factory again on every call.
  if (!data_source_built_) {
    // Set before the factory runs: the factory receives this container, and a nested DataSource()
    // call then returns null instead of recursing without end.
    data_source_built_ = true;
    if (data_source_factory_) data_source_ = data_source_factory_(*this);
  }
  return data_source_.get();
}

plugin_api::Handler& Components::ModuleApiHandler() {
  // Takes the same DataSource() pointer as ExportApiHandler, so both APIs work on one instance, or
  // both get null.
  if (!module_api_handler_) module_api_handler_ = std::make_unique<plugin_api::Handler>(RestService(), DataSource());
  return *module_api_handler_;
}

export_api::Handler& Components::ExportApiHandler() {
  if (!export_api_handler_) export_api_handler_ = std::make_unique<export_api::Handler>(RestService(), DataSource());
  return *export_api_handler_;
}

platform::http::Router& Components::Router() {
  if (!router_) {
    api_http::Deps deps;
    // Deps takes addresses, which stay valid because the accessors never replace a component once
    // it is built.
    deps.Metrics = &RequestMetrics();
    deps.HealthCheckHandler = &HealthCheckHandler();
    deps.MetricsHandler = &MetricsHandler();
    deps.ModuleApiHandler = &ModuleApiHandler();
    deps.ExportApiHandler = &ExportApiHandler();
    deps.LogWithResponse = cfg_.log.with_response;
    router_ = api_http::NewRouter(deps);
  }
  return *router_;
}

// Translates the HTTP settings, adjusts two process-wide limits to them and only then builds the
// server. The checks run once, with the first call.
api_http::Server& Components::Server() {
  if (!server_) {
    api_http::ServerSettings s;
    s.host = cfg_.http.host;
    s.port = cfg_.http.port;
    s.max_header_size_mib = cfg_.http.max_header_size;
    s.read_timeout_seconds = cfg_.http.read_timeout;
    s.max_active_requests = cfg_.http.max_active_requests;
    // Each admitted request uses at most a few executor threads at once (its handler, a
    // connect attempt beside it, a fiber's blocking wait): the bound leaves room for all of
    // them and holds the process's threads whatever waits.
    platform::Workers().SetMaxThreads(static_cast<size_t>(4 * cfg_.http.max_active_requests + 64));
    s.max_queued_requests = cfg_.http.max_queued_requests;
    s.queue_timeout_seconds = cfg_.http.queue_timeout;
    s.write_timeout_seconds = cfg_.http.write_timeout;
    s.idle_timeout_seconds = cfg_.http.idle_timeout;
    s.max_body_bytes = cfg_.http.max_body_bytes;
    s.read_header_timeout_seconds = cfg_.http.read_header_timeout;
    s.max_connections = cfg_.http.max_connections;
    // The bound must leave descriptors for the database pool, logs and the broker: within the
    // process's limit it is taken as set, beyond it lowered to fit (and said so).
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      // A limit of 1024 descriptors leaves 768 for clients. The result is signed because a limit
      // below 256 makes it negative.
      const int64_t fits = static_cast<int64_t>(files.rlim_cur) - kReservedDescriptors;
      if (s.max_connections > fits) {
        // Never goes below 16, so the server still accepts clients under a tiny limit: with 200
        // descriptors, fits is -56 and 16 is used. With 1024 descriptors and 1000 configured, the
        // bound becomes 768.
        s.max_connections = std::max<int64_t>(16, fits);
        tools::system_logger::SystemLogger::Instance().Warnf(
            "http.max_connections is {}, but the process may open {} descriptors: at most {} connections are taken",
            cfg_.http.max_connections, files.rlim_cur, s.max_connections);
      }
    }
    s.overloaded = api_http::Overloaded(RestService());
    // Given the same setting as s.max_body_bytes above; keep the two in step, so that the reply
    // matches the limit applied.
    s.too_large = api_http::TooLarge(RestService(), cfg_.http.max_body_bytes);
    // Router() is called last and builds whatever handlers, metrics and data source do not exist
    // yet, so the thread bound is already in place by then.
    server_ = std::make_unique<api_http::Server>(Router(), s);
  }
  return *server_;
}

}  // namespace di
