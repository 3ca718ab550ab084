// The connectors document compiled into the program, and the version lookup in it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace cmd {

// The JSON text of CONNECTORS.json: one member per connector key, each {"version","port"}.
std::string_view ConnectorsDocument();

// The `version` of the entry `key` in `document`. Fails when the document cannot be parsed
// or has no such entry ("cannot find key for plugin <key> in CONNECTORS.json file").
platform::Result<std::string> LookupVersion(std::string_view document, std::string_view key);

}  // namespace cmd
