// Value: any JSON value, as held by fields of free type.
//
// Numbers are held as doubles (that is how free-typed fields read them); objects keep their
// members sorted by key. Writing an object therefore writes its keys in byte order.
#pragma once

#include <map>
#include <memory>
#include <string>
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

}  // namespace platform::json
