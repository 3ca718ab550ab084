/*
 * Keeps the caller's identity in a context under one shared key and type, and reads it back as a
 * copy or as Base64 text.
 */
#include "libs/tools/authentication/authentication.h"

namespace tools::authentication {

platform::Context WithAuthenticatedInfo(const platform::Context& parent,
                                        types::AuthenticationInfo info) {
  return platform::WithValue(parent, std::string(kAuthenticationInfoKey), std::move(info));
}

// A context without the value gives nullopt, not a failure.
std::optional<types::AuthenticationInfo> MustGetAuthenticatedInfo(const platform::Context& ctx) {
  if (const auto* info = ctx.ValueAs<types::AuthenticationInfo>(kAuthenticationInfoKey)) {
    return *info;
  }
  return std::nullopt;
}

std::string MustGetAuthenticatedInfoAsBase64(const platform::Context& ctx) {
  auto info = MustGetAuthenticatedInfo(ctx);
  return info ? info->ToBase64() : std::string();
}

}  // namespace tools::authentication
