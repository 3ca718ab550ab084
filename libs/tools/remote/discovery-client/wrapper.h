// DiscoveryWrapper: calls a module whose base URL only the discovery service knows.
//
// The base URL is looked up once and kept; a call whose request function reports a
// retryable failure looks it up again and repeats, three attempts at most. A lookup retries
// with the 5 s sigmoid backoff until the discovery service answers or the context ends; only
// one lookup runs at a time and callers wait for it. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <shared_mutex>
#include <string>

#include "libs/tools/backoff.h"
#include "libs/tools/remote/discovery-client/client.h"

namespace tools::discovery_client {

struct DiscoveryParams {
  std::chrono::nanoseconds Timeout{0};  // bounds each lookup episode; 0: none
  // Where the lookups report (error, warning and info lines with the call's context);
  // standard error when unset.
  std::shared_ptr<tools::logging::Logger> logger;
  // Makes the backoff of one lookup episode (tests shorten it).
  std::function<std::unique_ptr<Backoff>(const DiscoveryParams&)> backoff;
};
using DiscoveryOption = std::function<void(DiscoveryParams&)>;

// The request function: gets the base URL, returns (retry, error).
using CallbackFunc = std::function<std::pair<bool, platform::Error>(const platform::Context&, const std::string&)>;

class DiscoveryWrapper {
 public:
  DiscoveryWrapper(Interface& client, std::string service_name, const std::vector<DiscoveryOption>& options = {});

  platform::Status Do(const platform::Context& ctx, const CallbackFunc& fn);

 private:
  // The address, and in `seen` the number of lookups it came from.
  platform::Result<std::string> getURL(const platform::Context& ctx, uint64_t& seen);
  // Looks the address up again, unless a lookup has finished since the caller's `seen`.
  platform::Status restoreURL(const platform::Context& ctx, uint64_t seen);

  Interface& client_;
  std::string service_name_;
  std::string cached_base_url_;
  DiscoveryParams params_;
  uint64_t lookups_ = 0;  // successful lookups so far
  std::shared_mutex url_mu_;
};

// The wrapper's logging through the system logger.
DiscoveryOption DiscoveryWithSystemLogger();

}  // namespace tools::discovery_client
