// The API documentation route: GET /swagger/*any.
//
// "/swagger/doc.json" is the OpenAPI 2.0 document of the service: its paths and definitions
// are derived once from the wire records, the descriptive header (title, description,
// version, host, base path, schemes) is filled in on every request. "/swagger/index.html"
// and the browser's asset files (embedded in the binary at build time) are served under the
// same prefix; any other path under it answers 404.
#pragma once

#include <string>
#include <vector>

#include "platform/http/http.h"

namespace api_http::swagger {

struct DocInfo {
  std::string title;
  std::string description;
  std::string version;
  std::string host;
  std::string base_path;
  std::vector<std::string> schemes;
};

// The document with `info` filled in.
std::string Document(const DocInfo& info);

// The handler of GET /swagger/*any; `info` is what this service fills in (all empty).
platform::http::HandlerFunc Handler(DocInfo info = {});

}  // namespace api_http::swagger
