/*
 * Supplies the custom validation rules and turns failures into answers a client can read. Bind
 * passes decode and validation errors through the helpers here, which build a ServiceError where
 * one fits. Wraps added on the way keep it reachable, so ResponseError can find it in the chain
 * and write its status and JSON body. Rules are registered in the constructor, and the other
 * methods leave the service unchanged.
 */
#include "internal/tools/rest-service/rest_service.h"

#include <regex>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/server-errors/server_errors.h"
#include "platform/json/writer.h"
#include "platform/otel/trace.h"

namespace rest_service {

using platform::Error;
using tools::server_errors::ServiceError;

namespace {

platform::validator::Validator::Rule TextMatches(const char* pattern) {
  // Compiled once and shared by copies of the rule. The whole text must match, so "a b" fails the
  // username pattern, as does an empty text.
  auto re = std::make_shared<const std::regex>(pattern);
  return [re](const platform::validator::Checked& v) {
    return v.kind == platform::validator::Checked::Kind::kText && std::regex_match(v.text, *re);
  };
}

}  // namespace

Service::Service() {
  validator_.RegisterRule("username-custom", TextMatches("^[a-zA-Z0-9._]+$"));
  validator_.RegisterRule("password-custom", TextMatches("^[a-zA-Z0-9!$#%@]+$"));
}

// Drops everything up to the first dot and turns indexes into dotted parts: "Req.a[2][3]" becomes
// "a.2.3". A path without a dot is kept whole.
std::string Service::CleanFieldPath(std::string_view path) {
  auto dot = path.find('.');
  std::string_view rest = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string out;
  out.reserve(rest.size());
  for (char c : rest) {
    if (c == '[') {
      out += '.';
    } else if (c != ']') {
      out += c;
    }
  }
  return out;
}

platform::Status Service::FieldFailures(const std::vector<platform::validator::FieldError>& failures) const {
  if (failures.empty()) return platform::OkStatus();
  std::map<std::string, tools::server_errors::ValidationErrorField> fields;
  for (const auto& f : failures) {
    std::string path = CleanFieldPath(f.path);
    // Keyed by the cleaned path, so of two failures on one field the later one remains.
    fields[path] = {path, f.rule, f.param};
  }
  return tools::server_errors::NewValidationError("validation error", fields);
}

platform::Status Service::ValidatorFailure(const Error& err) const {
  return tools::server_errors::NewBadRequest("validation error", err);
}

platform::Status Service::DecodeFailure(const Error& err) {
  Error wrapped = platform::Wrap(err, "rest_service service Bind ShouldBindWith failed");
  if (!platform::Is(err, platform::json::ErrTooManyValues())) return wrapped;
  return tools::server_errors::NewServiceError("request entity too large", "Request entity too large",
                                               "the request body holds more values than one request can use", 413,
                                               wrapped);
}

ErrorAnswer Service::ResponseError(const platform::Context& ctx, const Error& err) const {
  tools::system_logger::SystemLogger::Instance().ErrorfWithCtx(ctx, "rest-service ResponseError: {}", err);
  const auto* se = platform::As<ServiceError>(err);
  if (se == nullptr) return {500, std::string(kFallbackBody)};

  // Without a span the id keeps its default value, and the traceID key is still written.
  platform::otel::TraceId trace;
  if (auto span = platform::otel::SpanContextFromContext(ctx)) trace = span->trace_id;
  std::string body;
  platform::json::Writer w(body);
  w.BeginObject();
  w.Key("code").String(se->Type);
  w.Key("httpCode").Int(se->HttpCode);
  w.Key("title").String(se->Title);
  w.Key("message").String(se->Message);
  if (std::string source = se->SourceError.Text(); !source.empty()) w.Key("error").String(source);
  // Inserted as it stands, so Errors must already hold valid JSON.
  if (se->Errors) w.Key("errors").Raw(*se->Errors);
  w.Key("traceID").String(trace.Hex());
  w.EndObject();
  return {se->HttpCode, std::move(body)};
}

}  // namespace rest_service
