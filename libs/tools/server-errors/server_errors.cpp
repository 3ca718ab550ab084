/*
 * Builds errors that carry a code, title, message and HTTP status, and renders them as text or as
 * JSON field details. The shorthand builders fix the code, title and status and go through
 * NewServiceError, which fills a shared node and wraps it in a platform::Error. The source error
 * is kept in that node, where Text and Children read it back.
 */
#include "libs/tools/server-errors/server_errors.h"

#include "platform/json/writer.h"

namespace tools::server_errors {

std::string ServiceError::Text() const {
  std::string out = "[" + Type + "] - " + Title + ": " + Message;
  // The suffix nests, since the source renders itself: a bad gateway over a source reading
  // "timeout" gives "[bad gateway] - Bad gateway: users can't be reached, error: timeout".
  if (SourceError) out += ", error: " + SourceError.Text();
  return out;
}

std::vector<platform::Error> ServiceError::Children() const {
  if (SourceError) return {SourceError};
  return {};
}

std::string ValidationErrorsJson(const std::map<std::string, ValidationErrorField>& fields) {
  std::string out;
  // The writer appends to `out`, so `out` is declared first and outlives it.
  platform::json::Writer w(out);
  w.BeginObject();
  for (const auto& [path, field] : fields) {
    w.Key(path).BeginObject().Key("key").String(field.Key).Key("condition").String(field.Condition);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

platform::Error NewServiceError(std::string_view type, std::string title, std::string message,
                                int http_code, platform::Error source,
                                std::optional<std::string> errors) {
  auto e = std::make_shared<ServiceError>();
  // Copied into an owned string, because the view may point at text that ends before the error
  // does.
  e->Type = std::string(type);
  e->Title = std::move(title);
  e->Message = std::move(message);
  e->HttpCode = http_code;
  e->SourceError = std::move(source);
  e->Errors = std::move(errors);
  return platform::Error(std::move(e));
}

platform::Error NewBadRequest(std::string message, platform::Error source) {
  return NewServiceError(kBadRequest, "Bad request", std::move(message), 400, std::move(source));
}

platform::Error NewValidationError(std::string message,
                                   const std::map<std::string, ValidationErrorField>& fields,
                                   platform::Error source) {
  return NewServiceError(kValidationError, "Validation request error", std::move(message), 400,
                         std::move(source), ValidationErrorsJson(fields));
}

platform::Error NewBadGateway(std::string_view service, platform::Error source) {
  return NewServiceError(kBadGateway, "Bad gateway", std::string(service) + " can't be reached", 502,
                         std::move(source));
}

platform::Error NewServiceUnavailable(std::string message) {
  return NewServiceError(kServiceUnavailable, "Service unavailable", std::move(message), 503);
}

}  // namespace tools::server_errors
