// JSON writer that produces the peers' encoding byte for byte.
//
// Compact output (no spaces). Strings are UTF-8 with invalid sequences replaced by U+FFFD;
// `"` and `\` are escaped, \n \r \t \b \f use their short escapes, other control characters
// and <, >, &, U+2028, U+2029 are written as \u00XX / \u2028 / \u2029. Doubles use the
// shortest form that reads back exactly, plain for 1e-6 <= |x| < 1e21 (and 0), else exponent
// form like 1e+21 or 1e-7. Non-finite doubles cannot be written: `Double` returns false.
//
// The writer appends to a caller-owned string; it does not check that the calls form valid
// JSON (that is the caller's contract), it only places the commas.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends `s` as a JSON string literal (with quotes).
void AppendString(std::string& out, std::string_view s);
// Appends the shortest round-trip form of a finite double; false (nothing appended) if not finite.
// Without an exponent below 1e21: integers of 2^53 and more get their shortest significant
// digits followed by zeros (12345678901234567000), as the peers write them.
bool AppendDouble(std::string& out, double v);
// Appends a decimal number given as text ("-12.340", "1e3") as a JSON number: the double's
// form when that double reads back as the same decimal value, else the exact digits (leading
// and trailing zeros dropped). False (nothing appended) for a text that is not a number.
bool AppendDecimal(std::string& out, std::string_view decimal);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// A point in time with microsecond precision, from year 1 to 9999 (MySQL's range).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 in UTC with trailing fraction zeros dropped, e.g. "2024-03-05T10:20:30.5Z" (quoted).
void AppendTime(std::string& out, Time t);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // Writes null instead of a non-finite value, reports false and remembers the failure.
  bool Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Timestamp(json::Time t);
  // A complete JSON text written as the next value.
  Writer& Raw(std::string_view json);

  std::string& out() { return out_; }
  // The text of the first value that JSON cannot hold ("json: unsupported value: NaN"), or "".
  const std::string& unsupported() const { return unsupported_; }

 private:
  void BeforeValue();
  std::string& out_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  std::string unsupported_;
};

}  // namespace platform::json
