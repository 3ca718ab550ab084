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

// `binary` with `args` running in the background, its standard output and error appended to
// `output`. The destructor kills it if it still runs.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // Sends SIGTERM and waits; the exit status (-1 when killed by a signal).
  int Terminate();

 private:
  int pid_ = -1;
};

}  // namespace testing_support
