// Masking of credentials inside texts that are logged or shown.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with the password of every URL in it ("scheme://user:password@host…") replaced by
// "xxxxx"; the user name stays, so that the line still tells which login was used.
std::string RedactUrl(std::string_view text);

}  // namespace platform
