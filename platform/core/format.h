// {fmt} support for platform::Error: formats as the error's text.
#pragma once

#include <fmt/format.h>

#include "platform/core/error.h"

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string> {
  template <class FormatContext>
  auto format(const platform::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(e.Text(), ctx);
  }
};
