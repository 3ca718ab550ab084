/*
 * Applies a comma-separated rule list to one value. CheckRules goes through the rules from left to
 * right and stops at the first that fails, so their order decides which failure is reported. A
 * returned error means a rule is unknown or cannot apply to this kind of value; an empty optional
 * means the value passed.
 */
#include "platform/validator/validator.h"

#include <charconv>
#include <cstdlib>

namespace platform::validator {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// as 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool ParseNumber(std::string_view text, double* out) {
  std::string s(text);
  char* end = nullptr;
  *out = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "5x" and an empty parameter are both rejected.
  return !s.empty() && end == s.c_str() + s.size();
}

// The number a comparison rule looks at: the value, or the length of texts and lists.
std::optional<double> Measure(const Checked& v) {
  switch (v.kind) {
    case Checked::Kind::kText: return static_cast<double>(RuneCount(v.text));
    case Checked::Kind::kSigned: return static_cast<double>(v.i);
    case Checked::Kind::kUnsigned: return static_cast<double>(v.u);
    case Checked::Kind::kFloat: return v.f;
    case Checked::Kind::kList: return static_cast<double>(v.length);
    default: return std::nullopt;
  }
}

// A list has a value when it is present, even with no elements; texts and numbers must differ from
// empty and 0.
bool HasValue(const Checked& v) {
  if (!v.present) return false;
  switch (v.kind) {
    case Checked::Kind::kText: return !v.text.empty();
    case Checked::Kind::kSigned: return v.i != 0;
    case Checked::Kind::kUnsigned: return v.u != 0;
    case Checked::Kind::kFloat: return v.f != 0;
    case Checked::Kind::kBool: return v.b;
    case Checked::Kind::kList: return v.list_present;
    default: return true;
  }
}

}  // namespace

// `rule` must hold a callable, since CheckRules invokes it without testing; an empty std::function
// throws.
void Validator::RegisterRule(std::string name, Rule rule) { custom_[std::move(name)] = std::move(rule); }

Result<std::optional<FieldError>> Validator::CheckRules(const Checked& value, std::string_view rules,
                                                        const std::string& path) const {
  size_t start = 0;
  while (start <= rules.size()) {
    size_t comma = rules.find(',', start);
    std::string_view rule = rules.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Moving past the end finishes the loop after the last rule. In "gt=0,lt=10" the start goes
    // from 0 to 5 to 11.
    start = comma == std::string_view::npos ? rules.size() + 1 : comma + 1;
    // "dive" concerns the elements of a list, which WalkValue handles.
    if (rule.empty() || rule == "dive") continue;
    if (rule == "omitempty") {
      // Ends the check as passed; rules placed before "omitempty" have already been applied.
      if (!HasValue(value)) return std::optional<FieldError>();
      continue;
    }
    std::string_view name = rule, param;
    if (auto eq = rule.find('='); eq != std::string_view::npos) {
      name = rule.substr(0, eq);
      param = rule.substr(eq + 1);
    }
    auto fail = [&] { return std::optional<FieldError>(FieldError{path, std::string(name), std::string(param)}); };
    if (name == "required") {
      if (!HasValue(value)) return fail();
      continue;
    }
    if (!value.present) continue;  // an absent optional value skips every other rule
    if (name == "gt" || name == "gte" || name == "lt" || name == "lte" || name == "min" || name == "max") {
      double limit;
      auto measured = Measure(value);
      if (!ParseNumber(param, &limit) || !measured) {
        return Error::New("validator: rule " + std::string(rule) + " cannot apply to " + path);
      }
      double m = *measured;
      bool ok = (name == "gt" && m > limit) || (name == "gte" && m >= limit) || (name == "lt" && m < limit) ||
                (name == "lte" && m <= limit) || (name == "min" && m >= limit) || (name == "max" && m <= limit);
      if (!ok) return fail();
      continue;
    }
    if (name == "oneof") {
      std::string text;
      switch (value.kind) {
        case Checked::Kind::kText: text = value.text; break;
        case Checked::Kind::kSigned: text = std::to_string(value.i); break;
        case Checked::Kind::kUnsigned: text = std::to_string(value.u); break;
        default: return Error::New("validator: rule oneof cannot apply to " + path);
      }
      bool found = false;
      size_t p = 0;
      // Empty words are skipped, so an empty text matches none of them and fails unless
      // "omitempty" comes first.
      while (p <= param.size()) {
        size_t sp = param.find(' ', p);
        std::string_view word = param.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
        if (!word.empty() && word == text) found = true;
        p = sp == std::string_view::npos ? param.size() + 1 : sp + 1;
      }
      if (!found) return fail();
      continue;
    }
    // Built-in names are handled above, so a custom rule registered under one of them is never
    // reached.
    auto custom = custom_.find(name);
    if (custom == custom_.end()) return Error::New("validator: undefined rule " + std::string(name) + " on " + path);
    if (!custom->second(value)) return fail();
  }
  return std::optional<FieldError>();
}

}  // namespace platform::validator
