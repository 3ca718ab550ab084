#include "libs/tools/remote/plugin-client/plugin_client.h"

#include "platform/json/record_read.h"

namespace platform::json {
template Status Decode(std::string_view, tools::plugin_client::ConnectRequest&);
template Status Decode(std::string_view, tools::plugin_client::GetDSNRequest&);
template Status Decode(std::string_view, tools::plugin_client::GetColumnsRequest&);
template Status Decode(std::string_view, tools::plugin_client::LoadDataRequest&);
template Status Decode(std::string_view, tools::plugin_client::GetRowsRequest&);
template Status Decode(std::string_view, tools::plugin_client::TableListRequest&);
template Status Decode(std::string_view, tools::plugin_client::GetAggregateRequest&);
template Status Decode(std::string_view, tools::plugin_client::CountAggregateRequest&);
template Status Decode(std::string_view, tools::plugin_client::DatasetListRequest&);
template Status Decode(std::string_view, tools::plugin_client::DatasetTableRequest&);
}  // namespace platform::json
