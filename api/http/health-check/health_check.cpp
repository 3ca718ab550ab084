/*
 * Builds a small JSON object and answers 200 with the service version from the config and a
 * constant success of 1.
 */
#include "api/http/health-check/health_check.h"

#include "config/config.h"
#include "platform/json/writer.h"

namespace health_check {

void Handler::Check(platform::http::Exchange& ex) {
  std::string body;
  platform::json::Writer w(body);
  w.BeginObject().Key("version").String(config::ServiceVersionOrDefault()).Key("success").Int(1).EndObject();
  ex.JSON(200, body);
}

}  // namespace health_check
