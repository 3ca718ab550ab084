// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string Base64Encode(std::string_view data);

}  // namespace platform
