/*
 * Checks the exposition end to end: values are recorded or read from the running process, gathered
 * through a registry and compared as text. The first test fixes exact output for known values. The
 * second looks just for metric names, since process values differ between runs, and then checks
 * the choice of format and compression.
 */
#include "platform/prometheus/prometheus.h"

#include <gtest/gtest.h>

namespace platform::prometheus {
namespace {

TEST(Prometheus, TextAndOpenMetricsForms) {
  Registry r(Labels{{"service", "svc"}});
  auto counter = std::make_shared<Vec>(Type::kCounter, "reqs_total", "Requests.", std::vector<std::string>{"path"});
  auto hist = std::make_shared<Vec>(Type::kHistogram, "lat_seconds", "Latency.", std::vector<std::string>{"path"},
                                    ExponentialBuckets(0.1, 1.5, 5));
  // The help text holds a backslash, quotes and a newline: the first and last must come out
  // escaped, the quotes unchanged.
  auto sum = std::make_shared<Vec>(Type::kSummary, "size_bytes", "Size \\ of \"x\"\nnext.", std::vector<std::string>{"path"});
  r.Register(counter);
  r.Register(hist);
  r.Register(sum);
  // The second Record carries no exemplar, so the total becomes 2 while the exemplar of the first,
  // with value 1, remains.
  counter->Record({"/a"}, 1, Labels{{"traceID", "ab"}});
  counter->Record({"/a"}, 1);
  // 0.2 lies above 0.15 and below 0.225, so the cumulative count turns to 1 at the third bucket.
  hist->Record({"/a"}, 0.2, Labels{{"traceID", "ab"}});
  sum->Record({"/a\"b"}, -1);
  // Families come out by name, not in order of registration, and "le" follows the sorted labels.
  EXPECT_EQ(TextFormat(r.Gather()),
            "# HELP lat_seconds Latency.\n# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"0.1\"} 0\n"
            "lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"0.15000000000000002\"} 0\n"
            "lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"0.22500000000000003\"} 1\n"
            "lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"0.3375\"} 1\n"
            "lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"0.5062500000000001\"} 1\n"
            "lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"+Inf\"} 1\n"
            "lat_seconds_sum{path=\"/a\",service=\"svc\"} 0.2\n"
            "lat_seconds_count{path=\"/a\",service=\"svc\"} 1\n"
            "# HELP reqs_total Requests.\n# TYPE reqs_total counter\n"
            "reqs_total{path=\"/a\",service=\"svc\"} 2\n"
            "# HELP size_bytes Size \\\\ of \"x\"\\nnext.\n# TYPE size_bytes summary\n"
            "size_bytes_sum{path=\"/a\\\"b\",service=\"svc\"} -1\n"
            "size_bytes_count{path=\"/a\\\"b\",service=\"svc\"} 1\n");
  std::string om = OpenMetricsFormat(r.Gather());
  // The expected text stops before the exemplar's timestamp, which is the current time.
  EXPECT_NE(om.find("# TYPE reqs counter\nreqs_total{path=\"/a\",service=\"svc\"} 2.0 # {traceID=\"ab\"} 1.0 "),
            std::string::npos)
      << om;
  EXPECT_NE(om.find("lat_seconds_bucket{path=\"/a\",service=\"svc\",le=\"0.22500000000000003\"} 1 # {traceID=\"ab\"} 0.2 "),
            std::string::npos)
      << om;
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
  EXPECT_EQ(om.find("size_bytes_sum{path=\"/a\\\"b\",service=\"svc\"} -1.0 #"), std::string::npos);
}

TEST(Prometheus, ProcessCollectorNamesAndGzip) {
  Registry r;
  r.Register(NewProcessCollector());
  r.Register(NewExecutorCollector());
  std::string text = TextFormat(r.Gather());
  for (const char* name : {"executor_threads", "executor_busy_threads", "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds", "process_threads"}) {
    // The leading newline and trailing space match a sample line without labels, not the HELP or
    // TYPE lines.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  auto plain = Expose(r, "", "");
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain.gzip);
  auto om = Expose(r, "application/openmetrics-text; version=1.0.0", "gzip, deflate");
  EXPECT_EQ(om.content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.gzip);
  // 0x1f 0x8b is the gzip signature. The cast matters where char is signed, as 0x8b would compare
  // as negative.
  EXPECT_EQ(static_cast<unsigned char>(om.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(om.body[1]), 0x8b);
}

}  // namespace
}  // namespace platform::prometheus
