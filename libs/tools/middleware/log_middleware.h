// The request-log middleware: one line per request, through a configurable logger and
// formatter, at error level when errors were recorded on the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/tools/logging/logger/logger.h"
#include "platform/http/http.h"

namespace tools::middleware {

struct LogParams {
  const platform::http::Request* Request = nullptr;
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 0;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  std::string Path;  // path, plus "?" and the raw query when there is one
  std::string ErrorMessage;
  int64_t BodySize = 0;
  const std::map<std::string, std::any, std::less<>>* Keys = nullptr;
  std::string ResponseBody;
};

struct LoggerConfig {
  // Gets one line per request: info level, or error level when errors were recorded
  // (standard error when unset).
  std::shared_ptr<tools::logging::Logger> Logger;
  std::function<std::string(const LogParams&)> Formatter;
  std::vector<std::string> SkipPaths;
  bool WithResponse = false;
  // Paths whose response bodies are never captured (they hold secrets).
  std::vector<std::string> NoCapturePaths;
};

// Passes every write on and keeps a copy of the first `limit` bytes of the body for the log
// (a load-data stream can be the whole data set); Body() ends with a marker that says how much
// was left out.
class BodyWriter : public platform::http::ResponseWriter {
 public:
  static constexpr size_t kDefaultLimit = 64 * 1024;
  explicit BodyWriter(platform::http::ResponseWriter& inner, size_t limit = kDefaultLimit)
      : inner_(inner), limit_(limit) {}
  platform::http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  platform::Status WriteHeaderNow() override { return inner_.WriteHeaderNow(); }
  platform::Result<size_t> Write(std::string_view data) override;
  platform::Result<size_t> WriteOwned(std::string data) override;
  platform::Status Flush() override { return inner_.Flush(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  int64_t Size() const override { return inner_.Size(); }
  bool Written() const override { return inner_.Written(); }
  std::string Body() const;

 private:
  void Keep(std::string_view data);  // the part of `data` the log keeps
  platform::http::ResponseWriter& inner_;
  size_t limit_;
  std::string body_;
  uint64_t left_out_ = 0;
};

// "Error #01: <text>\n" per recorded error, plus "     Meta: <meta>\n" where there is one.
std::string RenderErrors(const std::vector<platform::http::RecordedError>& errors);

platform::http::HandlerFunc LogMiddleware(LoggerConfig config);

}  // namespace tools::middleware
