/*
 * Builds JSON text by appending to a string. Each Writer value method first calls BeforeValue,
 * which places the comma, then uses an Append function to format the value. The Writer keeps one
 * has_member_ flag for each open container and after_key_ between a key and its value, so every
 * Begin needs its matching End and every Key one value. Strings have HTML-sensitive characters
 * escaped, and doubles get the shortest digits that read back to the same value.
 */
#include "platform/json/writer.h"

#include "platform/core/utf8.h"

#include <charconv>
#include <optional>
#include <cmath>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// The length of the run at the start of `s` whose bytes are written as they are: printable
// ASCII other than '"', '\\', '<', '>' and '&'. Sixteen bytes at a time where the CPU allows.
size_t PlainRun(const char* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed: bytes of 0x80 and up are negative, so "less than a space" also catches them.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))),
        _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmplt_epi8(v, space)));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first special byte: a
    // block starting abc" gives i + 3. A zero mask must be excluded because __builtin_ctz(0) is
    // undefined.
    if (int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  // Handles the last bytes, fewer than 16, or the whole input without SSE2. It must stop at the
  // same bytes as the vector test, or the output would depend on the CPU.
  for (; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
  }
  return i;
}

}  // namespace

// Copies verbatim bytes in runs: [start, i) is pending, and flush writes it only when something
// has to be replaced.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // start of the pending run of bytes copied verbatim
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    i += PlainRun(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Takes the other control characters as well as '<', '>' and '&'.
        default: AppendU4(out, b);
      }
      // Moving start past the replaced byte keeps the next flush from copying it again.
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::Decode(s, i, &cp);
    if (len == 0) {
      flush(i);
      out += "\xEF\xBF\xBD";  // U+FFFD for each invalid byte
      start = ++i;
      continue;
    }
    // Both are legal inside JSON strings, but older JavaScript treats them as line ends within a
    // string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      AppendU4(out, cp);
      i += len;
      start = i;
      continue;
    }
    // A valid multi-byte character stays in the pending run, since start does not move.
    i += len;
  }
  flush(i);
  out += '"';
}

// Returns false and appends nothing for NaN and infinities. Zero and magnitudes from 1e-6 up to
// but not including 1e21 use fixed notation, the rest an exponent.
bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  // From 2^53 up every double is an integer. For 2^60 the shortest form is 1.152921504606847e+18:
  // 16 digits and exp10 18, so three zeros are added, giving 1152921504606847000 rather than
  // 1152921504606846976.
  if (!exponent && a >= 9007199254740992.0) {
    // Fixed notation would spell out the exact binary value; take the shortest digits and
    // pad with zeros instead.
    char sci[64];
    auto rs = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view t(sci, static_cast<size_t>(rs.ptr - sci));
    auto e = t.find('e');
    int exp10 = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' would be kept.
    std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp10);
    std::string digits;
    for (char c : t.substr(0, e)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (static_cast<int>(digits.size()) <= exp10 + 1) {
      if (v < 0) out += '-';
      out += digits;
      out.append(static_cast<size_t>(exp10 + 1) - digits.size(), '0');
      return true;
    }
  }
  if (!exponent) {
    out.append(s);
    return true;
  }
  // The exponent is written with its sign and without leading zeros: 1e-7, 1e+21.
  auto e = s.find('e');
  out.append(s.substr(0, e));
  out += 'e';
  std::string_view exp = s.substr(e + 1);
  char sign = '+';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
    sign = exp[0];
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += sign;
  out.append(exp);
  return true;
}

