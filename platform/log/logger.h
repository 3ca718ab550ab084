// A structured logger: levels, entries with fields, a formatter and a list of outputs.
//
// A `Logger` holds the level, the formatter and the outputs. An `Entry` is a value: fields
// (key → text), an optional time and context, and the logger it writes through. Writing an
// entry copies it, checks the level, takes a snapshot of the outputs under the logger's lock
// and calls each output in order outside the lock; an output formats the entry with the
// logger's formatter and delivers the line. The first failing output stops delivery of that
// entry and is reported on standard error as "Failed to fire hook: <error>".
//
// Logging never throws, except a panic-level entry, which throws `PanicError` after it has
// been written; fatal-level operations end the process with status 1.
//
// Thread-safety: a Logger may be used from any thread; outputs must be safe for concurrent
// use. An Entry is an ordinary value.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/core/context.h"
#include "platform/core/format.h"
#include "platform/core/result.h"
#include "platform/log/text.h"

namespace platform::log {

enum class Level : uint32_t { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view LevelText(Level level);

using Fields = std::map<std::string, std::string>;  // sorted in byte order

class Logger;

struct EntryData {
  Logger* logger = nullptr;
  Fields fields;
  std::optional<std::chrono::system_clock::time_point> time;
  std::optional<Context> context;
  Level level = Level::kInfo;
  std::string message;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Formats `entry` into one line. May add fields to the entry (later outputs see them).
  virtual Result<std::string> Format(EntryData& entry) const = 0;
};

// key=value text lines: time, level, message (when not empty), then the fields sorted by key.
// Field keys that clash with the three fixed keys move to "fields.<key>".
class TextFormatter : public Formatter {
 public:
  struct Keys {
    std::string time = "time";
    std::string level = "level";
    std::string message = "msg";
  };
  TextFormatter() = default;
  explicit TextFormatter(Keys keys) : keys_(std::move(keys)) {}
  Result<std::string> Format(EntryData& entry) const override;

 private:
  Keys keys_;
};

// One destination of log entries ("hook").
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Fire(EntryData& entry) = 0;
};

// Formats with the entry's logger's formatter and writes the line to a stream-like sink.
class WriterOutput : public Output {
 public:
  // Writes one line; must be safe for concurrent use.
  using WriteFn = std::function<Status(std::string_view line)>;
  explicit WriterOutput(WriteFn write) : write_(std::move(write)) {}
  Status Fire(EntryData& entry) override;

 private:
  WriteFn write_;
};

// An output that writes each line to standard output (fd 1) in one write call.
std::shared_ptr<Output> StdoutOutput();
// An output that writes each line to standard error (fd 2) in one write call.
std::shared_ptr<Output> StderrOutput();

// Thrown by panic-level entries after they are written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger {
 public:
  explicit Logger(std::unique_ptr<Formatter> formatter, Level level = Level::kInfo);

  void SetLevel(Level level) { level_.store(static_cast<uint32_t>(level)); }
  // Sets the level from a configured number; 6 and above enable everything.
  void SetLevelNumber(uint64_t n) { level_.store(n > 6 ? 6 : static_cast<uint32_t>(n)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<uint32_t>(level) <= level_.load(); }

  // Replaces all outputs in one step.
  void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
  const Formatter& formatter() const { return *formatter_; }

  // Writes a prepared entry (steps of the class comment): at once, or through the writer.
  void Write(EntryData entry) const;

  // From now on entries go through a queue of at most `capacity` entries to one writer
  // thread, which passes them through the outputs in the order they were logged: a slow
  // output (a stalled pipe, a full disk) never holds the thread that logs. An entry that
  // finds the queue full is dropped and counted.
  void StartWriter(size_t capacity);
  // Waits until every queued entry has been written or `until` passes; true when none is left.
  bool Flush(std::chrono::steady_clock::time_point until) const;
  // Writes what is queued (at most until `until`) and ends the writer; entries are written at
  // once again afterwards.
  void StopWriter(std::chrono::steady_clock::time_point until);
  // Entries dropped because the writer's queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  ~Logger();

 private:
  void Fire(EntryData& entry) const;
  void WriterLoop() const;
  // Reports a failed output on standard error (rate-limited); called with fire_mu_ held.
  void ReportFailure(const Error& err) const;

  std::atomic<uint32_t> level_;
  std::unique_ptr<Formatter> formatter_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Output>> outputs_;
  // Held while one entry goes through every output, so that all outputs (standard output, the
  // file, the shipping queue) see entries of concurrent threads in the same order.
  mutable std::mutex fire_mu_;
  mutable bool reported_ = false;  // the rest under fire_mu_
  mutable std::chrono::steady_clock::time_point last_report_;
  mutable uint64_t unreported_ = 0;
  // The writer: a bounded queue and the thread that empties it.
  mutable std::mutex queue_mu_;
  mutable std::condition_variable queue_cv_;
  mutable std::deque<EntryData> queue_;
  mutable size_t in_hand_ = 0;  // taken by the writer, not yet written
  size_t capacity_ = 0;         // 0: no writer
  bool stopping_ = false;
  mutable std::atomic<uint64_t> dropped_{0};
  std::thread writer_;
};

// A value handle for logging: fields, time and context, bound to a logger.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Logger* logger) { data_.logger = logger; }
  explicit Entry(EntryData data) : data_(std::move(data)) {}

