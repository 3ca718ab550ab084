/*
 * Turns log entries into text lines and delivers them to outputs, either on the calling thread or
 * through one writer thread fed by a bounded queue. Entry::Log copies the entry and passes it to
 * Logger::Write, which stamps the time, filters by level and then queues it or calls Fire. Fire
 * walks a snapshot of the outputs, and WriterOutput gets its line from the logger's formatter. mu_
 * guards the output list, fire_mu_ the delivery order and failure reports, and queue_mu_ the queue
 * and the writer's state. queue_mu_ is released before Fire, so threads can go on queueing while
 * an output is slow.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform::log {
namespace {

// An empty value has no byte to object to, so it is written bare as `key=`. Bytes of 0x80 and
// above match none of the ranges, so non-ASCII text is quoted.
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (NeedsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

// Uses the process's time zone and whole seconds. localtime_r fills the caller's tm, where
// localtime would share one buffer between threads.
std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Writes all of `data` to `fd` in as few write calls as the kernel allows (one, normally).
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Error::New(std::string("write: ") + std::strerror(errno));
    }
    // After a short write, say 10 of 25 bytes, the next pass sends the remaining 15.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Result<std::string> TextFormatter::Format(EntryData& entry) const {
  // Clashing keys are renamed in a separate map, which leaves the entry unchanged for later
  // outputs and sorts the moved keys under their new names.
  Fields fields;
  for (const auto& [k, v] : entry.fields) {
    if (k == keys_.time || k == keys_.message || k == keys_.level) {
      fields["fields." + k] = v;
    } else {
      fields[k] = v;
    }
  }
  std::string out;
  out.reserve(256);
  // Write has already set the time; the fallback serves Entry::String on an entry without one.
  AppendPair(out, keys_.time, LocalTimeText(entry.time.value_or(std::chrono::system_clock::now())));
  AppendPair(out, keys_.level, LevelText(entry.level));
  if (!entry.message.empty()) AppendPair(out, keys_.message, entry.message);
  for (const auto& [k, v] : fields) AppendPair(out, k, v);
  out += '\n';
  return out;
}

Status WriterOutput::Fire(EntryData& entry) {
  auto line = entry.logger->formatter().Format(entry);
  if (!line) return line.error();
  return write_(*line);
}

std::shared_ptr<Output> StdoutOutput() {
  return std::make_shared<WriterOutput>([](std::string_view line) { return WriteAll(1, line); });
}

std::shared_ptr<Output> StderrOutput() {
  return std::make_shared<WriterOutput>([](std::string_view line) { return WriteAll(2, line); });
}

Entry StandardLogger() {
  // Initialised once even if several threads make the first call at the same time.
  static Logger* logger = [] {
    auto* l = new Logger(std::make_unique<TextFormatter>());  // lives until the process ends
    l->SetOutputs({StderrOutput()});
    return l;
  }();
  return Entry(logger);
}

Logger::Logger(std::unique_ptr<Formatter> formatter, Level level)
    : level_(static_cast<uint32_t>(level)), formatter_(std::move(formatter)) {}

void Logger::SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  // Entries that took their snapshot earlier still go to the old outputs, which their shared
  // pointers keep alive.
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

// Destroying a joinable std::thread terminates the process, so the writer has to be joined or
// detached first.
Logger::~Logger() { StopWriter(std::chrono::steady_clock::now() + std::chrono::seconds(1)); }

void Logger::Write(EntryData entry) const {
  // Stamped before queueing, so the line shows when the entry was logged, not when the writer got
  // to it.
  if (!entry.time) entry.time = std::chrono::system_clock::now();
  if (!Enabled(entry.level)) return;
  {
    std::unique_lock lock(queue_mu_);
    if (capacity_ > 0) {
      // The entry in the writer's hands no longer counts: with a capacity of 10, up to 11 entries
      // can be unfinished.
      if (queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(entry));
      lock.unlock();
      // The writer and Flush callers wait on the same condition variable; notify_one could wake a
      // Flush caller and leave the writer asleep.
      queue_cv_.notify_all();
      return;
    }
  }
  Fire(entry);
}

void Logger::StartWriter(size_t capacity) {
  std::lock_guard lock(queue_mu_);
  // While a writer runs, a second call changes nothing, not even the capacity. Zero is refused
  // because it stands for "no writer".
  if (capacity_ > 0 || capacity == 0) return;
  capacity_ = capacity;
  stopping_ = false;
  writer_ = std::thread([this] { WriterLoop(); });
}

void Logger::WriterLoop() const {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, all written
    EntryData entry = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so Flush cannot see an empty queue while this entry
    // is still undelivered.
    ++in_hand_;
    lock.unlock();
    Fire(entry);
    lock.lock();
    --in_hand_;
    queue_cv_.notify_all();
  }
}

bool Logger::Flush(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(queue_mu_);
  // At the deadline the result is the condition itself, so a time already past still gives true
  // when nothing is pending.
  return queue_cv_.wait_until(lock, until, [&] { return queue_.empty() && in_hand_ == 0; });
}

void Logger::StopWriter(std::chrono::steady_clock::time_point until) {
  (void)Flush(until);
  std::thread writer;
  {
    std::lock_guard lock(queue_mu_);
    if (capacity_ == 0) return;
    stopping_ = true;
    queue_.clear();  // what did not make it in time stays unwritten: the writer may be stuck
    // Taken into a local so that join runs without queue_mu_, which WriterLoop needs in order to
    // finish.
    writer = std::move(writer_);
  }
  queue_cv_.notify_all();
  // The queue was just cleared, so this waits mainly for the entry in hand, up to the same
  // deadline as the first Flush.
  if (Flush(until)) {
    writer.join();
  } else {
    writer.detach();  // stuck in an output that never returns; the process ends around it
  }
  std::lock_guard lock(queue_mu_);
  capacity_ = 0;
}

void Logger::ReportFailure(const Error& err) const {
  // Once, and again at most once a minute: an output that fails for good (a log directory
  // that cannot be written) would otherwise add a line to standard error for every entry.
  const auto now = std::chrono::steady_clock::now();
  // If five failures follow a report within the minute, they are only counted; the next failure
  // after it prints "and 5 more times".
  if (reported_ && now - last_report_ < std::chrono::minutes(1)) {
    ++unreported_;
    return;
  }
  std::string msg = "Failed to fire hook: " + err.Text();
  if (unreported_ > 0) msg += " (and " + std::to_string(unreported_) + " more times since the last report)";
  msg += '\n';
  (void)WriteAll(2, msg);
  reported_ = true;
  last_report_ = now;
  unreported_ = 0;
}

void Logger::Fire(EntryData& entry) const {
  std::vector<std::shared_ptr<Output>> outputs;
  {
    std::lock_guard lock(mu_);
    outputs = outputs_;
  }
  // Not recursive: with no writer running, an output that logs to this same logger from its Fire
  // would block on itself.
  std::lock_guard order(fire_mu_);
  for (const auto& out : outputs) {
    Status st;
    try {
      st = out->Fire(entry);
    } catch (const std::exception& e) {
      // Turned into an ordinary failure, since an exception leaving the writer thread would
      // terminate the process.
      st = Error::New(e.what());
    }
    if (!st.ok()) {
      ReportFailure(st.error());
      break;
    }
  }
}

Entry Entry::WithContext(const Context& ctx) const {
  Entry e = *this;
  e.data_.context = ctx;
  return e;
}

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  // A key that is already present gets the new value. Only the copy changes, so one base entry can
  // serve many derived ones.
  e.data_.fields[std::move(key)] = std::move(value);
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.data_.fields[k] = v;
  return e;
}

Entry Entry::WithError(const platform::Error& err) const { return WithField("error", ToText(err)); }

Entry Entry::WithTime(std::chrono::system_clock::time_point t) const {
  Entry e = *this;
  e.data_.time = t;
  return e;
}

std::string Entry::String() const {
  if (!data_.logger) return {};
  // Format may add fields, so it works on a copy. A formatting error gives an empty string.
  EntryData d = data_;
  auto line = data_.logger->formatter().Format(d);
  return line ? *line : std::string();
}

void Entry::Log(Level level, std::string message) const {
  if (data_.logger) {
    EntryData d = data_;
    d.level = level;
    // Copied, not moved: PanicError below needs the text too. Panic and fatal take effect even
    // without a logger.
    d.message = message;
    data_.logger->Write(std::move(d));
    // The process ends (or unwinds) right after these: their line is written first.
    if (level <= Level::kFatal) (void)data_.logger->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  if (level == Level::kPanic) throw PanicError(message);
  if (level == Level::kFatal) std::exit(1);
}

// Reached when the level is disabled or there is no logger; the message was not built, hence the
// fixed text. Panic is level 0 and passes every setting, so it gets here only without a logger.
void Entry::Finish(Level level) const {
  if (level == Level::kPanic) throw PanicError("panic");
  if (level == Level::kFatal) std::exit(1);
}

void LineWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(data);
      data = {};
    } else {
      // Completes whatever earlier calls left without a line feed.
      pending_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      Emit(pending_);
      pending_.clear();
    }
    // Exactly kMaxLine bytes may stay pending. With 65,546 bytes and no line feed, one full piece
    // is emitted and 10 bytes remain.
    while (pending_.size() > kMaxLine) {
      Emit(std::string_view(pending_).substr(0, kMaxLine));
      pending_.erase(0, kMaxLine);
    }
  }
}

// Clearing the pending text makes a second call harmless, such as the destructor's after an
// explicit Close.
void LineWriter::Close() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) {
    Emit(pending_);
    pending_.clear();
  }
}

void LineWriter::Emit(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A blank line still produces an entry, one without a message pair.
  entry_.Log(level_, std::string(line));
}

}  // namespace platform::log
