/*
 * Gives identifiers their hex form and validity test, and stores a SpanContext in a Context under
 * one private key, so that other code goes through the two accessor functions.
 */
#include "platform/otel/trace.h"

#include <algorithm>

namespace platform::otel {
namespace {

constexpr std::string_view kSpanKey = "otel.span";

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(N * 2, '0');
  for (size_t i = 0; i < N; ++i) {
    // The high half of the byte comes first: 0x4b gives '4' and then 'b'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

bool TraceId::Valid() const { return AnyNonZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes); }
bool SpanId::Valid() const { return AnyNonZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes); }

Context ContextWithSpanContext(const Context& parent, SpanContext span) {
  return WithValue(parent, std::string(kSpanKey), std::move(span));
}

// Returns a copy, so changing the result does not affect the context; nullopt means that no span
// is stored.
std::optional<SpanContext> SpanContextFromContext(const Context& ctx) {
  if (const auto* span = ctx.ValueAs<SpanContext>(kSpanKey)) return *span;
  return std::nullopt;
}

}  // namespace platform::otel
