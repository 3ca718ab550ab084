/*
 * Measures HTTP traffic and serves the results in Prometheus form. The constructor applies the
 * options and then builds the registry from them. Each middleware method registers its collector
 * once, when the handler is built, and the returned handler records one sample per request after
 * Next has returned, when the status and size are known. Metrics renders the same registry on
 * request.
 */
#include "libs/tools/middleware/request-metrics/request_metrics.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/otel/trace.h"

namespace tools::request_metrics {

namespace prom = platform::prometheus;
using platform::http::Exchange;

Option WithServiceName(std::string name) {
  return [name = std::move(name)](Options& o) { o.registererLabels.emplace_back("service", name); };
}

Option WithTraceIdExemplar() {
  return [](Options& o) {
    o.exemplarGetter = [](const platform::Context& ctx) -> std::optional<prom::Labels> {
      platform::otel::TraceId id;
      // Without a span the id keeps its default value, so the exemplar label is still present.
      if (auto span = platform::otel::SpanContextFromContext(ctx)) id = span->trace_id;
      return prom::Labels{{"traceID", id.Hex()}};
    };
  };
}

std::string MethodLabel(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"get",    "put",     "head",   "post",  "delete",
                                                  "connect", "options", "notify", "trace", "patch"};
  // Mixed case matches neither form: "get" and "GET" give "get", but "Get" gives "unknown". This
  // keeps the number of label values fixed whatever clients send.
  for (auto lower : kMethods) {
    if (m == lower) return std::string(lower);
    std::string upper(lower);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (m == upper) return std::string(lower);
  }
  return "unknown";
}

std::string CodeLabel(int status) {
  if (status == 0) return "200";
  // The range check bounds the number of series that odd status codes can create.
  if (status >= 100 && status <= 599) return std::to_string(status);
  return "unknown";
}

double ApproximateRequestSize(const platform::http::Request& r) {
  // For GET with target "/a" the sum starts at 2 + 3 + 8 = 13, before headers and body.
  double size = static_cast<double>(r.target.size() + r.method.size());
  size += 8;  // the protocol, "HTTP/1.0" or "HTTP/1.1"
  for (const auto& [name, value] : r.headers.All()) {
    // Host is left out here, name and value, because its value is added once after the loop.
    if (name.size() == 4 && strncasecmp(name.c_str(), "Host", 4) == 0) continue;
    size += static_cast<double>(name.size() + value.size());
  }
  size += static_cast<double>(r.headers.Get("Host").size());
  if (std::string cl = r.headers.Get("Content-Length"); !cl.empty()) {
    try {
      // The declared length stands in for the body, which is not read. A value that stod cannot
      // convert adds nothing.
      size += std::stod(cl);
    } catch (const std::exception&) {
    }
  }
  return size;
}

MetricsFactory::MetricsFactory(const std::vector<Option>& options) {
  for (const auto& o : options) o(opt_);
  // The options must have run by now, since the registry takes its constant labels here.
  registry_ = std::make_unique<prom::Registry>(opt_.registererLabels);
  registry_->Register(prom::NewProcessCollector());
  handler_errors_ = std::make_shared<prom::Vec>(
      prom::Type::kCounter, "promhttp_metric_handler_errors_total",
      "Total number of internal errors encountered by the promhttp metric handler.", std::vector<std::string>{"cause"});
  // Recording zero makes both causes appear in the exposition before an error has happened.
  handler_errors_->Record({"encoding"}, 0);
  handler_errors_->Record({"gathering"}, 0);
  registry_->Register(handler_errors_);
}

std::shared_ptr<prom::Vec> MetricsFactory::Add(prom::Type type, const char* name, const char* help,
                                               std::vector<double> buckets) {
  auto v = std::make_shared<prom::Vec>(type, name, help, std::vector<std::string>{"method", "code", "path"},
                                       std::move(buckets));
  registry_->Register(v);
  return v;
}

namespace {
// Called after Next, because the status code is not settled before that. The order must match the
// label names given in Add: method, code, path.
std::vector<std::string> LabelValues(const Exchange& ex, platform::http::ResponseWriter& w) {
  return {MethodLabel(ex.request().method), CodeLabel(w.StatusCode()), ex.FullPath()};
}
}  // namespace

platform::http::HandlerFunc MetricsFactory::RequestSize() {
  auto vec = Add(prom::Type::kSummary, "http_request_size_bytes", "Tracks the size of HTTP requests.");
  return [vec](Exchange& ex) {
    ex.Next();
    vec->Record(LabelValues(ex, ex.writer()), ApproximateRequestSize(ex.request()));
  };
}

platform::http::HandlerFunc MetricsFactory::RequestDuration() {
  auto vec = Add(prom::Type::kHistogram, "http_request_duration_seconds", "Tracks the latencies for HTTP requests.",
                 prom::ExponentialBuckets(0.1, 1.5, 5));
  // Copied into the handler, which together with the shared vec makes it independent of the
  // factory's lifetime.
  auto getter = opt_.exemplarGetter;
  return [vec, getter](Exchange& ex) {
    auto start = std::chrono::steady_clock::now();
    ex.Next();
    double secs = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count()) /
                  1e9;
    vec->Record(LabelValues(ex, ex.writer()), secs, getter ? getter(ex.context()) : std::nullopt);
  };
}

platform::http::HandlerFunc MetricsFactory::ResponseSize() {
  auto vec = Add(prom::Type::kSummary, "http_response_size_bytes", "Tracks the size of HTTP responses.");
  return [vec](Exchange& ex) {
    ex.Next();
    // A status-only answer has written nothing: 0 bytes (the writer says -1 for "nothing yet").
    vec->Record(LabelValues(ex, ex.writer()), static_cast<double>(std::max<int64_t>(0, ex.writer().Size())));
  };
}

platform::http::HandlerFunc MetricsFactory::RequestsTotal() {
  auto vec = Add(prom::Type::kCounter, "http_requests_total", "Tracks the number of HTTP requests.");
  auto getter = opt_.exemplarGetter;
  return [vec, getter](Exchange& ex) {
    ex.Next();
    vec->Record(LabelValues(ex, ex.writer()), 1, getter ? getter(ex.context()) : std::nullopt);
  };
}

platform::http::HandlerFunc MetricsFactory::Metrics() {
  // Unlike the recording handlers, this one captures the factory itself, so the factory must
  // outlive it.
  return [this](Exchange& ex) {
    auto e = prom::Expose(*registry_, ex.request().headers.Get("Accept"), ex.request().headers.Get("Accept-Encoding"));
    if (e.gzip) ex.writer().Header().Set("Content-Encoding", "gzip");
    ex.Render(200, e.content_type, e.body);
  };
}

}  // namespace tools::request_metrics
