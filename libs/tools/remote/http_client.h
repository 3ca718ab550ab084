// The outbound HTTP client: one shared libcurl transport (keep-alive reuse, no cookies, no
// overall time limit, TLS verified, cancellation through the caller's Context), wrapped in a
// logging layer and a tracing layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/tools/logging/logger/logger.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace tools::remote {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body of unknown length, read while the request is sent (chunked transfer coding):
  // returns the bytes put into the buffer, 0 at the end, or an error that aborts the request.
  std::function<platform::Result<size_t>(char* buf, size_t size)> body_reader;
  std::string Header(std::string_view name) const;
  void SetHeader(std::string name, std::string value);
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends one request. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual platform::Result<HttpResponse> RoundTrip(const platform::Context& ctx, HttpRequest& req) = 0;
};

// The network transport on libcurl.
std::unique_ptr<Transport> NewCurlTransport();

struct SkipPaths {
  std::vector<std::string> OKStatus;     // not logged when answered 200
  std::vector<std::string> AllStatuses;  // never logged
};

struct LogParams {
  std::string Host;
  std::string RemoteAddr;
  std::string URL;
  std::string ContentType;
  std::string Method;
  std::string Status;
  int StatusCode = 0;
  std::string Response;
  std::chrono::nanoseconds Duration{0};
};

struct LoggerConfig {
  // Receives one info line per answered request with the request's context (standard error
  // when unset).
  std::shared_ptr<tools::logging::Logger> Logger;
  std::function<std::string(const LogParams&)> Formatter;
  SkipPaths Skip;
  bool WithResponse = false;
};

// The logging layer: one line per answered request (unless skipped).
std::unique_ptr<Transport> NewTransport(std::unique_ptr<Transport> inner, LoggerConfig config);
// The tracing layer: a client span and the W3C traceparent/tracestate/baggage headers.
std::unique_ptr<Transport> NewTracingTransport(std::unique_ptr<Transport> inner);

using Option = std::function<void(std::unique_ptr<Transport>&)>;
Option WithLogger(LoggerConfig config);
Option WithTraceInjection();

class HTTPClientService {
 public:
  explicit HTTPClientService(std::unique_ptr<Transport> client) : client_(std::move(client)) {}
  Transport& GetClient() { return *client_; }

 private:
  std::unique_ptr<Transport> client_;
};

// The network transport with the options applied in order (the last is the outer layer).
std::unique_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options);

// "client request | Duration=… | Status=… | Method=… | URL=…[ | ResponseBody=…][ | RemoteAddr=…]"
std::string ClientLine(const LogParams& p);

// A URL split into its parts; Parse fails without "scheme://host".
struct Url {
  std::string scheme;
  std::string host;  // with the port
  std::string path;
  std::string raw_query;
  static platform::Result<Url> Parse(std::string_view text);
  std::string String() const;
};

// Lexical path cleaning: "//a/./b/../c/" → "/a/c".
std::string CleanPath(std::string_view path);

}  // namespace tools::remote
