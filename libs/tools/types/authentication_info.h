// AuthenticationInfo: the identity of the calling user that a context may carry.
#pragma once

#include <cstdint>
#include <string>

namespace tools::types {

struct AuthenticationInfo {
  uint64_t id = 0;
  std::string username;
  bool shared = false;

  // Compact JSON {"id":…,"username":…,"shared":…}.
  std::string ToJson() const;
  // ToJson() in standard Base64 with padding; equal records give equal texts.
  std::string ToBase64() const;
};

}  // namespace tools::types
