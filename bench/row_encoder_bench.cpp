// The row encoder alone: fetched text values → JSON row objects (rows/s per core).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/database-mysql/plugin-use-case/values.h"

namespace {

void BM_RowEncoder(benchmark::State& state) {
  // The sysbench shape: id INT, k INT, c CHAR(120), pad CHAR(60).
  std::vector<plugin_service::ColumnDesc> columns = {
      {"id", 3, 0, 63}, {"k", 3, 0, 63}, {"c", 254, 0, 45}, {"pad", 254, 0, 45}};
  plugin_use_case_mysql::RowEncoder encoder(columns);
  std::string id = "123456", k = "499321";
  std::string c = "68487932199-96439406143-93774651418-41631865787-96406072701-20604855487-25459966574-28203206787-41238978918-19503783441";
  std::string pad = "22195207048-70116052123-74140395089-76317954521-98694025897";
  const char* values[] = {id.c_str(), k.c_str(), c.c_str(), pad.c_str()};
  unsigned long lengths[] = {id.size(), k.size(), c.size(), pad.size()};
  plugin_service::RawRow row{values, lengths, 4};
  std::string out;
  out.reserve(1 << 20);
  size_t n = 0;
  for (auto _ : state) {
    if (out.size() > (1 << 19)) out.clear();
    (void)encoder.Append(out, row, n++ == 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RowEncoder);

}  // namespace

BENCHMARK_MAIN();
