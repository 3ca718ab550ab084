/*
 * Keeps one process-wide map of resource attributes, which InitTracer rebuilds from empty and
 * Resource returns by reference. The map has no lock, so InitTracer must finish before other
 * threads read it.
 */
#include "internal/tools/tracer/tracer.h"

#include <cstdlib>
#include <sstream>

namespace tracer {
namespace {

// Never deleted, so references stay valid even during static destruction.
std::map<std::string, std::string>& Attributes() {
  static auto* attrs = new std::map<std::string, std::string>();
  return *attrs;
}

}  // namespace

void InitTracer(const std::string& service_name, const std::string& service_version) {
  auto& attrs = Attributes();
  attrs.clear();
  attrs["telemetry.sdk.language"] = "cpp";
  attrs["telemetry.sdk.name"] = "database-mysql";
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::istringstream in(env);
    for (std::string pair; std::getline(in, pair, ',');) {
      auto eq = pair.find('=');
      // Splits at the first '=', so "a=b=c" stores "b=c" under "a"; entries without a key are
      // skipped.
      if (eq != std::string::npos && eq > 0) attrs[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name != nullptr && *name != '\0') {
    attrs["service.name"] = name;
  }
  attrs["service.name"] = service_name;
  attrs["service.version"] = service_version.empty() ? "1.0.0" : service_version;
}

const std::map<std::string, std::string>& Resource() { return Attributes(); }

}  // namespace tracer
