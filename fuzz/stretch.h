// Test input stretching for the HTTP fuzz targets: a byte 0x01 followed by a count n stands
// for n × 1024 bytes 'a', so that header fields beyond what the field store holds (65,535
// bytes) are reached from short inputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline std::string Stretch(std::string_view in) {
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
