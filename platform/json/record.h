// Records: plain structs that declare their JSON members once, for reading, writing and
// validation.
//
//   struct FieldValue {
//     static constexpr std::string_view kName = "FieldValue";
//     std::string name, value;
//     std::optional<std::vector<std::string>> multi_value;
//     static constexpr auto Fields() {
//       return std::tuple{Field("name", &FieldValue::name), Field("value", &FieldValue::value),
//                         Field("multi_value", &FieldValue::multi_value)};
//     }
//   };
//
// Writing (`Encode`) puts every member in declaration order; std::optional and absent lists
// (std::optional<std::vector<…>>) are written as null, an empty vector as []. Types with a
// free function `EncodeJson(Writer&, const T&)` found by argument-dependent lookup encode
// themselves. Reading lives in record_read.h (it needs the JSON parser).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace platform::json {

template <class T, class M>
struct FieldSpec {
  using Owner = T;
  using Member = M;
  std::string_view key;    // JSON member name; "" when the field has no JSON form
  M T::*member;
  std::string_view rules;  // validation rules, e.g. "required,min=1"
  std::string_view uri;    // path-parameter name, if the field is filled from the route
};

template <class T, class M>
constexpr FieldSpec<T, M> Field(std::string_view key, M T::*member, std::string_view rules = {}) {
  return {key, member, rules, {}};
}

// A field filled from a path parameter (no JSON form).
template <class T, class M>
constexpr FieldSpec<T, M> UriField(std::string_view uri, M T::*member, std::string_view rules = {}) {
  return {{}, member, rules, uri};
}

template <class T>
concept Record = requires {
  T::Fields();
  { T::kName } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

void EncodeJson(Writer& w, const Value& v);
void EncodeJson(Writer& w, const FreeValue& v);

template <class M>
void EncodeValue(Writer& w, const M& v);

template <Record T>
void EncodeRecord(Writer& w, const T& record) {
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        ((field.key.empty() ? void() : (w.Key(field.key), EncodeValue(w, record.*(field.member)))), ...);
      },
      T::Fields());
  w.EndObject();
}

template <class M>
void EncodeValue(Writer& w, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<M>) {
    using U = std::underlying_type_t<M>;
    if constexpr (std::is_signed_v<U>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<M>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    w.Double(v);
  } else if constexpr (IsOptional<M>::value) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<M>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (Record<M>) {
    EncodeRecord(w, v);
  } else {
    EncodeJson(w, v);
  }
}

// Reads `body` into `record`, which keeps what the body does not set (defined in
// record_read.h; record packages instantiate it). Given `owner`, the string `body` views,
// lists of scalars share it instead of copying their part of it.
// Fails with ErrTooManyValues when the body's values would take far more memory than its
// size (lists of many small records).
template <Record T>
Status Decode(std::string_view body, T& record, std::shared_ptr<const std::string> owner = nullptr);

// The error of a body whose values would take far more memory than its size allows (compare
// with platform::Is).
const Error& ErrTooManyValues();

// The compact JSON text of `v`; fails when a value cannot be represented (NaN, ±Inf).
template <class M>
Result<std::string> Encode(const M& v) {
  std::string out;
  Writer w(out);
  EncodeValue(w, v);
  if (!w.unsupported().empty()) return Error::New(w.unsupported());
  return out;
}

}  // namespace platform::json
