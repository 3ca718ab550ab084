/*
 * Wraps the handlers that follow in a request's chain and formats its log line. Recovery and
 * Tracing each return a closure that does its work around ex.Next(): the first turns exceptions
 * from later handlers into an answer or a quiet abort, the second swaps in a context carrying the
 * server span while they run. Recovery therefore covers only what is placed after it in the chain.
 */
#include "api/http/middlewares/middlewares.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <sstream>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/otel/propagation.h"

namespace api_http::middlewares {
namespace {

// An empty needle matches everything, as std::search then returns the start.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != haystack.end();
}

// Local time, such as "2024/01/02 - 03:04:05"; that is 21 characters and the terminator, within
// the 32 of buf. localtime_r fills the caller's tm, so concurrent requests don't share a buffer.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Empty parts are left out, so a plain 404 ends after its path.
std::string Formatter(const tools::middleware::LogParams& p) {
  std::string out = "incoming request | StatusCode=" + std::to_string(p.StatusCode) + " | Method=" + p.Method +
                    " | Path=" + p.Path;
  if (!p.ErrorMessage.empty()) out += " | Error=" + p.ErrorMessage;
  if (!p.ResponseBody.empty()) out += " | ResponseBody=" + p.ResponseBody;
  return out;
}

platform::http::HandlerFunc Recovery() {
  return [](platform::http::Exchange& ex) {
    auto& log = tools::system_logger::SystemLogger::Instance();
    try {
      ex.Next();
    } catch (const std::exception& e) {
      std::string what = e.what();
      // The disconnect is recognised by message text alone, so rewording these errors where they
      // are thrown would turn them into 500 answers.
      if (ContainsFold(what, "broken pipe") || ContainsFold(what, "connection reset by peer")) {
        ex.Error(platform::Error::New(what));
        log.Errorf("{} {}: {}", ex.request().method, ex.request().path, what);
        ex.Abort();
        return;
      }
      log.Infof("[Recovery] {} panic recovered:", Now());
      // A message of several lines is logged as one entry per line.
      std::istringstream lines(what);
      for (std::string line; std::getline(lines, line);) log.Info(line);
      ex.Abort();
      try {
        ex.JSON(500, R"({"Message":"internal server error"})");
      } catch (const std::exception&) {
        // The client is gone as well; nothing more to do.
      }
    }
  };
}

platform::http::HandlerFunc Tracing(std::string service_name) {
  return [service_name](platform::http::Exchange& ex) {
    const auto& headers = ex.request().headers;
    platform::Context ctx =
        platform::otel::Extract(ex.context(), [&](std::string_view name) { return headers.Get(name); });
    // Without a matched route the name carries only the method, as in "HTTP GET route not found",
    // which keeps arbitrary paths out of span names.
    std::string name = ex.FullPath().empty() ? "HTTP " + ex.request().method + " route not found" : ex.FullPath();
    auto [span_ctx, span] = platform::otel::StartSpan(ctx, name, platform::otel::SpanKind::kServer);
    (void)service_name;  // the tracer's instrumentation name; spans are not exported
    platform::Context saved = ex.context();
    // Later handlers see the span through the exchange's context; the earlier one is put back when
    // they return.
    ex.SetContext(span_ctx);
    ex.Next();
    ex.SetContext(saved);
  };
}

}  // namespace api_http::middlewares
