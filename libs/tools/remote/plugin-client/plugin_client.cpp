/*
 * Compiles the JSON reading of the connector's request records in this one place. The header
 * declares the same instantiations `extern`, so other sources that include it link to these. A new
 * request record needs a line in both lists.
 */
#include "libs/tools/remote/plugin-client/plugin_client.h"

#include "platform/json/record_read.h"

namespace platform::json {
// An explicit instantiation has to stand in the template's own namespace or one enclosing it,
// hence platform::json around types from tools::plugin_client.
template Status Decode(std::string_view, tools::plugin_client::ConnectRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::GetDSNRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::GetColumnsRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::LoadDataRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::GetRowsRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::TableListRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::GetAggregateRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::CountAggregateRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::DatasetListRequest&, std::shared_ptr<const std::string>);
template Status Decode(std::string_view, tools::plugin_client::DatasetTableRequest&, std::shared_ptr<const std::string>);
}  // namespace platform::json
