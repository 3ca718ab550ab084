// Binding of every request record from a JSON body, the path every POST takes: decoding,
// sanitising, validating. Any input must end in a record or a clean error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/tools/rest-service/rest_service.h"
#include "libs/tools/remote/plugin-client/plugin_client.h"

namespace pc = tools::plugin_client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rest_service::Service* service = new rest_service::Service();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const platform::Context ctx;
  auto bind = [&](auto record) { (void)service->Bind(ctx, body, record); };
  bind(pc::ConnectRequest{});
  bind(pc::GetDSNRequest{});
  bind(pc::GetColumnsRequest{});
  bind(pc::LoadDataRequest{});
  bind(pc::GetRowsRequest{});
  bind(pc::TableListRequest{});
  bind(pc::GetAggregateRequest{});
  bind(pc::CountAggregateRequest{});
  bind(pc::DatasetListRequest{});
  bind(pc::DatasetTableRequest{});
  return 0;
}
