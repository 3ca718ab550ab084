// The request service: binds request bodies and path parameters into request records
// (decode, sanitise, validate) and turns any error into the HTTP error answer.
//
// One instance is built at start and shared by every handler; it holds no per-request state
// and is safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/record.h"
#include "platform/validator/validator.h"

namespace rest_service {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// An error answer: status and JSON body (content type kJsonContentType).
struct ErrorAnswer {
  int status = 500;
  std::string body;
};

// The exact body answered for errors that carry no ServiceError.
inline constexpr std::string_view kFallbackBody =
    R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";

class Service {
 public:
  // NewRestService: the validator with the custom rules "username-custom" and
  // "password-custom".
  Service();

  // Decodes the JSON `body` into `record`, then sanitises and validates it. Given `owner`
  // (the string `body` views), the record's long lists share it instead of copying it.
  template <platform::json::Record T>
  platform::Status Bind(const platform::Context& ctx, std::string_view body, T& record,
                        std::shared_ptr<const std::string> owner = nullptr) const {
    if (auto st = platform::json::Decode(body, record, std::move(owner)); !st.ok()) return DecodeFailure(st.error());
    if (auto st = Sanitize(ctx, record); !st.ok()) {
      return platform::Wrap(st.error(), "rest_service service Bind Sanitize failed");
    }
    if (auto st = Validate(ctx, record); !st.ok()) {
      return platform::Wrap(st.error(), "rest_service service Bind Validate failed");
    }
    return platform::OkStatus();
  }

  // Fills the text fields of `record` that name a path parameter, then sanitises and
  // validates it.
  template <platform::json::Record T>
  platform::Status BindUri(const platform::Context& ctx, const std::map<std::string, std::string>& params,
                           T& record) const {
    platform::Status filled;
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            if (f.uri.empty()) return;
            using M = typename std::decay_t<decltype(f)>::Member;
            if constexpr (std::is_same_v<M, std::string>) {
              if (auto it = params.find(std::string(f.uri)); it != params.end()) record.*(f.member) = it->second;
            } else {
              filled = platform::Error::New("path parameter " + std::string(f.uri) + " must be a text field");
            }
          };
          (one(field), ...);
        },
        T::Fields());
    if (!filled.ok()) return platform::Wrap(filled.error(), "rest_service service BindUri ShouldBindUri failed");
    if (auto st = Sanitize(ctx, record); !st.ok()) {
      return platform::Wrap(st.error(), "rest_service service BindUri Sanitize failed");
    }
    if (auto st = Validate(ctx, record); !st.ok()) {
      return platform::Wrap(st.error(), "rest_service service BindUri Validate failed");
    }
    return platform::OkStatus();
  }

  // Applies the cleaning rules a record declares; no record of this service declares any.
  template <platform::json::Record T>
  platform::Status Sanitize(const platform::Context&, T&) const {
    return platform::OkStatus();
  }

  // Field failures become a "validation error" ServiceError with the field map; any other
  // validator failure a "bad request" one.
  template <platform::json::Record T>
  platform::Status Validate(const platform::Context&, const T& record) const {
    auto result = validator_.Struct(record);
    if (!result) return ValidatorFailure(result.error());
    return FieldFailures(*result);
  }

  // Logs the error and builds the answer: from the first ServiceError in the chain, else the
  // 500 fallback.
  ErrorAnswer ResponseError(const platform::Context& ctx, const platform::Error& err) const;

  // "GetRowsRequest.connect_fields[0].name" → "connect_fields.0.name".
  static std::string CleanFieldPath(std::string_view path);

 private:
  platform::Status FieldFailures(const std::vector<platform::validator::FieldError>& failures) const;
  platform::Status ValidatorFailure(const platform::Error& err) const;
  // A body that does not decode: 413 when its values would take more memory than its size
  // allows, the parser's or reader's error otherwise.
  static platform::Status DecodeFailure(const platform::Error& err);

  platform::validator::Validator validator_;
};

}  // namespace rest_service
