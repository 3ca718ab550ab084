// The load-data streams' figures for /metrics_v2, summed over the process: rows and bytes of
// row data streamed, and streams ended by outcome.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/plugin-use-case/plugin_use_case.h"
#include "platform/prometheus/prometheus.h"

namespace plugin_use_case_mysql {

std::shared_ptr<platform::prometheus::Collector> StreamMetricsCollector();

void CountStreamed(uint64_t rows, uint64_t bytes);
// Counted as "complete", "error" (an error line was sent) or "cut" (the client left or the
// service stopped).
void CountStreamEnd(const plugin_use_case::StreamOutcome& outcome);

}  // namespace plugin_use_case_mysql
