/*
 * Builds a handler that keeps its own copy of the info and tries the generated document first,
 * then an embedded asset of exactly the requested name, then 404.
 */
#include "api/http/swagger/assets.h"
#include "api/http/swagger/swagger.h"

#include <string>

namespace api_http::swagger {

platform::http::HandlerFunc Handler(DocInfo info) {
  return [info = std::move(info)](platform::http::Exchange& ex) {
    std::string path = ex.Param("any");
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path == "doc.json") {
      ex.Render(200, "application/json; charset=utf-8", Document(info));
      return;
    }
    for (const Asset& a : Assets()) {
      if (a.name == path) {
        // rfind at position 0 is a prefix test: "text/css" gains the charset suffix, "image/png"
        // goes out unchanged.
        const bool text = a.content_type.rfind("text/", 0) == 0 || a.content_type == "application/javascript";
        ex.Render(200, text ? std::string(a.content_type) + "; charset=utf-8" : std::string(a.content_type),
                  a.Content());
        return;
      }
    }
    ex.String(404, "404 page not found");
  };
}

}  // namespace api_http::swagger
