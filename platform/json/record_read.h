// Reading records from JSON (see record.h for declaring them).
//
// A member matches a field's key exactly or, failing that, without regard to letter case;
// members that match no field are ignored; null leaves a field as it is (and makes optional
// values and lists absent). A value of the wrong JSON type, a fraction or exponent in an
// integer field, or a number outside the field's range fails the whole body with a message
// naming the field, such as
//   json: cannot unmarshal string into field GetRowsRequest.limit of type int64
// Free-typed fields (`Value`) hold numbers as doubles.
//
// This header pulls in the JSON parser: include it only in the files that instantiate
// `Decode` for concrete records.
#pragma once

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/json/record.h"

namespace platform::json {

using Json = nlohmann::ordered_json;

// Parses one JSON text. Fails on an empty body ("EOF"), bad syntax, invalid UTF-8 and nesting
// deeper than `kMaxDepth`.
inline constexpr int kMaxDepth = 1000;
Result<Json> Parse(std::string_view body);

Value ToValue(const Json& j);
const char* JsonTypeName(const Json& j);

namespace detail {

// Where a value sits in the body ("GetRowsRequest.limit", "….rule_group[0]"), for error
// messages: a chain through the caller's stack, made text only when decoding fails.
struct Path {
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);
  const Path* parent = nullptr;
  std::string_view key;     // a member's key (the root: the record's name)
  size_t index = kNoIndex;  // an array element's index
  std::string Text() const;
};

Error TypeError(const Json& j, const Path& path, std::string_view type);
bool KeyMatchesFold(std::string_view a, std::string_view b);

template <class M>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, int64_t>) return "int64";
  else if constexpr (std::is_same_v<M, int32_t>) return "int32";
  else if constexpr (std::is_same_v<M, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<M, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<M, uint64_t>) return "uint64";
  else if constexpr (std::is_floating_point_v<M>) return "float64";
  else if constexpr (std::is_enum_v<M>) return TypeName<std::underlying_type_t<M>>();
  else if constexpr (IsVector<M>::value) return "array";
  else if constexpr (Record<M>) return M::kName;
  else return "value";
}

template <class I>
Status DecodeInteger(const Json& j, I& out, const Path& path) {
  // Only integer literals fit; nlohmann reads "1.5", "1e2" and integers beyond 64 bits as
  // floating-point numbers.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return TypeError(j, path, TypeName<I>());
    }
    out = static_cast<I>(v);
    return OkStatus();
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<I>::max()) {
        return TypeError(j, path, TypeName<I>());
      }
    } else {
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
        return TypeError(j, path, TypeName<I>());
      }
    }
    out = static_cast<I>(v);
    return OkStatus();
  }
  return TypeError(j, path, TypeName<I>());
}

template <class M>
Status DecodeValue(const Json& j, M& out, const Path& path);

template <Record T>
Status DecodeRecord(const Json& j, T& out, const Path& path) {
  if (j.is_null()) return OkStatus();
  if (!j.is_object()) return TypeError(j, path, T::kName);
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    Status st;
    bool matched = false;
    auto try_field = [&](const auto& field, bool fold) {
      if (matched || field.key.empty()) return;
      if (fold ? KeyMatchesFold(field.key, key) : field.key == key) {
        matched = true;
        st = DecodeValue(value, out.*(field.member), Path{&path, field.key});
      }
    };
    std::apply([&](const auto&... f) { (try_field(f, false), ...); }, T::Fields());
    if (!matched) std::apply([&](const auto&... f) { (try_field(f, true), ...); }, T::Fields());
    if (!st.ok()) return st;
  }
  return OkStatus();
}

template <class M>
Status DecodeValue(const Json& j, M& out, const Path& path) {
  if constexpr (IsOptional<M>::value) {
    if (j.is_null()) {
      out.reset();
      return OkStatus();
    }
    typename M::value_type v{};
    if (auto st = DecodeValue(j, v, path); !st.ok()) return st;
    out = std::move(v);
    return OkStatus();
  } else if constexpr (std::is_same_v<M, Value>) {
    out = ToValue(j);
    return OkStatus();
  } else {
    if (j.is_null()) return OkStatus();
    if constexpr (std::is_same_v<M, std::string>) {
      if (!j.is_string()) return TypeError(j, path, "string");
      out = j.get<std::string>();
      return OkStatus();
    } else if constexpr (std::is_same_v<M, bool>) {
      if (!j.is_boolean()) return TypeError(j, path, "bool");
      out = j.get<bool>();
      return OkStatus();
    } else if constexpr (std::is_enum_v<M>) {
      std::underlying_type_t<M> v{};
      if (auto st = DecodeInteger(j, v, path); !st.ok()) return st;
      out = static_cast<M>(v);
      return OkStatus();
    } else if constexpr (std::is_integral_v<M>) {
      return DecodeInteger(j, out, path);
    } else if constexpr (std::is_floating_point_v<M>) {
      if (!j.is_number()) return TypeError(j, path, "float64");
      out = j.get<double>();
      return OkStatus();
    } else if constexpr (IsVector<M>::value) {
      if (!j.is_array()) return TypeError(j, path, "array");
      M items;
      items.reserve(j.size());
      size_t i = 0;
      for (const auto& e : j) {
        typename M::value_type v{};
        if (auto st = DecodeValue(e, v, Path{&path, {}, i++}); !st.ok()) return st;
        items.push_back(std::move(v));
      }
      out = std::move(items);
      return OkStatus();
    } else if constexpr (Record<M>) {
      return DecodeRecord(j, out, path);
    } else {
      static_assert(sizeof(M) == 0, "no JSON reading for this type");
    }
  }
}

}  // namespace detail

// Reads `body` into `record` (which keeps what the body does not set).
template <Record T>
Status Decode(std::string_view body, T& record) {
  auto doc = Parse(body);
  if (!doc) return doc.error();
  return detail::DecodeRecord(*doc, record, detail::Path{nullptr, T::kName});
}

}  // namespace platform::json
