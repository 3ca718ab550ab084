// The registration service: registers the module with retries until the discovery service has
// it and can see it, then sends a heartbeat every interval (registering again when the
// discovery service has forgotten the module), and withdraws at shutdown.
//
// Thread-safety: Register and Deregister may run on different threads; the heartbeat task is
// joined by Deregister or the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "libs/tools/backoff.h"
#include "libs/tools/remote/discovery-client/client.h"

namespace tools::discovery_service {

struct RegisterParams {
  std::string Address;
  std::optional<discovery_client::RoleModel> RoleModel;
};

class Service {
 public:
  // `backoff` makes the retry policy of one registration episode (15 s ceiling by default).
  // Each request to the discovery service (registration, check, heartbeat, withdrawal) gets
  // at most `request_timeout`, so that a hung answer cannot stop the heartbeat for good.
  Service(discovery_client::Interface& client, std::chrono::milliseconds heartbeat_interval,
          std::function<std::unique_ptr<Backoff>()> backoff = {},
          std::chrono::milliseconds request_timeout = std::chrono::seconds(30));
  ~Service();

  // The identifier once registered and seen; an error only when ctx ends first.
  platform::Result<uint64_t> Register(const platform::Context& ctx, const RegisterParams& params);
  // Withdraws the registration and stops the heartbeat; true when the discovery service answered.
  bool Deregister(const platform::Context& ctx, const std::string& address, uint64_t id);

 private:
  platform::Result<uint64_t> RegisterWithRetries(const platform::Context& ctx, const RegisterParams& params);
  void Heartbeat(const platform::Context& ctx, RegisterParams params);
  void StopHeartbeat();
  // Runs `request(c)` with `c` = ctx limited to one request's time.
  template <class F>
  auto Limited(const platform::Context& ctx, F&& request) const;

  discovery_client::Interface& client_;
  std::chrono::milliseconds interval_;
  std::function<std::unique_ptr<Backoff>()> backoff_;
  std::chrono::milliseconds request_timeout_;
  std::mutex mu_;
  platform::CancelFunc stop_heartbeat_;
  std::thread heartbeat_;
};

}  // namespace tools::discovery_service
