// The service's own middleware pieces: the request-log line, the recovery answer and the
// tracing middleware.
#pragma once

#include <string>

#include "libs/tools/middleware/log_middleware.h"
#include "platform/http/http.h"

namespace api_http::middlewares {

// "incoming request | StatusCode=… | Method=… | Path=…[ | Error=…][ | ResponseBody=…]"
std::string Formatter(const tools::middleware::LogParams& p);

// Catches what a later handler threw. A write to a client that is gone ("broken pipe",
// "connection reset by peer") is recorded on the request and answered with nothing; anything
// else is reported at info level and answered 500 {"Message":"internal server error"}.
platform::http::HandlerFunc Recovery();

// Continues the W3C trace context (and baggage) of the request or the trace of the server's
// base context, and opens a server span named after the route pattern.
platform::http::HandlerFunc Tracing(std::string service_name);

}  // namespace api_http::middlewares
