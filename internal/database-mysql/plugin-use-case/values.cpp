/*
 * Turns the raw text of MySQL result columns into typed row values or directly into JSON. KindOf
 * picks a conversion from the column's metadata once, and the per-value code then only switches on
 * that kind. Values take one of two paths: parseRow calls ConvertValue to build row objects, while
 * RowEncoder appends JSON text without building them. Both paths share the integer, double, bit
 * and time parsers and must give the same bytes, so a change to one switch usually needs its twin
 * in the other.
 */
#include "internal/database-mysql/plugin-use-case/values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "platform/json/writer.h"

namespace plugin_use_case_mysql {

using platform::Error;
using platform::Result;
using plugin_service::ColumnDesc;
using tools::plugin_client::RowValue;

namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kUnsignedFlag = 32;

// The length check comes first, so a text that is too short gives false instead of being read past
// its end.
bool Digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: the range must already have passed Digits. Callers read at most six
// digits, so the sum cannot overflow.
int64_t Num(std::string_view s, size_t from, size_t n) {
  int64_t v = 0;
  for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Decimal integer text with an optional sign; clamps beyond the 64-bit range; 0 when not a
// number.
int64_t ParseInteger(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign alone is not a number.
  if (i == s.size()) return 0;
  uint64_t mag = 0;
  // After an overflow the loop keeps scanning without adding, because a later non-digit must still
  // turn the whole text into 0 rather than a clamped value.
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      // Tests before multiplying, so mag never wraps. With mag = 1844674407370955161, a digit 5
      // gives exactly the uint64 maximum and passes, while a digit 6 lowers the bound to
      // 1844674407370955160 and counts as overflow.
      if (mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
        overflow = true;
      } else {
        mag = mag * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is still valid
    // and is the smallest int64.
    if (overflow || mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      return std::numeric_limits<int64_t>::min();
    }
    // Negated while unsigned, because 2^63 has no positive int64 to negate; 0 - 2^63 wraps to the
    // bit pattern of the minimum.
    return static_cast<int64_t>(0 - mag);
  }
  if (overflow || mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(mag);
}

double ParseDouble(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars leaves v untouched when the value is out of range, so strtod supplies the result:
  // an infinity for a huge value, zero or a tiny number for a very small one. The string copy
  // gives it the terminating NUL that a string_view lacks.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(s).c_str(), nullptr);
  // The whole text must be consumed; "1.5x" gives 0, not 1.5.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Writes eight characters per byte, highest bit first, and keeps leading zeros: the byte 0x05
// becomes "00000101". The loop variable is unsigned so that the shift brings in no sign bits.
std::string BitText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 8);
  for (unsigned char c : raw) {
    for (int bit = 7; bit >= 0; --bit) out += (c >> bit) & 1 ? '1' : '0';
  }
  return out;
}

// True when `s` is already what ParseInteger and then AppendInt would write: an optional '-',
// 1 to 18 digits (always within 64 bits), no leading zero, not "-0". The server sends integers
// in this form (ZEROFILL columns aside), so they are copied instead of parsed and printed.
bool CanonicalInteger(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const size_t digits = s.size() - i;
  // An empty text or a lone "-" has no digits and is rejected before s[i] is read. A leading zero
  // passes only as plain "0", so "042" and "-0" take the parsing path.
  if (digits == 0 || digits > 18 || (s[i] == '0' && (digits > 1 || i == 1))) return false;
  for (; i < s.size(); ++i) {
    // The cast folds both range checks into one: characters below '0' wrap to large values, as '-'
    // does to 253.
    if (static_cast<unsigned char>(s[i] - '0') > 9) return false;
  }
  return true;
}

}  // namespace

// The names also steer KindOf, which compares them as strings, so renaming one here can silently
// turn its column into text.
std::string TypeName(const ColumnDesc& c) {
  bool binary = c.charset == kBinaryCharset;
  bool unsig = (c.flags & kUnsignedFlag) != 0;
  switch (c.type) {
    case 0:
    case 246: return "DECIMAL";
    case 1: return unsig ? "UNSIGNED TINYINT" : "TINYINT";
    case 2: return unsig ? "UNSIGNED SMALLINT" : "SMALLINT";
    case 3: return unsig ? "UNSIGNED INT" : "INT";
    case 4: return "FLOAT";
    case 5: return "DOUBLE";
    case 6: return "NULL";
    case 7: return "TIMESTAMP";
    case 8: return unsig ? "UNSIGNED BIGINT" : "BIGINT";
    case 9: return "MEDIUMINT";
    case 10:
    case 14: return "DATE";
    case 11: return "TIME";
    case 12: return "DATETIME";
    case 13: return "YEAR";
    case 15:
    case 253: return binary ? "VARBINARY" : "VARCHAR";
    case 16: return "BIT";
    case 245: return "JSON";
    case 247: return "ENUM";
    case 248: return "SET";
    case 249: return binary ? "TINYBLOB" : "TINYTEXT";
    case 250: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case 251: return binary ? "LONGBLOB" : "LONGTEXT";
    case 252: return binary ? "BLOB" : "TEXT";
    case 254: return binary ? "BINARY" : "CHAR";
    case 255: return "GEOMETRY";
    default: return "";
  }
}

// Time types are matched by code. TIME (11) is not among them and ends up as text, as does an
// unknown type with its empty name.
ValueKind KindOf(const ColumnDesc& c) {
  switch (c.type) {
    case 7:
    case 10:
    case 12:
    case 14: return ValueKind::kTime;
    default: break;
  }
  const std::string name = TypeName(c);
  // The "UNSIGNED ..." names match nothing here and fall through to text. An unsigned bigint such
  // as 18446744073709551615 would otherwise be clamped to the int64 maximum.
  if (name == "TINYINT" || name == "SMALLINT" || name == "MEDIUMINT" || name == "INT" || name == "BIGINT" ||
      name == "YEAR") {
    return ValueKind::kInteger;
  }
  if (name == "FLOAT" || name == "DOUBLE") return ValueKind::kDouble;
  if (name == "DECIMAL") return ValueKind::kDecimal;
  if (name == "BIT") return ValueKind::kBit;
  if (name == "NULL") return ValueKind::kNull;
  return ValueKind::kText;
}

Result<platform::json::Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Error::New("parsing time \"" + std::string(s) + "\": invalid date"); };
  // Guarantees that the fixed positions of the date part can be indexed below.
  if (s.size() < 10) return bad();
  bool all_zero = true;
  for (char c : s) {
    if (c != '0' && c != '-' && c != ' ' && c != ':' && c != '.') all_zero = false;
  }
  // Handled before the normal parse, which would roll month 0 and day 0 back into the year -1.
  if (all_zero) return platform::json::Time(sys_days{year{1} / 1 / 1});
  if (!Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2)) return bad();
  int64_t y = Num(s, 0, 4), mo = Num(s, 5, 2), d = Num(s, 8, 2);
  int64_t h = 0, mi = 0, sec = 0, micros = 0;
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != ' ' || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' ||
        !Digits(s, 17, 2)) {
      return bad();
    }
    h = Num(s, 11, 2), mi = Num(s, 14, 2), sec = Num(s, 17, 2);
    if (s.size() > 19) {
      size_t frac = s.size() - 20;
      // One to six fraction digits are accepted. A text ending in the bare dot has frac = 0 and is
      // refused.
      if (s[19] != '.' || frac < 1 || frac > 6 || !Digits(s, 20, frac)) return bad();
      micros = Num(s, 20, frac);
      // Scales the fraction to microseconds: ".5" is read as 5 and becomes 500000.
      for (size_t k = frac; k < 6; ++k) micros *= 10;
    }
  }
  // Out-of-range parts roll over into the next larger unit (month 0 is December before).
  int64_t months = y * 12 + (mo - 1);
  // Rounds down for negative counts too. Year 0 with month 0 gives months = -1, then yy = -1 and
  // mm = 12, where plain division would give year 0 and month 0.
  int64_t yy = months >= 0 ? months / 12 : (months - 11) / 12;
  int64_t mm = months - yy * 12 + 1;
  // The day is added as an offset from the first of the month, so 2023-02-31 becomes 2023-03-03
  // and day 0 is the last day of the month before.
  sys_days day = sys_days{year{static_cast<int>(yy)} / month{static_cast<unsigned>(mm)} / 1} + days{d - 1};
  return platform::json::Time(day + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros});
}

