// The data source's figures for /metrics_v2, kept process-wide: the pool's connections and
// waits, statements by endpoint and outcome, connect failures, statements killed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/prometheus/prometheus.h"

namespace plugin_service {

// Why a server connection was closed (a label of the closed-connections counter).
enum class CloseReason {
  kIdleTimeout, kIdleLimit, kDropped, kFailed, kKilled, kResetFailed, kShutdown, kUnpooled, kExpired, kCount
};

// The pool's figures, summed over every key.
struct PoolFigures {
  std::atomic<int64_t> open{0};
  std::atomic<int64_t> idle{0};
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> waits{0};
  std::atomic<double> wait_seconds{0};
  std::atomic<uint64_t> closed[static_cast<size_t>(CloseReason::kCount)] = {};
};

PoolFigures& Figures();

// The data source's own work, with labels of few values: endpoint, outcome, kind.
struct SourceMetrics {
  platform::prometheus::Vec statements{platform::prometheus::Type::kCounter, "mysql_statements_total",
                                       "Statements run on MySQL servers, by endpoint and outcome (ok, error, killed).",
                                       {"endpoint", "outcome"}};
  platform::prometheus::Vec duration{platform::prometheus::Type::kHistogram, "mysql_statement_duration_seconds",
                                     "Time from sending a statement to the end of its result, by endpoint.",
                                     {"endpoint"}, platform::prometheus::ExponentialBuckets(0.001, 4, 9)};
  platform::prometheus::Vec connect_failures{platform::prometheus::Type::kCounter, "mysql_connect_failures_total",
                                             "Failed connection attempts to MySQL servers, by kind (auth, network, "
                                             "timeout, tls, other).",
                                             {"kind"}};
  std::atomic<uint64_t> killed{0};
};

SourceMetrics& Source();

}  // namespace plugin_service
