// The JSON readers: the value stream reader (the export body) ends any bytes in values, a clean
// end or an error, never in a crash or an endless loop; and a text the document reader (every
// request body) accepts reads as the same value through both readers.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "platform/json/record_read.h"
#include "platform/json/stream_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  platform::json::ValueStreamReader reader(in);
  for (size_t i = 0; i <= size; ++i) {  // every value takes at least one byte
    auto next = reader.Next();
    if (!next || !next->has_value()) break;
    if (i == size) __builtin_trap();  // more values than bytes: the reader is not advancing
  }

  auto doc = platform::json::Parse(text);
  if (!doc) return 0;
  std::istringstream again(text);
  platform::json::ValueStreamReader one(again);
  auto streamed = one.Next();
  if (!streamed || !streamed->has_value()) __builtin_trap();
  const platform::json::Value read = platform::json::ToValue(doc->Root());
  if (!(read == **streamed) || read.number_digits() != (*streamed)->number_digits()) __builtin_trap();
  return 0;
}
