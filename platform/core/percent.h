// Percent-encoding of text that goes into a URL or a URL-like string.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` with every byte outside the unreserved characters (letters, digits, - . _ ~) and
// `keep` written as %XX.
std::string PercentEncode(std::string_view text, std::string_view keep = {});

}  // namespace platform
