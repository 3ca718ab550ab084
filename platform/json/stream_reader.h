// ValueStreamReader: successive JSON values from one stream ("[1,2] [3,4] {…}").
//
// Values may be separated by whitespace or follow each other directly (a top-level number
// must be followed by whitespace). Not thread-safe.
#pragma once

#include <iosfwd>
#include <optional>

#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::json {

class ValueStreamReader {
 public:
  explicit ValueStreamReader(std::istream& in);
  // The next value; nullopt at the clean end of the stream; an error on bad input.
  Result<std::optional<Value>> Next();

 private:
  std::istream& in_;
};

}  // namespace platform::json
