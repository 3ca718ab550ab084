// Prometheus metrics of the HTTP traffic: four middlewares (request size, duration, response
// size, count) labelled by method, code and route, and the exposition handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/prometheus/prometheus.h"

namespace tools::request_metrics {

struct Options {
  // Exemplar labels for a request's context, or none.
  std::function<std::optional<platform::prometheus::Labels>(const platform::Context&)> exemplarGetter;
  platform::prometheus::Labels registererLabels;
};
using Option = std::function<void(Options&)>;

// The constant label "service".
Option WithServiceName(std::string name);
// The "traceID" exemplar from the span of the request's context (32 zeros without one).
Option WithTraceIdExemplar();

class MetricsFactory {
 public:
  explicit MetricsFactory(const std::vector<Option>& options);

  platform::http::HandlerFunc RequestSize();
  platform::http::HandlerFunc RequestDuration();
  platform::http::HandlerFunc ResponseSize();
  platform::http::HandlerFunc RequestsTotal();
  // GET /metrics_v2: text format, OpenMetrics when asked for, gzip when accepted.
  platform::http::HandlerFunc Metrics();

  const platform::prometheus::Registry& registry() const { return *registry_; }
  // Adds a collector of the service's own to the exposition.
  void Register(std::shared_ptr<platform::prometheus::Collector> c) { registry_->Register(std::move(c)); }

 private:
  std::shared_ptr<platform::prometheus::Vec> Add(platform::prometheus::Type type, const char* name, const char* help,
                                                 std::vector<double> buckets = {});
  Options opt_;
  std::unique_ptr<platform::prometheus::Registry> registry_;
  std::shared_ptr<platform::prometheus::Vec> handler_errors_;
};

// "get", "post", … for the exact upper- or lower-case form of the ten methods; else "unknown".
std::string MethodLabel(std::string_view method);
// The status as text for 100..599, "200" for 0, else "unknown".
std::string CodeLabel(int status);
// The approximate size of a request: URL, method, protocol, headers (Host counted once as its
// value) and the declared content length.
double ApproximateRequestSize(const platform::http::Request& r);

}  // namespace tools::request_metrics