namespace {

// A decimal number as sign, significant digits (no leading or trailing zeros) and the power
// of ten of the digit after the last one: value = digits × 10^exp. Zero has no digits.
struct DecimalParts {
  bool negative = false;
  std::string digits;
  long exp = 0;
  bool operator==(const DecimalParts&) const = default;
};

// Returns nullopt when there is no digit, text is left over, or the exponent is malformed or
// overflows. Stripping zeros gives each value one form, so parts can be compared with ==: "-12.50"
// collects 1250 with exp -2, then becomes 125 with exp -1.
std::optional<DecimalParts> SplitDecimal(std::string_view s) {
  DecimalParts d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d.negative = s[i++] == '-';
  bool any = false, point = false;
  long frac = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      any = true;
      if (d.digits.empty() && c == '0') {
        // In "0.05" the zero after the point and the 5 both count, giving digits 5 and exp -2.
        if (point) ++frac;  // a leading zero after the point still shifts the scale
        continue;
      }
      d.digits += c;
      if (point) ++frac;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  long e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    auto [end, ec] = std::from_chars(s.data() + i + 1 + (i + 1 < s.size() && s[i + 1] == '+'), s.data() + s.size(), e);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else if (i != s.size()) {
    return std::nullopt;
  }
  d.exp = e - frac;
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exp;
  }
  if (d.digits.empty()) return DecimalParts{};  // zero, whatever its sign
  return d;
}

}  // namespace

// Writes the number as its double would print if that keeps the decimal value, else digit by
// digit. "1.50" comes out as 1.5, but 9007199254740993 would round to ...992, so its own digits
// are written. On text that is not a decimal it returns false and leaves out untouched.
bool AppendDecimal(std::string& out, std::string_view decimal) {
  auto exact = SplitDecimal(decimal);
  if (!exact) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
  std::string candidate;
  // When out of range, v stays 0, so a nonzero decimal fails the comparison below and takes the
  // exact path.
  if ((ec == std::errc() || ec == std::errc::result_out_of_range) && AppendDouble(candidate, v)) {
    auto back = SplitDecimal(candidate);
    if (back && *back == *exact) {
      out += candidate;
      return true;
    }
  }
  // The double would change the value: write the exact digits.
  const DecimalParts& d = *exact;
  if (d.negative) out += '-';
  // n + d.exp is the number of digits before the point. 12345678901234567890.5 has n = 21 and exp
  // -1, so 20 digits precede it. When the sum is zero or negative, that many zeros follow "0."
  // first.
  const long n = static_cast<long>(d.digits.size());
  if (d.exp >= 0) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp), '0');
  } else if (n + d.exp > 0) {
    out.append(d.digits, 0, static_cast<size_t>(n + d.exp));
    out += '.';
    out.append(d.digits, static_cast<size_t>(n + d.exp));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-(n + d.exp)), '0');
    out += d.digits;
  }
  return true;
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendTime(std::string& out, Time t) {
  using namespace std::chrono;
  // floor rounds towards the earlier day, which keeps the time of day non-negative before 1970:
  // one microsecond before the epoch is 1969-12-31T23:59:59.999999Z.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  out.append(buf, static_cast<size_t>(n));
  auto frac = hms.subseconds().count();
  // Padding to six digits keeps the scale: 5000 microseconds give .005000, trimmed to .005. A
  // nonzero fraction guarantees the trimming stops at a digit.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac));
    std::string_view fs(f);
    while (fs.back() == '0') fs.remove_suffix(1);
    out.append(fs);
  }
  out += "Z\"";
}

// Places the comma before a member or element. In {"a":1,"b":2} the key "a" finds the flag false
// and sets it, the value 1 only clears after_key_, and the key "b" gets the comma. With no
// container open, nothing is put between values.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // The enclosing container's flag was already set by BeginObject, so only this level is dropped.
  // The stack must not be empty here.
  has_member_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_member_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  has_member_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  AppendUint(out_, v);
  return *this;
}

bool Writer::Double(double v) {
  BeforeValue();
  if (AppendDouble(out_, v)) return true;
  // null keeps the text well formed and the member in place. Only the first unsupported value is
  // recorded in unsupported_, while the return value reports each one.
  out_ += "null";
  if (unsupported_.empty()) {
    unsupported_ = std::string("json: unsupported value: ") +
                   (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  return false;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Timestamp(json::Time t) {
  BeforeValue();
  AppendTime(out_, t);
  return *this;
}

// The text goes in unescaped and unchecked, so the caller must pass exactly one complete JSON
// value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace platform::json
