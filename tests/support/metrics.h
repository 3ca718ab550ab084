// Reading one figure out of a Prometheus text exposition in tests.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The value of the series of `name` whose labels include every one of `labels` (`k="v"`
// texts) in a text exposition; `missing` when there is none (a labelled counter appears only
// once it is first counted, so 0 is the usual answer).
inline double Metric(const std::string& text, const std::string& name, const std::vector<std::string>& labels = {},
                     double missing = 0) {
  size_t at = 0;
  while ((at = text.find("\n" + name, at)) != std::string::npos) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    at = end;
    const char after = line.size() > name.size() ? line[name.size()] : '\0';
    if (after != '{' && after != ' ') continue;
    bool all = true;
    for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return missing;
}

}  // namespace testing_support