// Only kTime can fail; bad numbers become 0 instead. NULL has to be sorted out by the caller,
// since raw carries no sign of it.
Result<RowValue> ConvertValue(ValueKind kind, std::string_view raw) {
  switch (kind) {
    case ValueKind::kInteger: return RowValue(ParseInteger(raw));
    case ValueKind::kDouble: return RowValue(ParseDouble(raw));
    case ValueKind::kDecimal: return RowValue(tools::plugin_client::DecimalText{std::string(raw)});
    case ValueKind::kBit: return RowValue(BitText(raw));
    case ValueKind::kNull: return RowValue();
    case ValueKind::kTime: {
      auto t = ParseTime(raw);
      if (!t) return t.error();
      return RowValue(*t);
    }
    case ValueKind::kText: return RowValue(std::string(raw));
  }
  return RowValue(std::string(raw));
}

Result<tools::plugin_client::Row> parseRow(const plugin_service::RawRow& raw, const std::vector<ValueKind>& kinds,
                                           const std::vector<std::string>& names) {
  tools::plugin_client::Row row;
  for (size_t i = 0; i < raw.count; ++i) {
    if (raw.IsNull(i)) {
      // A NULL keeps its key, and it also overwrites an earlier column of the same name.
      row[names[i]] = RowValue();
      continue;
    }
    auto v = ConvertValue(kinds[i], raw.Value(i));
    if (!v) return v.error();
    row[names[i]] = std::move(*v);
  }
  return row;
}