  const EntryData& data() const { return data_; }
  Logger* logger() const { return data_.logger; }

  Entry WithContext(const Context& ctx) const;
  Entry WithField(std::string key, std::string value) const;
  template <class T>
  Entry WithField(std::string key, const T& value) const {
    return WithField(std::move(key), ToText(value));
  }
  Entry WithFields(const Fields& fields) const;
  Entry WithError(const platform::Error& err) const;
  Entry WithTime(std::chrono::system_clock::time_point t) const;
  Entry Dup() const { return *this; }

  // The formatted line of this entry itself (level info, empty message).
  std::string String() const;
  std::string Bytes() const { return String(); }
  bool HasCaller() const { return false; }

  void Log(Level level, std::string message) const;

  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<A>(a)...));
    else Finish(level);
  }
  template <class... A>
  void LogPlain(Level level, const A&... a) const {
    if (Enabled(level)) Log(level, Sprint(a...));
    else Finish(level);
  }
  template <class... A>
  void Logln(Level level, const A&... a) const {
    if (Enabled(level)) Log(level, Sprintln(a...));
    else Finish(level);
  }

  // By level: X (operands joined), Xf (format), Xln (operands joined with spaces).
  template <class... A>
  void Trace(const A&... a) const { LogPlain(Level::kTrace, a...); }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kTrace, f, std::forward<A>(a)...); }
  template <class... A>
  void Traceln(const A&... a) const { Logln(Level::kTrace, a...); }
  template <class... A>
  void Debug(const A&... a) const { LogPlain(Level::kDebug, a...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kDebug, f, std::forward<A>(a)...); }
  template <class... A>
  void Debugln(const A&... a) const { Logln(Level::kDebug, a...); }
  template <class... A>
  void Info(const A&... a) const { LogPlain(Level::kInfo, a...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A>
  void Infoln(const A&... a) const { Logln(Level::kInfo, a...); }
  template <class... A>
  void Print(const A&... a) const { LogPlain(Level::kInfo, a...); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A>
  void Println(const A&... a) const { Logln(Level::kInfo, a...); }
  template <class... A>
  void Warn(const A&... a) const { LogPlain(Level::kWarning, a...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kWarning, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnln(const A&... a) const { Logln(Level::kWarning, a...); }
  template <class... A>
  void Warning(const A&... a) const { LogPlain(Level::kWarning, a...); }
  template <class... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kWarning, f, std::forward<A>(a)...); }
  template <class... A>
  void Warningln(const A&... a) const { Logln(Level::kWarning, a...); }
  template <class... A>
  void Error(const A&... a) const { LogPlain(Level::kError, a...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kError, f, std::forward<A>(a)...); }
  template <class... A>
  void Errorln(const A&... a) const { Logln(Level::kError, a...); }
  template <class... A>
  void Fatal(const A&... a) const { LogPlain(Level::kFatal, a...); }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kFatal, f, std::forward<A>(a)...); }
  template <class... A>
  void Fatalln(const A&... a) const { Logln(Level::kFatal, a...); }
  template <class... A>
  void Panic(const A&... a) const { LogPlain(Level::kPanic, a...); }
  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kPanic, f, std::forward<A>(a)...); }
  template <class... A>
  void Panicln(const A&... a) const { Logln(Level::kPanic, a...); }

 private:
  bool Enabled(Level level) const { return data_.logger && data_.logger->Enabled(level); }
  // Fatal ends the process and panic throws even when their level is disabled.
  void Finish(Level level) const;

  EntryData data_;
};

// The process's standard logger: plain key=value lines on standard error at info level. For
// messages written before (or apart from) any configured logger.
Entry StandardLogger();

// A line-oriented sink that turns each written line into one entry at a fixed level.
// Carriage returns and line feeds at a line's end are removed; lines longer than 65,536
// bytes are cut into pieces of that size. `Close` flushes a last unterminated line.
class LineWriter {
 public:
  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  ~LineWriter() { Close(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Write(std::string_view data);
  void Close();

 private:
  void Emit(std::string_view line);
  static constexpr size_t kMaxLine = 65536;
  Entry entry_;
  Level level_;
  std::mutex mu_;
  std::string pending_;
};

}  // namespace platform::log
