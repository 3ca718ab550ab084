// InitTracer: the process-wide tracing setup.
//
// The resource names the service ("service.name", "service.version", the latter "1.0.0" when
// empty) over any attributes from OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME (the
// service's own two values win). Propagation is W3C Trace Context plus Baggage; no span leaves
// the process.
#pragma once

#include <map>
#include <string>

namespace tracer {

void InitTracer(const std::string& service_name, const std::string& service_version);

// The resource attributes set by InitTracer.
const std::map<std::string, std::string>& Resource();

}  // namespace tracer
