/*
 * Moves log lines from the logging threads to RabbitMQ through a queue and one thread per hook.
 * Fire formats and queues a line, and Ship takes lines off in batches and publishes them. A line
 * that is published or dropped counts as settled, and Flush waits on that count. The members count
 * for one hook, while the globals add up over all hooks of the process and feed the metrics.
 */
#include "libs/tools/logging/hooks/rabbitmq_hook.h"

#include <unistd.h>

#include <fmt/format.h>

#include "libs/tools/logging/system-logger/system_logger.h"

namespace tools::hooks {

using platform::Context;
using platform::OkStatus;
using platform::Status;
using platform::log::Level;

namespace {

std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_accepted{0};   // lines taken into a shipping queue
std::atomic<uint64_t> g_settled{0};    // of those, delivered or dropped
std::atomic<uint64_t> g_delivered{0};  // published to the broker

// Reports go straight to descriptor 2 and not through the logger, so a report about the queue
// cannot end up in that queue.
void WriteStderr(const std::string& line) { (void)!::write(2, line.data(), line.size()); }

class ShippingCollector : public platform::prometheus::Collector {
 public:
  void Collect(std::vector<platform::prometheus::Family>& out) const override {
    auto one = [&](std::string name, std::string help, platform::prometheus::Type type, double value) {
      out.push_back(platform::prometheus::OneSample(std::move(name), std::move(help), type, value));
    };
    using platform::prometheus::Type;
    one("log_shipping_dropped_lines_total",
        "Log lines that were not delivered: dropped from a full shipping queue or lost with a failed publish.",
        Type::kCounter, static_cast<double>(g_dropped.load()));
    one("log_shipping_shipped_lines_total", "Log lines published to the log exchange.", Type::kCounter,
        static_cast<double>(g_delivered.load()));
    // The settled count is read first: a line is accepted before it can settle, so the later read
    // of accepted is not the smaller one. With 12 accepted and 9 settled the gauge shows 3, which
    // includes lines of a batch now being published. The comparison below keeps the unsigned
    // subtraction from wrapping.
    const uint64_t settled = g_settled.load();
    const uint64_t accepted = g_accepted.load();
    one("log_shipping_queue_lines", "Log lines waiting in the shipping queue.", Type::kGauge,
        static_cast<double>(accepted > settled ? accepted - settled : 0));
    one("log_dropped_lines_total",
        "Log entries dropped before any output because the log writer's queue was full (a stalled output).",
        Type::kCounter, static_cast<double>(tools::system_logger::SystemLogger::Instance().logger().Dropped()));
  }
};

}  // namespace

uint64_t DroppedLogLines() { return g_dropped.load(); }

std::shared_ptr<platform::prometheus::Collector> LogShippingCollector() { return std::make_shared<ShippingCollector>(); }

RabbitmqHook::RabbitmqHook(logs_producer::LogsPublisher publisher, std::string key, size_t queue_lines)
    : publisher_(std::move(publisher)), key_(std::move(key)), queue_(queue_lines) {
  // The context must exist before the thread starts, because Ship reads it at once.
  std::tie(ctx_, cancel_) = platform::WithCancel(Context::Background());
  shipper_ = std::thread([this] { Ship(); });
}

RabbitmqHook::~RabbitmqHook() {
  // Cancelling comes first because Ship passes this context to its queue waits and its publish.
  // The join must come before the members go away, since the thread uses them until it returns.
  cancel_();
  queue_.Close();
  if (shipper_.joinable()) shipper_.join();
}

std::vector<Level> RabbitmqHook::Levels() const {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo, Level::kDebug, Level::kTrace};
}

