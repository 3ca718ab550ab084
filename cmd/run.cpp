#include "cmd/run.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cmd/terminator.h"
#include "config/config.h"
#include "internal/di/components.h"
#include "libs/tools/logging/system-logger/initialize.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/core/executor.h"
#include "platform/core/fiber.h"
#include "platform/core/runtime.h"
#include "platform/core/task_group.h"
#include "platform/otel/propagation.h"

namespace cmd {
namespace {

using namespace std::chrono_literals;

tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }

// Starts the HTTP task and registers its shutdown hook.
// A listen failure sets `failed` (the process then stops in order and exits 1).
void StartHttpServer(platform::TaskGroup& group, di::Components& components, Terminator& terminator,
                     std::atomic<bool>& failed) {
  api_http::Server& server = components.Server();
  group.Go([&server, &failed](const platform::Context& ctx) -> platform::Status {
    platform::Status st = server.Start(ctx);
    if (!st.ok()) {
      Log().ErrorlnWithCtx(ctx, st.error().Text());
      if (!platform::Is(st.error(), platform::http::Server::ErrServerClosed())) failed = true;
      return platform::Wrap(st.error(), "cmd startHttpServer Start failed");
    }
    return platform::OkStatus();
  });
  terminator.Add({"httpServer", 2, 10s, [&server](const platform::Context& ctx) {
                    if (auto st = server.Shutdown(ctx); !st.ok()) Log().ErrorlnWithCtx(ctx, st.error().Text());
                  }});
}

// Starts the registration task and registers its withdrawal hook.
void RegisterService(platform::TaskGroup& group, di::Components& components, Terminator& terminator) {
  auto& registration = components.RegistrationService();
  config::Config& cfg = config::Get();
  const std::string address = components.Config().discovery.url;
  group.Go([&registration, &components, &cfg, address](const platform::Context& ctx) -> platform::Status {
    auto id = registration.Register(ctx, {address, std::nullopt});
    if (!id) return platform::Wrap(id.error(), "cmd - registerService Register failed");
    Log().InfofWithCtx(ctx, "plugin-service registry success");
    cfg.DiscoveryID.store(*id);
    // From here on every line also goes to RabbitMQ, with the identifier as instanceID. A
    // broker that cannot be reached now stops the process without running shutdown hooks.
    auto rabbit = components.RabbitConnection();
    if (!rabbit && ctx.Done()) return platform::OkStatus();  // the service is stopping anyway
    if (!rabbit) {
      std::fprintf(stderr, "%s\n", rabbit.error().Text().c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    tools::system_logger::InitializeSystemLogger(cfg.log.path, std::string(config::kServiceName),
                                                 config::ServiceVersionOrDefault(), cfg.log.lvl, *rabbit, *id);
    return platform::OkStatus();
  });
  terminator.Add({"serviceRegistry", 1, 10s, [&registration, &cfg, address](const platform::Context& ctx) {
                    (void)registration.Deregister(ctx, address, cfg.DiscoveryID.load());
                  }});
}

}  // namespace

// Log entries waiting for the writer at most; beyond, entries are dropped and counted.
constexpr size_t kLogQueueEntries = 1 << 16;

// Gives memory that the allocator keeps free back to the system every few seconds: a burst of
// large answers on the I/O threads leaves their arenas with free space that would otherwise
// stay counted against the process for good; the same goes for the pages deep fibers touched
// on the stacks kept for reuse.
class MemoryTrimmer {
 public:
  MemoryTrimmer()
      : thread_([this] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stop_; })) {
            lock.unlock();
            ::malloc_trim(0);
            platform::fiber::TrimStacks();
            lock.lock();
          }
        }) {}
  ~MemoryTrimmer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

void BlockTerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int Run(const std::function<void(di::Components&)>& wire) {
  const int cpus = platform::AvailableCpus();
  platform::SetParallelism(cpus);
  std::printf("Running with %d CPUs\n", cpus);
  std::fflush(stdout);

  di::Components components(config::Get());
  if (wire) wire(components);
  // Request threads hand their log entries to one writer thread (standard output, the file,
  // shipping), so that a slow output never holds a request.
  platform::log::Logger& logger = tools::system_logger::SystemLogger::Instance().logger();
  logger.StartWriter(kLogQueueEntries);
  MemoryTrimmer trimmer;

  auto [run_ctx, run_span] = platform::otel::StartSpan(platform::Context::Background(), "Run");
  Terminator terminator(run_ctx, [] { return Log().Entry(); });
  platform::TaskGroup group(terminator.context());

  std::atomic<bool> http_failed{false};
  StartHttpServer(group, components, terminator, http_failed);
  RegisterService(group, components, terminator);

  // The 30 s bound counts from the moment the service starts to stop.
  auto stop_started = std::make_shared<std::atomic<platform::Clock::rep>>(0);
  auto mark_stop = group.context().OnCancel(
      [stop_started] { stop_started->store(platform::Clock::now().time_since_epoch().count()); });
  if (auto st = terminator.Wait(group.context(), 30s); !st.ok()) {
    Log().WithContext(run_ctx).Fatalf("cmd - Run Wait failed: {}", st.error());
  }
  const auto deadline = platform::Clock::time_point(platform::Clock::duration(stop_started->load())) + 30s;
  bool joined = group.WaitUntil(deadline);
  // Lines still queued for RabbitMQ get a few seconds to leave before the process ends.
  auto [flush_ctx, flush_cancel] = platform::WithTimeout(platform::Context::Background(), 5s);
  (void)tools::system_logger::FlushLogShipping(flush_ctx);
  const int status = http_failed ? 1 : 0;
  if (!joined || !platform::Workers().WaitIdle(std::max(deadline, platform::Clock::now() + 100ms))) {
    // Every hook has finished; what is left (a RabbitMQ dial in progress, a statement on a
    // server that does not answer) has nothing to hand over. End now instead of waiting for
    // it, and without running destructors under its feet.
    Log().WithContext(run_ctx).Infof("cmd - Run: a task is still running after the shutdown; exiting without it");
    (void)logger.Flush(platform::Clock::now() + 2s);
    std::fflush(stdout);
    std::fflush(stderr);
    // Past the stop bound: the stop did not end in order.
    std::_Exit(platform::Clock::now() >= deadline ? 1 : status);
  }
  logger.StopWriter(platform::Clock::now() + 2s);
  return status;
}

}  // namespace cmd
