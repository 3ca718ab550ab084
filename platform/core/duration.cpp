/*
 * Turns a nanosecond count into short text: one unit with a decimal fraction below a second, and
 * hours, minutes and seconds from there up. The work is done on an unsigned magnitude, and the
 * sign goes back on last.
 */
#include "platform/core/duration.h"

#include <cstdint>

namespace platform {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare ".") removed; returns
// the integer part.
uint64_t FracText(uint64_t v, int prec, std::string& frac) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits arrive from the right, so zeros are skipped only until the first other digit: 1050
    // with prec 3 gives ".05" and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  frac = print ? "." + digits : "";
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Unsigned negation also covers the smallest int64_t, whose magnitude does not fit the signed
  // type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ull) {
    std::string frac, unit;
    int prec;
    if (u < 1000ull) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t whole = FracText(u, prec, frac);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = FracText(u, 9, frac);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace platform
