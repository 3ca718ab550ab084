// Runs the service binary as a child process for end-to-end tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `binary` with `args` to completion. `env` entries are added to (and override) the
// current environment; a value of nullptr-like "\x01unset" removes the variable.
ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& cwd = "");

inline constexpr const char* kUnset = "\x01unset";

}  // namespace testing_support
