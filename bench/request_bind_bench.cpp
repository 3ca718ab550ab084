// How long binding a request body takes (JSON reading, sanitising, validating), for the small
// aggregate request of bench/pool.sh.
//
//   cmake --build build --target request_bind_bench && build/bench/request_bind_bench
#include <benchmark/benchmark.h>

#include "internal/tools/rest-service/rest_service.h"
#include "platform/json/record_read.h"
#include "libs/tools/remote/plugin-client/plugin_client.h"

namespace {

// One body shared by the three benchmarks, so they differ only in the work done on it. The line
// breaks inside the raw string fall between JSON tokens, where they are plain whitespace.
const std::string kBody = R"({"connect_fields":[{"name":"host","value":"127.0.0.1"},{"name":"port","value":"33306"},
 {"name":"login","value":"dbm"},{"name":"password","value":"dbm-test-pass"},{"name":"database","value":"dbm_test"}],
 "rule_group":[{"table_name":["bench_sales"],"column":[{"name":"region"},{"name":"price","as":"s","fun":"SUM"}],
 "group":["region"]}]})";

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    tools::plugin_client::GetAggregateRequest req;
    auto st = platform::json::Decode(kBody, req);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Decode);

// Reads the text into a generic document with no target record, a figure to set against BM_Decode.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = platform::json::Parse(kBody);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_Parse);

void BM_Bind(benchmark::State& state) {
  // Service and context are built once outside the loop; the request is new in each pass, so its
  // construction and destruction are part of the time.
  rest_service::Service service;
  auto ctx = platform::Context::Background();
  for (auto _ : state) {
    tools::plugin_client::GetAggregateRequest req;
    auto st = service.Bind(ctx, kBody, req);
    if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Bind);

}  // namespace

BENCHMARK_MAIN();
