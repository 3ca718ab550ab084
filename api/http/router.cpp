/*
 * Wires the handlers into a platform router and wraps the platform server that runs it. The router
 * is assembled once, middlewares first and routes after, and its closures keep raw handler
 * pointers, so the handlers must outlive it. Server settings pass through Options, which bounds
 * them before the platform server is constructed. Overloaded and TooLarge build handlers that a
 * caller places in those settings, so that the server's own refusals carry the service's JSON
 * error body.
 */
#include "api/http/router.h"

#include <algorithm>

#include "api/http/middlewares/middlewares.h"
#include "api/http/swagger/swagger.h"
#include "config/config.h"
#include "libs/tools/server-errors/server_errors.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/middleware/log_middleware.h"

namespace api_http {

using platform::http::Exchange;
using platform::http::Lane;

// ModuleApiHandler must not be null, since it is dereferenced while the routes are being added;
// the health and metrics handlers are captured unchecked and used when a request arrives. Metrics
// and ExportApiHandler may be null, which leaves their middlewares and routes out.
std::unique_ptr<platform::http::Router> NewRouter(const Deps& deps) {
  auto r = std::make_unique<platform::http::Router>();
  r->Use(middlewares::Tracing(std::string(config::kServiceName)));
  if (deps.Metrics != nullptr) {
    r->Use(deps.Metrics->RequestSize());
    r->Use(deps.Metrics->RequestDuration());
    r->Use(deps.Metrics->ResponseSize());
    r->Use(deps.Metrics->RequestsTotal());
  }

  tools::middleware::LoggerConfig log;
  log.Logger = tools::system_logger::AsLogger();
  log.Formatter = middlewares::Formatter;
  log.SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2"};
  log.WithResponse = deps.LogWithResponse;
  log.NoCapturePaths = {"/api/v1/get-dsn"};  // its answer holds the database password
  r->Use(tools::middleware::LogMiddleware(std::move(log)));
  // Added last, so it sits closest to the handlers, inside the tracing, metrics and log layers.
  r->Use(middlewares::Recovery());

  // The closures capture copies of these pointers, not deps, which is a reference and may be gone
  // by the time a request arrives.
  health_check::Handler* health = deps.HealthCheckHandler;
  metrics::Handler* process_metrics = deps.MetricsHandler;
  r->GET("/api/health-check", [health](Exchange& ex) { health->Check(ex); }, Lane::kInline);
  r->GET("/api/v1/metrics", [process_metrics](Exchange& ex) { process_metrics->GetMetrics(ex); }, Lane::kInline);

  plugin_api::Handler* h = deps.ModuleApiHandler;
  auto bind = [h](void (plugin_api::Handler::*m)(Exchange&)) {
    return [h, m](Exchange& ex) { (h->*m)(ex); };
  };
  auto v1 = r->MakeGroup("/api/v1");
  v1.GET("/info", bind(&plugin_api::Handler::Info), Lane::kInline);
  v1.POST("/get-columns", bind(&plugin_api::Handler::GetColumns));
  v1.Handle("POST", "/load-data",
            {bind(&plugin_api::Handler::LoadDataMiddleware), bind(&plugin_api::Handler::LoadData)});
  // A route the data source does not offer answers 501 on the I/O thread, without reading
  // the request's body.
  auto lane = [](bool offers) { return offers ? Lane::kWorker : Lane::kInline; };
  // Pass the same flag to lane and body: an offered route gets kWorker with kRead, any other
  // kInline with kIgnore.
  auto body = [](bool offers) { return offers ? platform::http::Body::kRead : platform::http::Body::kIgnore; };
  const bool lists = h->OffersDatasetList();
  const bool tables = h->OffersDatasetTable();
  v1.POST("/dataset-list", bind(&plugin_api::Handler::DatasetList), lane(lists), body(lists));
  v1.POST("/dataset-table", bind(&plugin_api::Handler::DatasetTable), lane(tables), body(tables));
  v1.POST("/get-rows", bind(&plugin_api::Handler::GetRows));
  v1.POST("/get-dsn", bind(&plugin_api::Handler::GetDsn));
  v1.POST("/aggregate", bind(&plugin_api::Handler::Aggregate), Lane::kFiber);
  v1.POST("/count-aggregate", bind(&plugin_api::Handler::CountAggregate), Lane::kFiber);
  v1.POST("/table-list", bind(&plugin_api::Handler::TableList), Lane::kFiber);
  v1.GET("/aggregate-func-implemented", bind(&plugin_api::Handler::AggregateFuncsImplemented), Lane::kInline);
  // Without this handler the paths are not registered at all; with one that offers nothing they
  // exist and answer 501.
  if (export_api::Handler* e = deps.ExportApiHandler) {
    const bool exports = e->Offers();
    v1.POST("/export", [e](Exchange& ex) { e->Export(ex); }, lane(exports), body(exports));
    v1.POST("/archive", [e](Exchange& ex) { e->CreateArchive(ex); }, lane(exports), body(exports));
    v1.POST("/archive/:id/:page_name/export", [e](Exchange& ex) { e->ExportToArchive(ex); }, lane(exports),
            body(exports));
    v1.POST("/archive/:id/download", [e](Exchange& ex) { e->DownloadArchive(ex); }, lane(exports), body(exports));
  }
  r->POST("/api/module/v1/check-connection", bind(&plugin_api::Handler::CheckConnection));
  if (deps.Metrics != nullptr) r->GET("/metrics_v2", deps.Metrics->Metrics(), Lane::kInline);
  r->GET("/swagger/*any", swagger::Handler(), Lane::kInline);
  return r;
}

platform::http::HandlerFunc Overloaded(rest_service::Service& service) {
  return [&service](Exchange& ex) {
    auto answer = service.ResponseError(
        ex.context(), tools::server_errors::NewServiceUnavailable(
                          "too many requests in progress, try again later"));
    ex.Abort();
    ex.JSON(answer.status, answer.body);
  };
}

// max_body_bytes appears here in the message text alone; the limit itself is
// ServerSettings::max_body_bytes, so pass the same number to both. The closure refers to service,
// which must outlive it.
platform::http::HandlerFunc TooLarge(rest_service::Service& service, int64_t max_body_bytes) {
  return [&service, max_body_bytes](Exchange& ex) {
    auto answer = service.ResponseError(
        ex.context(), tools::server_errors::NewServiceError(
                          "request entity too large", "Request entity too large",
                          "the request body is larger than http.max_body_bytes (" + std::to_string(max_body_bytes) +
                              " bytes)",
                          413));
    ex.Abort();
    ex.JSON(answer.status, answer.body);
  };
}

namespace {

// The settings are mostly signed, so negatives are raised to a floor before the unsigned casts:
// max_queued_requests of -1 becomes 0 rather than a huge size_t. Timeouts whose 0 means none keep
// it, while max_active_requests, max_body_bytes, read_header_timeout_seconds and max_connections
// are held at 1 or more.
platform::http::ServerOptions Options(const ServerSettings& s) {
  platform::http::ServerOptions o;
  o.host = s.host;
  // The cast keeps the low 16 bits, so the port must already be at most 65535.
  o.port = static_cast<uint16_t>(s.port);
  o.read_timeout = std::chrono::seconds(s.read_timeout_seconds > 0 ? s.read_timeout_seconds : 0);
  // A setting of 2 gives 2097152 bytes; 0 or a negative gives 1048576 + 4096 = 1052672.
  o.max_header_bytes = s.max_header_size_mib > 0 ? static_cast<size_t>(s.max_header_size_mib) * 1048576u
                                                  : (1u << 20) + 4096;
  o.max_active = static_cast<int>(std::max<int64_t>(1, s.max_active_requests));
  o.max_queued = static_cast<size_t>(std::max<int64_t>(0, s.max_queued_requests));
  o.queue_timeout = std::chrono::seconds(std::max<int64_t>(0, s.queue_timeout_seconds));
  o.write_timeout = std::chrono::seconds(std::max<int64_t>(0, s.write_timeout_seconds));
  o.idle_timeout = std::chrono::seconds(std::max<int64_t>(0, s.idle_timeout_seconds));
  o.overloaded = s.overloaded;
  o.too_large = s.too_large;
  o.max_body_bytes = static_cast<uint64_t>(std::max<int64_t>(1, s.max_body_bytes));
  o.read_header_timeout = std::chrono::seconds(std::max<int64_t>(1, s.read_header_timeout_seconds));
  o.max_connections = static_cast<size_t>(std::max<int64_t>(1, s.max_connections));
  // The message is passed as an argument, so braces inside it are not read as placeholders.
  o.on_error = [](std::string_view message) {
    tools::system_logger::SystemLogger::Instance().Errorf("{}", message);
  };
  return o;
}

}  // namespace

Server::Server(const platform::http::Router& router, const ServerSettings& settings)
    : address_(settings.host + ":" + std::to_string(settings.port)), server_(Options(settings), router) {}

// Logs first because Serve returns when serving has ended; the line therefore also appears when
// Serve fails at once.
platform::Status Server::Start(const platform::Context& ctx) {
  tools::system_logger::SystemLogger::Instance().InfofWithCtx(ctx, "HTTP server listening on {}", address_);
  return platform::Wrap(server_.Serve(ctx).error(), "HttpServer Start ListenAndServe failed");
}

}  // namespace api_http
