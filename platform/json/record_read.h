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
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/record.h"

namespace platform::json {

// A parsed JSON text as the record readers walk it: a tape of 32-bit words over the text,
// one word a value (its kind and where its text starts) and, for an array or object, a second
// word with the tape index just past its end. Numbers and strings are read from the text when
// asked for, so a document costs at most four bytes per value beside the text, whatever its
// shape. The text must outlive the document.
struct Document {
  enum class Kind : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  static constexpr int kOffsetBits = 29;
  static constexpr size_t kMaxText = size_t{1} << kOffsetBits;  // longest text a tape can address
  std::string_view text;
  std::vector<uint32_t> tape;  // tape[0] is the root
  // The text, when the caller shares it: lists of scalars read from it keep it instead of a
  // copy of their part.
  std::shared_ptr<const std::string> owner;

  static Kind KindOf(uint32_t word) { return static_cast<Kind>(word >> kOffsetBits); }
  static size_t OffsetOf(uint32_t word) { return word & ((uint32_t{1} << kOffsetBits) - 1); }
  static bool IsContainer(uint32_t word) { return KindOf(word) == Kind::kArray || KindOf(word) == Kind::kObject; }

  // A value of the document.
  class Ref {
   public:
    Ref(const Document& doc, uint32_t index) : doc_(&doc), index_(index) {}
    Kind kind() const { return KindOf(word()); }
    bool is_null() const { return kind() == Kind::kNull; }
    bool is_boolean() const { return kind() == Kind::kBool; }
    bool is_string() const { return kind() == Kind::kString; }
    bool is_array() const { return kind() == Kind::kArray; }
    bool is_object() const { return kind() == Kind::kObject; }
    bool is_number() const { return kind() == Kind::kInteger || kind() == Kind::kUnsigned || kind() == Kind::kFloat; }
    bool boolean() const { return doc_->text[OffsetOf(word())] == 't'; }
    int64_t integer() const;            // kInteger (negative numbers)
    uint64_t unsigned_integer() const;  // kUnsigned (numbers without sign)
    // Any number as a double.
    double number() const;
    // kString: its text, escapes resolved.
    std::string text() const;
    // A number as the body writes it.
    std::string_view number_text() const;

    // The index just past this value on the tape.
    uint32_t end() const { return IsContainer(word()) ? doc_->tape[index_ + 1] : index_ + 1; }
    // The first element of an array, the first member's key of an object (a member's value
    // follows its key); equal to end() when empty.
    uint32_t first() const { return index_ + 2; }
    // Where the value's text starts.
    size_t offset() const { return OffsetOf(word()); }
    // Its place on the tape (a container's elements lie between it and end()).
    uint32_t index() const { return index_; }
    const Document& doc() const { return *doc_; }

   private:
    uint32_t word() const { return doc_->tape[index_]; }
    const Document* doc_;
    uint32_t index_;
  };
  Ref Root() const { return Ref(*this, 0); }

