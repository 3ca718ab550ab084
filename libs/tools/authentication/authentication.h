// Reading the calling user's identity from a context.
//
// A context carries it under the key "authenticationInfo", as an AuthenticationInfo value.
#pragma once

#include <optional>
#include <string>

#include "libs/tools/types/authentication_info.h"
#include "platform/core/context.h"

namespace tools::authentication {

inline constexpr std::string_view kAuthenticationInfoKey = "authenticationInfo";

// A context carrying `info` as the caller's identity.
platform::Context WithAuthenticatedInfo(const platform::Context& parent,
                                        types::AuthenticationInfo info);
// The identity stored in `ctx`, if any.
std::optional<types::AuthenticationInfo> MustGetAuthenticatedInfo(const platform::Context& ctx);
// Its Base64 form, or "" when there is none.
std::string MustGetAuthenticatedInfoAsBase64(const platform::Context& ctx);

}  // namespace tools::authentication
