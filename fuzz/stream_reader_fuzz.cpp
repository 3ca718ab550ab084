// The JSON readers: the value stream reader (the export body) ends any bytes in values, a clean
// end or an error, never in a crash or an endless loop; a text the document reader (every
// request body) accepts reads as the same value through both readers; and an array of scalars
// read in place (a filter's list) holds, element for element, what the document reader reads.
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

  const platform::json::FreeValue free = platform::json::ToFreeValue(doc->Root());
  if (!free.scalars()) return 0;
  size_t i = 0;
  bool same = read.is_array() && read.as_array().size() == free.scalars()->size();
  free.scalars()->ForEach([&](const platform::json::Scalars::Element& e) {
    if (!same || i >= read.as_array().size()) return;
    const platform::json::Value& want = read.as_array()[i++];
    same = e.value() == want && e.value().number_digits() == want.number_digits();
  });
  if (!same || i != free.scalars()->size()) __builtin_trap();
  return 0;
}