  // Calls fn(Ref element) for each element of an array.
  template <class Fn>
  static void ForEachItem(const Ref& array, Fn&& fn) {
    for (uint32_t i = array.first(), end = array.end(); i < end;) {
      Ref item(array.doc(), i);
      i = item.end();
      fn(item);
    }
  }
  // Calls fn(Ref key, Ref value) for each member of an object, in the order of the text.
  template <class Fn>
  static void ForEachMember(const Ref& object, Fn&& fn) {
    for (uint32_t i = object.first(), end = object.end(); i < end;) {
      Ref key(object.doc(), i);
      Ref value(object.doc(), i + 1);
      i = value.end();
      fn(key, value);
    }
  }
};
using Json = Document::Ref;

// Parses one JSON text. Fails on an empty body ("EOF"), bad syntax, invalid UTF-8, nesting
// deeper than `kMaxDepth`, and with ErrTooManyValues on text denser than one value for every
// two bytes (a container counts twice; 1,024 values beside).
inline constexpr int kMaxDepth = 1000;
Result<Document> Parse(std::string_view body);

Value ToValue(const Json& j);
// As ToValue, with an array whose elements are all scalars read into Scalars.
FreeValue ToFreeValue(const Json& j);
// True for an array whose elements are all scalars.
bool IsScalarList(const Json& j);
// An array IsScalarList accepts, read in place (it keeps the document's owner, or a copy of
// its own text when the document has none).
std::shared_ptr<const Scalars> ReadScalars(const Json& j);
const char* JsonTypeName(const Json& j);

namespace detail {

// Where a value sits in the body ("GetRowsRequest.limit", "….rule_group[0]"), for error
// messages: a chain through the caller's stack, made text only when decoding fails.
struct Budget;
struct Path {
  static constexpr size_t kNoIndex = static_cast<size_t>(-1);
  const Path* parent = nullptr;
  std::string_view key;     // a member's key (the root: the record's name)
  size_t index = kNoIndex;  // an array element's index
  Budget* budget = nullptr;  // what the decode may still allocate (shared by the whole chain)
  std::string Text() const;
  Path Member(std::string_view k) const { return Path{this, k, kNoIndex, budget}; }
  Path Item(size_t i) const { return Path{this, {}, i, budget}; }
};

// What a decode may allocate for the elements of lists and for free-typed values: a body of
// many small values (`[{},{},…]`: 3 bytes of text, a record of 100–400 bytes) would otherwise
// cost a hundred times its size before anything could refuse it. Texts are not counted: a
// string costs what its text does. The largest request the service serves needs about 1 MiB.
struct Budget {
  static size_t For(size_t body_bytes) { return body_bytes / 4 + (size_t{2} << 20); }
  size_t left;
};
// Takes `bytes` from the path's budget, or fails with ErrTooManyValues naming the path.
Status Charge(const Path& path, size_t bytes);
// Charges a free-typed value's worth (its containers' elements and members).
Status ChargeValue(const Path& path, const Json& j);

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

// The members of an object that a record reads, as the record reads them: a key that appears
// twice keeps its first place and its last value; members whose key matches no field (exactly
// or without regard to case, per `matches`) are left out.
struct MemberSlot {
  std::string key;
  Json value;
};
std::vector<MemberSlot> MatchedMembers(const Json& object, const std::function<bool(std::string_view)>& matches);

template <Record T>
Status DecodeRecord(const Json& j, T& out, const Path& path) {
  if (j.is_null()) return OkStatus();
  if (!j.is_object()) return TypeError(j, path, T::kName);
  auto matches = [](std::string_view key) {
    bool any = false;
    std::apply([&](const auto&... f) { ((any = any || (!f.key.empty() && KeyMatchesFold(f.key, key))), ...); },
               T::Fields());
    return any;
  };
  for (const MemberSlot& member : MatchedMembers(j, matches)) {
    const std::string& key = member.key;
    Status st;
    bool matched = false;
    auto try_field = [&](const auto& field, bool fold) {
      if (matched || field.key.empty()) return;
      if (fold ? KeyMatchesFold(field.key, key) : field.key == key) {
        matched = true;
        st = DecodeValue(member.value, out.*(field.member), path.Member(field.key));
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
    if (auto st = ChargeValue(path, j); !st.ok()) return st;
    out = ToValue(j);
    return OkStatus();
  } else if constexpr (std::is_same_v<M, FreeValue>) {
    // A list of scalars is read in place: it costs nothing beyond the text.
    if (IsScalarList(j)) {
      out = FreeValue(ReadScalars(j));
      return OkStatus();
    }
    if (auto st = ChargeValue(path, j); !st.ok()) return st;
    out = FreeValue(ToValue(j));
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
      size_t n = 0;
      Document::ForEachItem(j, [&](const Json&) { ++n; });
      if (auto st = Charge(path, n * sizeof(typename M::value_type)); !st.ok()) return st;
      M items;
      items.reserve(n);
      Status st;
      Document::ForEachItem(j, [&](const Json& item) {
        if (!st.ok()) return;
        typename M::value_type v{};
        st = DecodeValue(item, v, path.Item(items.size()));
        if (st.ok()) items.push_back(std::move(v));
      });
      if (!st.ok()) return st;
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

template <Record T>
Status Decode(std::string_view body, T& record, std::shared_ptr<const std::string> owner) {
  auto doc = Parse(body);
  if (!doc) return doc.error();
  doc->owner = std::move(owner);
  detail::Budget budget{detail::Budget::For(body.size())};
  return detail::DecodeRecord(doc->Root(), record, detail::Path{nullptr, T::kName, detail::Path::kNoIndex, &budget});
}

}  // namespace platform::json
