// Default text forms of values, as log messages and fields show them.
//
// `Sprint` joins operands with their default text and puts a space between two operands
// only when neither is text; `Sprintln` always puts one space between operands.
// Numbers are decimal; doubles use platform::FormatDoubleGeneral (1e+06, 0.25); booleans are
// true/false; an Error shows its text.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/error.h"
#include "platform/core/numbers.h"

namespace platform::log {


template <class T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
std::string ToText(const T& v) {
  if constexpr (IsText<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::to_string(static_cast<int>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatDoubleGeneral(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return v ? v.Text() : std::string("<nil>");
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  auto add = [&](const auto& a) {
    using A = std::decay_t<decltype(a)>;
    bool text = IsText<A>;
    if (!first && !text && !prev_text) out += ' ';
    out += ToText(a);
    prev_text = text;
    first = false;
  };
  (add(args), ...);
  return out;
}

template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  auto add = [&](const auto& a) {
    if (!first) out += ' ';
    out += ToText(a);
    first = false;
  };
  (add(args), ...);
  return out;
}

// `s` in double quotes with backslash escapes for quotes, backslashes, control characters,
// non-printable characters and invalid UTF-8 bytes; printable non-ASCII stays as it is.
std::string Quote(std::string_view s);

}  // namespace platform::log
