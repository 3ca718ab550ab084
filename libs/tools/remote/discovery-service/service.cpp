/*
 * Registers a module with the discovery service and keeps it registered from a background thread.
 * Register blocks until RegisterWithRetries succeeds, then starts Heartbeat on a new thread, which
 * registers again when the service no longer knows the module. Client calls go through Limited, so
 * each has its own time limit. `mu_` guards the thread and its stop function.
 */
#include "libs/tools/remote/discovery-service/service.h"

#include "libs/tools/logging/system-logger/system_logger.h"

namespace tools::discovery_service {

using platform::Error;
using namespace std::chrono_literals;

namespace {
tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }
}  // namespace

Service::Service(discovery_client::Interface& client, std::chrono::milliseconds heartbeat_interval,
                 std::function<std::unique_ptr<Backoff>()> backoff, std::chrono::milliseconds request_timeout)
    : client_(client), interval_(heartbeat_interval), backoff_(std::move(backoff)), request_timeout_(request_timeout) {
  if (!backoff_) {
    backoff_ = [] {
      return NewBackoff(15s, {BackoffWithLogger(tools::system_logger::AsLogger())});
    };
  }
}

// The thread uses this object, and destroying a joinable std::thread ends the process, so it is
// joined first.
Service::~Service() { StopHeartbeat(); }

// The limit is derived from `ctx`, so whichever ends first stops the request.
template <class F>
auto Service::Limited(const platform::Context& ctx, F&& request) const {
  auto [limited, cancel] = platform::WithTimeout(ctx, request_timeout_);
  auto result = request(limited);
  cancel();
  return result;
}

// Loops until the module is registered and passes its health check, or the backoff gives up. Both
// kinds of failure share one backoff, and a failed check registers again, so the identifier
// returned is the latest one.
platform::Result<uint64_t> Service::RegisterWithRetries(const platform::Context& ctx, const RegisterParams& params) {
  auto backoff = backoff_();
  for (;;) {
    auto [registered, id] =
        Limited(ctx, [&](const platform::Context& c) { return client_.Register(c, params.Address, params.RoleModel); });
    if (registered) {
      if (Limited(ctx, [&](const platform::Context& c) { return client_.HealthCheckMe(c); })) return id;
      if (auto st = backoff->BackoffRetry(ctx); !st.ok()) {
        Error err = Error::New("discovery_service service register HealthCheck failed: please, check back_url");
        Log().ErrorlnWithCtx(ctx, err.Text());
        return err;
      }
      continue;
    }
    if (auto st = backoff->BackoffRetry(ctx); !st.ok()) {
      Error err = Error::New("discovery_service service register BackoffRetry failed");
      Log().ErrorlnWithCtx(ctx, err.Text());
      return err;
    }
  }
}

platform::Result<uint64_t> Service::Register(const platform::Context& ctx, const RegisterParams& params) {
  auto id = RegisterWithRetries(ctx, params);
  if (!id) return id.error();
  auto [hb_ctx, stop] = platform::WithCancel(ctx);
  std::lock_guard lock(mu_);
  // An earlier heartbeat is stopped and joined first, since assigning to a joinable std::thread
  // would end the process.
  if (heartbeat_.joinable()) {
    stop_heartbeat_();
    heartbeat_.join();
  }
  stop_heartbeat_ = stop;
  // The context and the parameters are copied because the thread outlives this call.
  heartbeat_ = std::thread([this, hb_ctx = hb_ctx, params] { Heartbeat(hb_ctx, params); });
  return *id;
}

void Service::Heartbeat(const platform::Context& ctx, RegisterParams params) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!ctx.WaitUntil(next)) {
    platform::Status st = Limited(ctx, [&](const platform::Context& c) { return client_.Heartbeat(c); });
    // Like a ticker, drop the ticks missed while the heartbeat ran rather than firing them
    // back to back.
    const auto now = std::chrono::steady_clock::now();
    // With a 10 s interval, a heartbeat due at 10 that ends at 27 moves `next` to 20 and then 30,
    // dropping the tick at 20. The interval must be positive, or the loop would never pass `now`.
    do {
      next += interval_;
    } while (next <= now);
    if (st.ok()) continue;
    if (platform::Is(st.error(), discovery_client::kServiceNotRegistered)) {
      if (auto again = RegisterWithRetries(ctx, params); !again) {
        Log().WarningfWithCtx(ctx, "discovery_client client Register register failed: {}", again.error());
      }
      // Registration may have retried for long, so the schedule restarts from its end.
      next = std::chrono::steady_clock::now() + interval_;
    } else {
      Log().WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: {}", st.error());
    }
  }
}

// Joins while holding `mu_`, which works only because Heartbeat and RegisterWithRetries never take
// that mutex. It must not be called from the heartbeat thread, which would be joining itself.
void Service::StopHeartbeat() {
  std::lock_guard lock(mu_);
  stop_heartbeat_();
  if (heartbeat_.joinable()) heartbeat_.join();
}

bool Service::Deregister(const platform::Context& ctx, const std::string& address, uint64_t id) {
  bool answered = Limited(ctx, [&](const platform::Context& c) { return client_.Deregister(c, address, id); });
  if (!answered) Log().ErrorlnWithCtx(ctx, "discovery_service service Deregister Deregister failed");
  StopHeartbeat();
  return answered;
}

}  // namespace tools::discovery_service