RowEncoder::RowEncoder(const std::vector<ColumnDesc>& columns) {
  std::map<std::string, size_t> last;  // sorted by name; the later column of a name wins
  for (size_t i = 0; i < columns.size(); ++i) last[columns[i].name] = i;
  for (const auto& [name, index] : last) {
    std::string key;
    // The key is escaped once per result here, so Append only copies it for each row.
    platform::json::AppendString(key, name);
    key += ':';
    slots_.push_back({index, std::move(key), KindOf(columns[index])});
  }
}

// A time that cannot be parsed returns the error with the object half written in `out`, so the
// caller must drop that text or cut it back.
platform::Status RowEncoder::Append(std::string& out, const plugin_service::RawRow& raw, bool first) const {
  if (!first) out += ',';
  out += '{';
  bool first_key = true;
  for (const auto& slot : slots_) {
    if (!first_key) out += ',';
    first_key = false;
    out += slot.key_json;
    if (raw.IsNull(slot.index)) {
      out += "null";
      continue;
    }
    std::string_view v = raw.Value(slot.index);
    switch (slot.kind) {
      case ValueKind::kInteger:
        if (CanonicalInteger(v)) {
          out += v;
        } else {
          platform::json::AppendInt(out, ParseInteger(v));
        }
        break;
      case ValueKind::kDouble:
        // The key is already written, so a number that cannot be written becomes null to keep the
        // JSON well formed.
        if (!platform::json::AppendDouble(out, ParseDouble(v))) out += "null";
        break;
      case ValueKind::kDecimal:
        if (!platform::json::AppendDecimal(out, v)) out += "null";
        break;
      case ValueKind::kBit: platform::json::AppendString(out, BitText(v)); break;
      case ValueKind::kNull: out += "null"; break;
      case ValueKind::kTime: {
        auto t = ParseTime(v);
        if (!t) return t.error();
        platform::json::AppendTime(out, *t);
        break;
      }
      case ValueKind::kText: platform::json::AppendString(out, v); break;
    }
  }
  out += '}';
  return platform::OkStatus();
}

}  // namespace plugin_use_case_mysql
