/*
 * Turns a user's identity into JSON, and into Base64 by encoding that same JSON, so a member added
 * to ToJson changes both forms.
 */
#include "libs/tools/types/authentication_info.h"

#include "platform/core/base64.h"
#include "platform/json/writer.h"

namespace tools::types {

std::string AuthenticationInfo::ToJson() const {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject().Key("id").Uint(id).Key("username").String(username).Key("shared").Bool(shared);
  w.EndObject();
  return out;
}

std::string AuthenticationInfo::ToBase64() const { return platform::Base64Encode(ToJson()); }

}  // namespace tools::types
