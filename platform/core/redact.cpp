#include "platform/core/redact.h"

namespace platform {

std::string RedactUrl(std::string_view text) {
  static constexpr std::string_view kScheme = "://";
  static constexpr std::string_view kMask = "xxxxx";
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t at = text.find(kScheme); at != std::string_view::npos; at = text.find(kScheme, at + 1)) {
    const size_t start = at + kScheme.size();
    // The authority ends at the first '/', '?', '#', quote or blank; user info before its
    // last '@'.
    size_t end = text.find_first_of("/?#\"' \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const size_t atsign = authority.rfind('@');
    if (atsign == std::string_view::npos) continue;
    const size_t colon = authority.substr(0, atsign).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text.substr(done, start + colon + 1 - done));
    out.append(kMask);
    done = start + atsign;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace platform
