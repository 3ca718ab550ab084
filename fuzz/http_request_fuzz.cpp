// The request head (and body) parsing as the server does it, with the server's limits and
// with small ones, so that the limit paths are reached too. A byte 0x01 followed by a count n
// stands for n × 1024 bytes 'a', so that header fields beyond what the field store holds
// (65,535 bytes) are reached from short inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace {

std::string Stretch(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\x01' && i + 1 < in.size()) {
      out.append(static_cast<size_t>(static_cast<unsigned char>(in[i + 1])) * 1024, 'a');
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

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
