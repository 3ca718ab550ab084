// GET /api/health-check: {"version":…,"success":1}; touches no other component.
#pragma once

#include "platform/http/http.h"

namespace health_check {

class Handler {
 public:
  void Check(platform::http::Exchange& ex);
};

}  // namespace health_check
