// Validator: checks the rule lists that record fields declare (see platform/json/record.h).
//
// Rules are comma-separated, each a name with an optional "=parameter":
//   required        text not empty, number not 0, bool true, list or optional present
//   gt gte lt lte   numbers by value; texts by character count; lists by length
//   min max         like gte and lte
//   oneof=a b c     the value (text or integer) is one of the space-separated words
//   omitempty       skip the remaining rules when the value is empty (see required)
//   dive            check every element of a list (nested records are always checked)
//   <custom>        a rule registered by name with RegisterRule
// An absent optional value fails `required` and skips every other rule. The first failing
// rule of a field is reported, with the field's path: the record name, then the display
// names of the fields (JSON name, else path-parameter name) joined by ".", list elements as
// "[i]": "GetRowsRequest.connect_fields[0].name".
//
// Thread-safety: register rules before sharing; checking is then safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/record.h"

namespace platform::validator {

struct FieldError {
  std::string path;   // e.g. "GetRowsRequest.connect_fields[0].name"
  std::string rule;   // e.g. "required", "gt"
  std::string param;  // e.g. "0"; "" when the rule has none
};

// The value of one field as the rules see it.
struct Checked {
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kList, kRecord, kOther };
  Kind kind = Kind::kOther;
  bool present = true;  // false for an absent optional value
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  size_t length = 0;  // list length
  bool list_present = true;
};

class Validator {
 public:
  using Rule = std::function<bool(const Checked&)>;

  // Registers (or replaces) a custom rule.
  void RegisterRule(std::string name, Rule rule);

  // Checks every field of `record`; an unknown rule name is an error, failed rules are
  // returned as field errors.
  template <json::Record T>
  Result<std::vector<FieldError>> Struct(const T& record) const {
    std::vector<FieldError> errors;
    if (auto st = Walk(record, std::string(T::kName), errors); !st.ok()) return st.error();
    return errors;
  }

  // Checks one value against a rule list (for tests and ad-hoc checks).
  Result<std::optional<FieldError>> CheckRules(const Checked& value, std::string_view rules,
                                               const std::string& path) const;

 private:
  template <json::Record T>
  Status Walk(const T& record, const std::string& path, std::vector<FieldError>& errors) const;
  template <class M>
  Status WalkValue(const M& value, const std::string& path, std::string_view rules,
                   std::vector<FieldError>& errors) const;

  std::map<std::string, Rule, std::less<>> custom_;
};

template <class M>
Checked ToChecked(const M& v) {
  Checked c;
  if constexpr (json::IsOptional<M>::value) {
    if (!v) {
      c = Checked{};
      c.present = false;
      if constexpr (json::IsVector<typename M::value_type>::value) {
        c.kind = Checked::Kind::kList;
        c.list_present = false;
      }
      return c;
    }
    return ToChecked(*v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    c.kind = Checked::Kind::kText;
    c.text = v;
  } else if constexpr (std::is_same_v<M, bool>) {
    c.kind = Checked::Kind::kBool;
    c.b = v;
  } else if constexpr (std::is_enum_v<M>) {
    return ToChecked(static_cast<std::underlying_type_t<M>>(v));
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    c.kind = Checked::Kind::kSigned;
    c.i = v;
  } else if constexpr (std::is_integral_v<M>) {
    c.kind = Checked::Kind::kUnsigned;
    c.u = v;
  } else if constexpr (std::is_floating_point_v<M>) {
    c.kind = Checked::Kind::kFloat;
    c.f = v;
  } else if constexpr (json::IsVector<M>::value) {
    c.kind = Checked::Kind::kList;
    c.length = v.size();
  } else if constexpr (json::Record<M>) {
    c.kind = Checked::Kind::kRecord;
  }
  return c;
}

template <json::Record T>
Status Validator::Walk(const T& record, const std::string& path, std::vector<FieldError>& errors) const {
  Status result;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!result.ok()) return;
          std::string_view name = !f.key.empty() ? f.key : f.uri;
          result = WalkValue(record.*(f.member), path + "." + std::string(name), f.rules, errors);
        };
        (one(field), ...);
      },
      T::Fields());
  return result;
}

template <class M>
Status Validator::WalkValue(const M& value, const std::string& path, std::string_view rules,
                            std::vector<FieldError>& errors) const {
  if (!rules.empty()) {
    auto failed = CheckRules(ToChecked(value), rules, path);
    if (!failed) return failed.error();
    if (*failed) {
      errors.push_back(**failed);
      return OkStatus();
    }
  }
  if constexpr (json::IsOptional<M>::value) {
    if (value) return WalkValue(*value, path, rules.find("dive") != std::string_view::npos ? "dive" : "", errors);
  } else if constexpr (json::Record<M>) {
    return Walk(value, path, errors);
  } else if constexpr (json::IsVector<M>::value) {
    if (rules.find("dive") != std::string_view::npos) {
      for (size_t i = 0; i < value.size(); ++i) {
        if constexpr (json::Record<typename M::value_type>) {
          if (auto st = Walk(value[i], path + "[" + std::to_string(i) + "]", errors); !st.ok()) return st;
        }
      }
    }
  }
  return OkStatus();
}

}  // namespace platform::validator
