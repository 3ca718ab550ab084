// The request head (and body) parsing as the server does it, with the server's limits and
// with small ones, so that the limit paths are reached too. A byte 0x01 followed by a count n
// stands for n × 1024 bytes 'a', so that header fields beyond what the field store holds
// (65,535 bytes) are reached from short inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/stretch.h"
#include "platform/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw = Stretch(std::string_view(reinterpret_cast<const char*>(data), size));
  platform::http::ServerOptions small;
  small.max_header_bytes = 512;
  small.max_body_bytes = 1024;
  for (const auto& options : {platform::http::ServerOptions{}, small}) {
    auto r = platform::http::ParseRequest(raw, options);
    if (r && (r->path.size() > r->target.size() || r->body.size() > options.max_body_bytes)) __builtin_trap();
    if (r) {
      for (const auto& [name, value] : r->headers.All()) {
        if (name.size() > 65535 || value.size() > 65535) __builtin_trap();
      }
    }
  }
  return 0;
}
