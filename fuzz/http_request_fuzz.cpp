// The request head (and body) parsing as the server does it, with a small header limit so
// that the limit paths are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  platform::http::ServerOptions small;
  small.max_header_bytes = 512;
  small.max_body_bytes = 1024;
  for (const auto& options : {platform::http::ServerOptions{}, small}) {
    auto r = platform::http::ParseRequest(raw, options);
    if (r && (r->path.size() > r->target.size() || r->body.size() > options.max_body_bytes)) __builtin_trap();
  }
  return 0;
}
