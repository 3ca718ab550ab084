// NewRouter: the service's request handler (middleware chain and route table), and the HTTP
// server wrapper that serves it.
#pragma once

#include <memory>
#include <string>

#include "api/http/export-api/handler.h"
#include "api/http/health-check/health_check.h"
#include "api/http/metrics/metrics.h"
#include "api/http/plugin-api/handler.h"
#include "internal/tools/rest-service/rest_service.h"
#include "libs/tools/middleware/request-metrics/request_metrics.h"
#include "platform/http/http.h"

namespace api_http {

struct Deps {
  // Request metrics and the /metrics_v2 exposition (kept by the components).
  tools::request_metrics::MetricsFactory* Metrics = nullptr;
  health_check::Handler* HealthCheckHandler = nullptr;
  metrics::Handler* MetricsHandler = nullptr;
  plugin_api::Handler* ModuleApiHandler = nullptr;
  export_api::Handler* ExportApiHandler = nullptr;
  bool LogWithResponse = false;
};

// Builds the router once: tracing → request size → duration → response size → count →
// request log → recovery → routes. The operational routes (health check, metrics, info, the
// implemented functions, the API document) run inline on the server's I/O threads; every
// other route runs on the worker lane under the server's bounds.
std::unique_ptr<platform::http::Router> NewRouter(const Deps& deps);

struct ServerSettings {
  std::string host = "127.0.0.1";
  uint32_t port = 6053;
  int64_t max_header_size_mib = 0;  // 0: 1 MiB (+4096 bytes of slack)
  int64_t read_timeout_seconds = 0;  // 0: none
  int64_t max_active_requests = 512;
  int64_t max_queued_requests = 1024;
  int64_t queue_timeout_seconds = 5;
  int64_t write_timeout_seconds = 60;  // 0: none
  int64_t idle_timeout_seconds = 120;  // 0: none
  int64_t max_body_bytes = 8 << 20;
  int64_t read_header_timeout_seconds = 10;
  int64_t max_connections = 4000;
  // Writes the body of a 503 refusal; plain text when unset.
  platform::http::HandlerFunc overloaded;
  // Writes the body of a 413 (a request body beyond max_body_bytes); plain text when unset.
  platform::http::HandlerFunc too_large;
};

// The refusal of a data request beyond the server's bounds: the usual JSON error answer,
// "service unavailable" / 503.
platform::http::HandlerFunc Overloaded(rest_service::Service& service);
// The refusal of a request body beyond `max_body_bytes`: the usual JSON error answer,
// "request entity too large" / 413, naming the key that sets the bound.
platform::http::HandlerFunc TooLarge(rest_service::Service& service, int64_t max_body_bytes);

// The HTTP server wrapper: the platform server plus `Start`.
class Server {
 public:
  Server(const platform::http::Router& router, const ServerSettings& settings);

  // Serves until the server is closed: logs "HTTP server listening on <address>"; returns the
  // reason serving ended wrapped as "HttpServer Start ListenAndServe failed".
  platform::Status Start(const platform::Context& ctx);
  // Binds the listening socket ahead of Start (Start binds it otherwise).
  platform::Status Listen() { return server_.Listen(); }
  platform::Status Shutdown(const platform::Context& ctx) { return server_.Shutdown(ctx); }
  void Close() { server_.Close(); }
  uint16_t Port() const { return server_.Port(); }

 private:
  std::string address_;
  platform::http::Server server_;
};

}  // namespace api_http