Status RabbitmqHook::Fire(platform::log::EntryData& entry) {
  // The presence of the key decides, so even the empty string that Ship stores under it turns
  // shipping off.
  if (entry.context && entry.context->Value(kLogDisableKey) != nullptr) return OkStatus();
  platform::Result<std::string> line = entry.logger->formatter().Format(entry);
  if (!line) return platform::Wrap(line.error(), "logs RabbitmqHook Fire Format failed");
  {
    // The line is counted before it is pushed. Otherwise the shipping thread could settle it
    // first, and the shipped count would run ahead of the queued count.
    std::lock_guard lock(flush_mu_);
    ++queued_;
  }
  g_accepted.fetch_add(1);
  if (queue_.PushDropOldest(std::move(*line)) > 0) CountDrop();
  return OkStatus();
}

// A dropped line also raises shipped_, or Flush would wait for a line that can no longer arrive:
// with 5 queued, 1 dropped and 4 published, the count still reaches 5.
void RabbitmqHook::CountDrop() {
  const uint64_t total = dropped_.fetch_add(1) + 1;
  g_dropped.fetch_add(1);
  g_settled.fetch_add(1);
  {
    std::lock_guard lock(flush_mu_);
    ++shipped_;
  }
  flush_cv_.notify_all();
  if (tools::logging::OnceAMinute(last_warning_ns_)) {
    WriteStderr(fmt::format("logs RabbitmqHook Fire: the shipping queue is full, {} log lines dropped so far\n", total));
  }
}

void RabbitmqHook::Ship() {
  // Whatever the publisher logs while shipping is not shipped again.
  const Context ctx = platform::WithValue(ctx_, std::string(kLogDisableKey), std::string());
  std::atomic<int64_t> last_failure_report{0};
  std::vector<rabbitmq::amqp::Message> batch;
  for (;;) {
    // The oldest line, waiting for it, then whatever else is queued (up to a batch).
    platform::Result<std::optional<std::string>> line = queue_.Pop(ctx);
    // An error or an empty result ends the thread for good.
    if (!line || !*line) return;
    batch.clear();
    batch.emplace_back().body = std::move(**line);
    while (batch.size() < kBatchLines) {
      // A deadline of now takes only what is already queued, so a lone line is not held back to
      // fill the batch.
      auto more = queue_.PopUntil(ctx, platform::Clock::now());
      if (!more || !*more) break;
      batch.emplace_back().body = std::move(**more);
    }
    // The size is taken before the batch is moved into the publisher, as a moved-from vector has
    // no guaranteed content. That is also why a fresh one is assigned afterwards.
    const size_t n = batch.size();
    Status st = publisher_->PublishAll(ctx, key_, false, false, std::move(batch));
    batch = {};
    // A failure that comes with the cancelled context belongs to shutdown and is not reported,
    // though its lines still count as dropped.
    if (!st.ok() && !ctx.Done() && tools::logging::OnceAMinute(last_failure_report)) {
      WriteStderr(fmt::format("Failed to fire hook: logs RabbitmqHook Fire Publish failed: {}\n", st.error()));
    }
    if (!st.ok()) {
      // Not delivered: these lines are lost, and counted as such.
      dropped_.fetch_add(n);
      g_dropped.fetch_add(n);
    } else {
      g_delivered.fetch_add(n);
    }
    g_settled.fetch_add(n);
    {
      std::lock_guard lock(flush_mu_);
      shipped_ += n;
    }
    flush_cv_.notify_all();
  }
}

// The target is fixed on entry, so lines queued during the wait do not prolong it. True means the
// lines are settled, which includes those dropped or lost in a failed publish.
bool RabbitmqHook::Flush(const Context& ctx) {
  auto wake = ctx.OnCancel([this] {
    // Taking the mutex keeps the notification from falling between the waiter's check of ctx and
    // its going to sleep, where it would be missed.
    std::lock_guard lock(flush_mu_);
    flush_cv_.notify_all();
  });
  std::unique_lock lock(flush_mu_);
  const uint64_t target = queued_;
  flush_cv_.wait(lock, [&] { return shipped_ >= target || ctx.Done(); });
  return shipped_ >= target;
}

}  // namespace tools::hooks
