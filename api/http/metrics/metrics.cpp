/*
 * Answers 200 with the cpu and memory figures as JSON, or, when the stats call fails, aborts with
 * the status and body the rest service makes from the error.
 */
#include "api/http/metrics/metrics.h"

#include "platform/json/writer.h"

namespace metrics {

void Handler::GetMetrics(platform::http::Exchange& ex) {
  auto stats = service_.DoStats(ex.context());
  if (!stats) {
    auto answer = rest_.ResponseError(ex.context(), stats.error());
    ex.Abort();
    ex.JSON(answer.status, answer.body);
    return;
  }
  std::string body;
  platform::json::Writer w(body);
  w.BeginObject().Key("cpu");
  w.Double(stats->cpu);
  w.Key("memory");
  w.Double(stats->memory);
  w.EndObject();
  ex.JSON(200, body);
}

}  // namespace metrics
