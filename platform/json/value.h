// Value: any JSON value, as held by fields of free type.
//
// Numbers are held as doubles (that is how free-typed fields read them); objects keep their
// members sorted by key. Writing an object therefore writes its keys in byte order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<double>(v_) || std::holds_alternative<Exact>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // A number whose double loses digits of its JSON text (an integer beyond 2^53, a decimal
  // with more than 15 significant digits), kept with that text.
  static Value ExactNumber(double approx, std::string digits) {
    Value v;
    v.v_ = Exact{approx, std::move(digits)};
    return v;
  }

  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const {
    if (const auto* exact = std::get_if<Exact>(&v_)) return exact->approx;
    return std::get<double>(v_);
  }
  // The exact JSON text of a number made by ExactNumber; empty when the double is exact.
  const std::string& number_digits() const {
    static const std::string kNone;
    const auto* exact = std::get_if<Exact>(&v_);
    return exact != nullptr ? exact->digits : kNone;
  }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  struct Exact {
    double approx;
    std::string digits;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  // Everything in one variant: a value of a long array costs what its largest kind needs.
  std::variant<std::monostate, bool, double, std::string, Array, Object, Exact> v_;
};

// An array whose elements are all scalars (null, booleans, numbers, texts), read from its JSON
// text when asked: a long filter list costs no memory beyond the text it came in, which the
// list shares (a Value would cost 56 bytes an element). The text is known to be valid.
class Scalars {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kText };

  // One element: where its text starts.
  class Element {
   public:
    Kind kind() const;
    // As a free-typed field reads it (numbers as doubles, with the digits a double loses).
    Value value() const;
    // Where the element starts in the list's text.
    size_t at() const { return at_; }

   private:
    friend class Scalars;
    Element(std::string_view text, size_t at) : text_(text), at_(at) {}
    std::string_view text_;
    size_t at_;
  };

  // Writes a new list from elements of others.
  class Builder {
   public:
    void Add(const Element& e);
    std::shared_ptr<const Scalars> Done();

   private:
    std::string text_ = "[";
    size_t size_ = 0;
    bool has_null_ = false;
  };

  // The array whose text is [begin, end) of `text`, with `size` elements.
  Scalars(std::shared_ptr<const std::string> text, size_t begin, size_t end, size_t size, bool has_null)
      : text_(std::move(text)), begin_(begin), end_(end), size_(size), has_null_(has_null) {}
  // The list a JSON text holds; null when it is not an array of scalars.
  static std::shared_ptr<const Scalars> Parse(std::string array);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool has_null() const { return has_null_; }
  // The length of the array's text.
  size_t text_bytes() const { return end_ - begin_; }

  // Calls fn(const Element&) for each element, in order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (size_t at = First(); at != kEnd; at = Next(at)) fn(Element(*text_, at));
  }
  // The element starting at `at` (an Element's at()).
  Element ElementAt(size_t at) const { return Element(*text_, at); }
  // Element `i`, reading the elements before it.
  Value At(size_t i) const;

  friend bool operator==(const Scalars& a, const Scalars& b);

 private:
  static constexpr size_t kEnd = static_cast<size_t>(-1);
  size_t First() const;
  size_t Next(size_t at) const;

  std::shared_ptr<const std::string> text_;
  size_t begin_, end_, size_;
  bool has_null_;
};

// A free-typed member that may carry a long list: an array of scalars is held as Scalars,
// shared by every copy; any other value as a Value.
class FreeValue {
 public:
  FreeValue() = default;
  FreeValue(Value v) : value_(std::move(v)) {}
  FreeValue(std::shared_ptr<const Scalars> scalars) : scalars_(std::move(scalars)) {}

  // The array of scalars; null when the value is held as a Value.
  const std::shared_ptr<const Scalars>& scalars() const { return scalars_; }
  // The value when it is not an array of scalars (null otherwise).
  const Value& value() const { return value_; }

  friend bool operator==(const FreeValue& a, const FreeValue& b);

 private:
  Value value_;
  std::shared_ptr<const Scalars> scalars_;
};

}  // namespace platform::json
