/*
 * Keeps running totals for load-data streams and reports them as Prometheus counters. The
 * streaming code adds rows and bytes chunk by chunk through CountStreamed, and CountStreamEnd
 * records an outcome when a stream ends. Both write to the one object behind Streams(), which
 * StreamCollector reads at each collection.
 */
#include "internal/database-mysql/plugin-use-case/stream_metrics.h"

#include <atomic>
#include <string>
#include <vector>

namespace plugin_use_case_mysql {
namespace {

struct StreamMetrics {
  platform::prometheus::Vec streams{platform::prometheus::Type::kCounter, "load_data_streams_total",
                                    "Load-data streams ended, by outcome (complete, error: an error line was sent, "
                                    "cut: the client left or the service stopped).",
                                    {"outcome"}};
  std::atomic<uint64_t> rows{0};
  std::atomic<uint64_t> bytes{0};
};

// Never deleted, so a stream that ends during process exit still has a live object to count in.
StreamMetrics& Streams() {
  static StreamMetrics* metrics = new StreamMetrics();
  return *metrics;
}

class StreamCollector : public platform::prometheus::Collector {
 public:
  void Collect(std::vector<platform::prometheus::Family>& out) const override {
    using platform::prometheus::Type;
    const StreamMetrics& m = Streams();
    m.streams.Collect(out);
    out.push_back(platform::prometheus::OneSample("load_data_rows_total", "Rows streamed by load-data.", Type::kCounter,
                                                  static_cast<double>(m.rows.load())));
    out.push_back(platform::prometheus::OneSample("load_data_bytes_total",
                                                  "Bytes of row data (JSON) streamed by load-data.", Type::kCounter,
                                                  static_cast<double>(m.bytes.load())));
  }
};

}  // namespace

std::shared_ptr<platform::prometheus::Collector> StreamMetricsCollector() { return std::make_shared<StreamCollector>(); }

// Takes the increments of one chunk, not totals of the stream. The bytes include the JSON
// brackets: an empty result adds 0 rows and 2 bytes for "[]".
void CountStreamed(uint64_t rows, uint64_t bytes) {
  // Relaxed order is enough because the two totals guard no other data; a collection between the
  // additions may see the rows without their bytes.
  Streams().rows.fetch_add(rows, std::memory_order_relaxed);
  Streams().bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void CountStreamEnd(const plugin_use_case::StreamOutcome& outcome) {
  using End = plugin_use_case::StreamOutcome::End;
  // Any end other than kComplete or kFailed counts as "cut", including a value added to the enum
  // later.
  const char* name = outcome.end == End::kComplete ? "complete" : outcome.end == End::kFailed ? "error" : "cut";
  Streams().streams.Record({name}, 1);
}

}  // namespace plugin_use_case_mysql
