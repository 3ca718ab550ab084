/*
 * Compares and writes free-typed values however they are held, so a list of scalars equals the
 * matching Value array and is written the same way. The FreeValue encoder decodes scalars one at a
 * time and passes each to the Value encoder, which recurses through arrays and objects.
 */
#include "platform/json/record.h"

namespace platform::json {

bool operator==(const FreeValue& a, const FreeValue& b) {
  if (a.scalars() && b.scalars()) return *a.scalars() == *b.scalars();
  if (!a.scalars() && !b.scalars()) return a.value() == b.value();
  // One side a list of scalars, the other a Value: equal when the Value is the same array.
  const Scalars& list = a.scalars() ? *a.scalars() : *b.scalars();
  const Value& other = a.scalars() ? b.value() : a.value();
  if (!other.is_array() || other.as_array().size() != list.size()) return false;
  size_t i = 0;
  bool same = true;
  // ForEach has no early exit, so after a mismatch the remaining elements are walked but not
  // decoded. The size check above keeps i in range.
  list.ForEach([&](const Scalars::Element& e) { same = same && e.value() == other.as_array()[i++]; });
  return same;
}

void EncodeJson(Writer& w, const FreeValue& v) {
  if (!v.scalars()) return EncodeJson(w, v.value());
  w.BeginArray();
  v.scalars()->ForEach([&](const Scalars::Element& e) { EncodeJson(w, e.value()); });
  w.EndArray();
}

void EncodeJson(Writer& w, const Value& v) {
  if (v.is_null()) {
    w.Null();
  } else if (v.is_bool()) {
    w.Bool(v.as_bool());
  } else if (v.is_number()) {
    w.Double(v.as_number());
  } else if (v.is_string()) {
    w.String(v.as_string());
  } else if (v.is_array()) {
    w.BeginArray();
    for (const auto& e : v.as_array()) EncodeJson(w, e);
    w.EndArray();
  } else {
    w.BeginObject();
    for (const auto& [k, m] : v.as_object()) {
      w.Key(k);
      EncodeJson(w, m);
    }
    w.EndObject();
  }
}

}  // namespace platform::json
