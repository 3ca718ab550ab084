/*
 * Turns process-wide totals into Prometheus families. Other code updates the atomics reached
 * through Figures() and the vectors reached through Source(); a SourceCollector holds no state and
 * reads both each time Collect runs, so collectors made by separate MetricsCollector calls report
 * the same totals. Connection failures arrive through CountConnectFailure, which sorts an error
 * into one kind before recording it.
 */
#include "internal/database-mysql/plugin-service/source_metrics.h"

#include <string>
#include <vector>

#include "internal/database-mysql/plugin-service/mysql.h"

namespace plugin_service {

namespace {

// Indexed by the numeric value of CloseReason, so the order must follow the enum: kDropped is 2
// and gives "dropped_by_server", kExpired is 8 and gives "lifetime". A reason added before kCount
// needs its name at the same position, or the loop in Collect reads past the end.
constexpr const char* kCloseReasonNames[] = {"idle_timeout", "idle_limit", "dropped_by_server", "failed",   "killed",
                                             "reset_failed", "shutdown",   "not_pooled",        "lifetime"};

class SourceCollector : public platform::prometheus::Collector {
 public:
  void Collect(std::vector<platform::prometheus::Family>& out) const override {
    using platform::prometheus::Type;
    auto one = [&](std::string name, std::string help, Type type, double value) {
      out.push_back(platform::prometheus::OneSample(std::move(name), std::move(help), type, value));
    };
    // Each figure is loaded on its own, with no lock across them: open and idle may come from
    // slightly different moments.
    const PoolFigures& p = Figures();
    one("mysql_pool_open_connections", "MySQL server connections open: in use, idle or being opened.", Type::kGauge,
        static_cast<double>(p.open.load()));
    one("mysql_pool_idle_connections", "MySQL server connections kept idle for reuse.", Type::kGauge,
        static_cast<double>(p.idle.load()));
    one("mysql_pool_opened_connections_total", "MySQL server connections opened.", Type::kCounter,
        static_cast<double>(p.opened.load()));
    one("mysql_pool_waits_total", "Requests that waited for a connection because their server was at its bound.",
        Type::kCounter, static_cast<double>(p.waits.load()));
    one("mysql_pool_wait_seconds_total", "Time spent waiting for a connection at the bound.", Type::kCounter,
        p.wait_seconds.load());
    platform::prometheus::Family closed{"mysql_pool_closed_connections_total",
                                        "MySQL server connections closed, by reason.", Type::kCounter, {}};
    // One family carries a sample per reason. Reasons still at zero are emitted too, so their
    // series exist from the first collection.
    for (size_t i = 0; i < static_cast<size_t>(CloseReason::kCount); ++i) {
      platform::prometheus::Sample s;
      s.labels = {{"reason", kCloseReasonNames[i]}};
      s.value = static_cast<double>(p.closed[i].load());
      closed.samples.push_back(std::move(s));
    }
    out.push_back(std::move(closed));
    const SourceMetrics& m = Source();
    m.statements.Collect(out);
    m.duration.Collect(out);
    m.connect_failures.Collect(out);
    one("mysql_killed_statements_total",
        "Statements stopped with KILL QUERY because their request ended (the client left, stopped reading, or the "
        "service stopped).",
        Type::kCounter, static_cast<double>(m.killed.load()));
  }
};

}  // namespace

// Created on first use, which the language makes safe between threads, and never deleted, so code
// still running during process exit can go on counting.
PoolFigures& Figures() {
  static PoolFigures* figures = new PoolFigures();
  return *figures;
}

SourceMetrics& Source() {
  static SourceMetrics* metrics = new SourceMetrics();
  return *metrics;
}

std::shared_ptr<platform::prometheus::Collector> MetricsCollector() { return std::make_shared<SourceCollector>(); }

// The first match wins: a timeout outranks whatever the error holds, then a MySQLError is judged
// by its number alone, and only other errors by their text. A MySQLError numbered 1045 gives
// "auth"; one with an unlisted number stays "other", even if its text mentions TLS.
void CountConnectFailure(const platform::Error& err, bool timed_out) {
  const char* kind = "other";
  if (timed_out) {
    kind = "timeout";
  } else if (const auto* my = platform::As<MySQLError>(err)) {
    switch (my->Number()) {
      case 1044:  // access denied to the database
      case 1045:  // access denied for the user
      case 1049:  // unknown database
      case 1251:  // authentication method not supported
      case 1698: kind = "auth"; break;
      case 2002:  // cannot connect (local)
      case 2003:  // cannot connect
      case 2005:  // unknown host
      case 2006:  // gone away
      case 2013: kind = "network"; break;  // lost during the handshake
      case 2026: kind = "tls"; break;      // TLS handshake or certificate
      default: break;
    }
  } else if (err.Text().find("TLS is required") != std::string::npos) {
    // This match depends on the exact wording of the error: rewording that message moves such
    // failures to "other".
    kind = "tls";
  }
  Source().connect_failures.Record({kind}, 1);
}

}  // namespace plugin_service
