#include "platform/json/record.h"

namespace platform::json {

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
