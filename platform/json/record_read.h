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
// Include this header only in the files that instantiate `Decode` for concrete records.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"

namespace platform::json {

// A parsed JSON text as the record readers walk it: every value in one array, containers
// listing their members. Built straight from the parser's events, in far fewer allocations
// than a tree of general-purpose JSON values. A key that appears twice in an object keeps its
// first place and its last value.
struct Document {
  enum class Kind : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  static constexpr uint32_t kNone = UINT32_MAX;
  // 16 bytes a value: what is larger (texts, a container's members) lives beside the nodes.
  struct Node {
    Kind kind = Kind::kNull;
    bool boolean = false;
    uint32_t extra = kNone;  // kString, kFloat: its text in `texts`; kArray, kObject: `containers`
    union {
      int64_t integer;            // kInteger (negative numbers)
      uint64_t unsigned_integer;  // kUnsigned (numbers without sign)
      double number;              // kFloat (a fraction, an exponent, or beyond 64 bits)
    };
    Node() : unsigned_integer(0) {}
  };
  struct Container {
    std::vector<uint32_t> items;    // kArray: the elements; kObject: the members' values
    std::vector<std::string> keys;  // kObject: the members' keys, in the order of `items`
  };
  std::vector<Node> nodes;  // nodes[0] is the root
  std::vector<std::string> texts;  // a kString's text; a kFloat's own text when the double loses digits
  std::vector<Container> containers;

  // A value of the document.
  class Ref {
   public:
    Ref(const Document& doc, uint32_t index) : doc_(&doc), node_(&doc.nodes[index]) {}
    Kind kind() const { return node_->kind; }
    bool is_null() const { return kind() == Kind::kNull; }
    bool is_boolean() const { return kind() == Kind::kBool; }
    bool is_string() const { return kind() == Kind::kString; }
    bool is_array() const { return kind() == Kind::kArray; }
    bool is_object() const { return kind() == Kind::kObject; }
    bool is_number() const { return kind() == Kind::kInteger || kind() == Kind::kUnsigned || kind() == Kind::kFloat; }
    bool boolean() const { return node_->boolean; }
    int64_t integer() const { return node_->integer; }
    uint64_t unsigned_integer() const { return node_->unsigned_integer; }
    // Any number as a double.
    double number() const {
      if (kind() == Kind::kInteger) return static_cast<double>(node_->integer);
      if (kind() == Kind::kUnsigned) return static_cast<double>(node_->unsigned_integer);
      return node_->number;
    }
    const std::string& text() const {
      static const std::string kEmpty;
      return node_->extra == kNone ? kEmpty : doc_->texts[node_->extra];
    }
    // Elements of an array, members of an object.
    size_t size() const { return node_->extra == kNone ? 0 : doc_->containers[node_->extra].items.size(); }
    Ref item(size_t i) const { return Ref(*doc_, doc_->containers[node_->extra].items[i]); }
    const std::string& key(size_t i) const { return doc_->containers[node_->extra].keys[i]; }

   private:
    const Document* doc_;
    const Node* node_;
  };
  Ref Root() const { return Ref(*this, 0); }
};
using Json = Document::Ref;

// Parses one JSON text. Fails on an empty body ("EOF"), bad syntax, invalid UTF-8 and nesting
// deeper than `kMaxDepth`.
inline constexpr int kMaxDepth = 1000;
Result<Document> Parse(std::string_view body);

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
  // Only integer literals fit; the parser reads "1.5", "1e2" and integers beyond 64 bits as
  // floating-point numbers.
  if (j.kind() == Document::Kind::kUnsigned) {
    uint64_t v = j.unsigned_integer();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return TypeError(j, path, TypeName<I>());
    }
    out = static_cast<I>(v);
    return OkStatus();
  }
  if (j.kind() == Document::Kind::kInteger) {
    int64_t v = j.integer();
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
  for (size_t m = 0; m < j.size(); ++m) {
    const std::string& key = j.key(m);
    const Json value = j.item(m);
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
      out = j.text();
      return OkStatus();
    } else if constexpr (std::is_same_v<M, bool>) {
      if (!j.is_boolean()) return TypeError(j, path, "bool");
      out = j.boolean();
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
      out = j.number();
      return OkStatus();
    } else if constexpr (IsVector<M>::value) {
      if (!j.is_array()) return TypeError(j, path, "array");
      M items;
      items.reserve(j.size());
      for (size_t i = 0; i < j.size(); ++i) {
        typename M::value_type v{};
        if (auto st = DecodeValue(j.item(i), v, Path{&path, {}, i}); !st.ok()) return st;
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
  return detail::DecodeRecord(doc->Root(), record, detail::Path{nullptr, T::kName});
}

}  // namespace platform::json
