/*
 * Turns a string into a double-quoted form that shows control, invisible and undecodable input as
 * escapes. Quote walks the input one decoded character at a time, asks IsPrintable whether to copy
 * it, and uses AppendHex for those without a short escape.
 */
#include "platform/log/text.h"

#include "platform/core/utf8.h"

#include <cstdio>

namespace platform::log {
namespace {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and the ASCII
// space: spaces other than U+0020, format characters, private-use and non-characters are not.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Covers the C1 controls, the no-break space and the soft hyphen.
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane, so U+FFFE, U+FFFF and also U+1FFFE match.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = utf8::Decode(s, i, &r);
    // A length of 0 marks a byte that does not decode; it is escaped alone and the loop moves on
    // by one byte.
    if (len == 0) {
      // The cast prevents sign extension: byte 0xFF gives ff, not ffffffff.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          AppendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          AppendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace platform::log
