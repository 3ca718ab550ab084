// ServiceError: an error that knows how it should look to the caller.
//
// Any layer returns one when it knows the answer's code, title, message and HTTP status; the
// HTTP edge finds it through any amount of wrapping (platform::As) and answers with it. Its
// text is "[code] - title: message, error: source" ("[code] - title: message" without a
// source error); the source error stays reachable through the chain.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tools::server_errors {

using ServiceErrorType = std::string;

inline constexpr std::string_view kBadRequest = "bad request";
inline constexpr std::string_view kValidationError = "validation error";
inline constexpr std::string_view kBadGateway = "bad gateway";
inline constexpr std::string_view kInternalServerError = "internal server error";
inline constexpr std::string_view kServiceUnavailable = "service unavailable";

// One failed field: the cleaned path (never written), the rule and its parameter.
struct ValidationErrorField {
  std::string Namespace;
  std::string Key;
  std::string Condition;
};

class ServiceError : public platform::ErrorNode {
 public:
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  int HttpCode = 0;
  platform::Error SourceError;
  // Details as a JSON text (for validation failures an object of ValidationErrorField).
  std::optional<std::string> Errors;

  std::string Text() const override;
  std::vector<platform::Error> Children() const override;
};

// Field failures as the JSON object {"<path>":{"key":…,"condition":…},…}, paths sorted.
std::string ValidationErrorsJson(const std::map<std::string, ValidationErrorField>& fields);

platform::Error NewServiceError(std::string_view type, std::string title, std::string message,
                                int http_code, platform::Error source = {},
                                std::optional<std::string> errors = std::nullopt);

// "bad request" / "Bad request" / 400.
platform::Error NewBadRequest(std::string message, platform::Error source = {});
// "validation error" / "Validation request error" / 400 with the field map in Errors.
platform::Error NewValidationError(std::string message,
                                   const std::map<std::string, ValidationErrorField>& fields,
                                   platform::Error source = {});
// "bad gateway" / "Bad gateway" / 502: "<service> can't be reached".
platform::Error NewBadGateway(std::string_view service, platform::Error source = {});
// "service unavailable" / "Service unavailable" / 503.
platform::Error NewServiceUnavailable(std::string message);

}  // namespace tools::server_errors
