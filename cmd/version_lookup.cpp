/*
 * Extracts one connector's version from JSON text, turning malformed text or a missing key into an
 * error status instead of an exception.
 */
#include <nlohmann/json.hpp>

#include "cmd/connectors.h"

namespace cmd {

platform::Result<std::string> LookupVersion(std::string_view document, std::string_view key) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return platform::Error::New("cannot parse CONNECTORS.json");
  }
  auto it = doc.find(std::string(key));
  if (it == doc.end()) {
    return platform::Error::New("cannot find key for plugin " + std::string(key) +
                                " in CONNECTORS.json file");
  }
  if (!it->is_object()) return platform::Error::New("cannot parse CONNECTORS.json");
  // Absent or null passes for both fields, but {"port": 6053} fails because the port is a number,
  // although only the version is returned.
  for (const char* field : {"version", "port"}) {
    auto f = it->find(field);
    if (f != it->end() && !f->is_string() && !f->is_null()) {
      return platform::Error::New("cannot parse CONNECTORS.json");
    }
  }
  auto v = it->find("version");
  // An absent or null version succeeds with an empty string.
  return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace cmd
