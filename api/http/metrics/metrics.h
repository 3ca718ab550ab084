// GET /api/v1/metrics: this process's CPU and memory load.
#pragma once

#include "internal/services/metrics-service/metrics_service.h"
#include "internal/tools/rest-service/rest_service.h"
#include "platform/http/http.h"

namespace metrics {

class Handler {
 public:
  Handler(metrics_service::Service& service, const rest_service::Service& rest) : service_(service), rest_(rest) {}
  void GetMetrics(platform::http::Exchange& ex);

 private:
  metrics_service::Service& service_;
  const rest_service::Service& rest_;
};

}  // namespace metrics
