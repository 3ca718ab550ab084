// The JSON value stream reader (the export body): any bytes end in values, a clean end or
// an error, never in a crash or an endless loop.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/json/stream_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  platform::json::ValueStreamReader reader(in);
  for (size_t i = 0; i <= size; ++i) {  // every value takes at least one byte
    auto next = reader.Next();
    if (!next || !next->has_value()) return 0;
  }
  __builtin_trap();  // more values than bytes: the reader is not advancing
}
