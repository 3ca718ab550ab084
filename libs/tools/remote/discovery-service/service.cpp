#include "libs/tools/remote/discovery-service/service.h"

#include "libs/tools/logging/system-logger/system_logger.h"

namespace tools::discovery_service {

using platform::Error;
using namespace std::chrono_literals;

namespace {
tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }
}  // namespace

Service::Service(discovery_client::Interface& client, std::chrono::milliseconds heartbeat_interval,
                 std::function<std::unique_ptr<Backoff>()> backoff)
    : client_(client), interval_(heartbeat_interval), backoff_(std::move(backoff)) {
  if (!backoff_) {
    backoff_ = [] {
      return NewBackoff(15s, {BackoffWithLogger([](const platform::Context& ctx, const std::string& m) {
                          Log().InfofWithCtx(ctx, "{}", m);
                        })});
    };
  }
}

Service::~Service() { StopHeartbeat(); }

platform::Result<uint64_t> Service::RegisterWithRetries(const platform::Context& ctx, const RegisterParams& params) {
  auto backoff = backoff_();
  for (;;) {
    auto [registered, id] = client_.Register(ctx, params.Address, params.RoleModel);
    if (registered) {
      if (client_.HealthCheckMe(ctx)) return id;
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
  if (heartbeat_.joinable()) {
    stop_heartbeat_();
    heartbeat_.join();
  }
  stop_heartbeat_ = stop;
  heartbeat_ = std::thread([this, hb_ctx = hb_ctx, params] { Heartbeat(hb_ctx, params); });
  return *id;
}

void Service::Heartbeat(const platform::Context& ctx, RegisterParams params) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!ctx.WaitUntil(next)) {
    next += interval_;
    platform::Status st = client_.Heartbeat(ctx);
    if (st.ok()) continue;
    if (platform::Is(st.error(), discovery_client::kServiceNotRegistered)) {
      if (auto again = RegisterWithRetries(ctx, params); !again) {
        Log().WarningfWithCtx(ctx, "discovery_client client Register register failed: {}", again.error());
      }
      next = std::chrono::steady_clock::now() + interval_;
    } else {
      Log().WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: {}", st.error());
    }
  }
}

void Service::StopHeartbeat() {
  std::lock_guard lock(mu_);
  stop_heartbeat_();
  if (heartbeat_.joinable()) heartbeat_.join();
}

bool Service::Deregister(const platform::Context& ctx, const std::string& address, uint64_t id) {
  bool answered = client_.Deregister(ctx, address, id);
  if (!answered) Log().ErrorlnWithCtx(ctx, "discovery_service service Deregister Deregister failed");
  StopHeartbeat();
  return answered;
}

}  // namespace tools::discovery_service
