// The process-wide system logger.
//
// One `SystemLogger` exists per process (`Instance`). It holds the base entry (the logger
// and the fixed fields serviceName, serviceVersion, instanceID); every logging call copies
// the base entry, so replacing it at initialisation changes what every holder logs with,
// atomically for concurrent callers. Until `DefaultSystemLoggerInit` runs it has no outputs
// and drops everything.
//
// Lines are formatted by the chain WithUserId → WithTraceId → WithDatetime → text, for example
//   time="2024-03-05 11:07:09" logLevel=info message="..." Datetime=1709636829123
//   instanceID=42 serviceName=database-mysql serviceVersion=2.9.1 traceId=000…0
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/tools/logging/logger/logger.h"
#include "platform/log/logger.h"
#include "platform/log/rotating_file.h"

namespace tools::system_logger {

class SystemLogger {
 public:
  // The process-wide instance ("New"): level info, no outputs, the formatter chain.
  static SystemLogger& Instance();

  platform::log::Logger& logger() { return *logger_; }
  // A copy of the base entry.
  platform::log::Entry Entry() const;
  // Replaces the base entry.
  void SetEntry(platform::log::Entry entry);

  // Context-aware operations: the base entry with `ctx` attached.
  template <class... A>
  void TracefWithCtx(const platform::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    Entry().WithContext(ctx).Tracef(f, std::forward<A>(a)...);
  }
  template <class... A>
  void DebugfWithCtx(const platform::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    Entry().WithContext(ctx).Debugf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfofWithCtx(const platform::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    Entry().WithContext(ctx).Infof(f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarningfWithCtx(const platform::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    Entry().WithContext(ctx).Warningf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorfWithCtx(const platform::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    Entry().WithContext(ctx).Errorf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfolnWithCtx(const platform::Context& ctx, const A&... a) const {
    Entry().WithContext(ctx).Infoln(a...);
  }
  template <class... A>
  void WarninglnWithCtx(const platform::Context& ctx, const A&... a) const {
    Entry().WithContext(ctx).Warningln(a...);
  }
  template <class... A>
  void ErrorlnWithCtx(const platform::Context& ctx, const A&... a) const {
    Entry().WithContext(ctx).Errorln(a...);
  }

  // Entry operations on the base entry.
  template <class... A>
  void Trace(const A&... a) const { Entry().Trace(a...); }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const { Entry().Tracef(f, std::forward<A>(a)...); }
  template <class... A>
  void Traceln(const A&... a) const { Entry().Traceln(a...); }
  template <class... A>
  void Debug(const A&... a) const { Entry().Debug(a...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Entry().Debugf(f, std::forward<A>(a)...); }
  template <class... A>
  void Debugln(const A&... a) const { Entry().Debugln(a...); }
  template <class... A>
  void Info(const A&... a) const { Entry().Info(a...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Entry().Infof(f, std::forward<A>(a)...); }
  template <class... A>
  void Infoln(const A&... a) const { Entry().Infoln(a...); }
  template <class... A>
  void Print(const A&... a) const { Entry().Print(a...); }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const { Entry().Printf(f, std::forward<A>(a)...); }
  template <class... A>
  void Println(const A&... a) const { Entry().Println(a...); }
  template <class... A>
  void Warn(const A&... a) const { Entry().Warn(a...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Entry().Warnf(f, std::forward<A>(a)...); }
  template <class... A>
  void Warnln(const A&... a) const { Entry().Warnln(a...); }
  template <class... A>
  void Warning(const A&... a) const { Entry().Warning(a...); }
  template <class... A>
  void Warningf(fmt::format_string<A...> f, A&&... a) const { Entry().Warningf(f, std::forward<A>(a)...); }
  template <class... A>
  void Warningln(const A&... a) const { Entry().Warningln(a...); }
  template <class... A>
  void Error(const A&... a) const { Entry().Error(a...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Entry().Errorf(f, std::forward<A>(a)...); }
  template <class... A>
  void Errorln(const A&... a) const { Entry().Errorln(a...); }
  template <class... A>
  void Fatal(const A&... a) const { Entry().Fatal(a...); }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const { Entry().Fatalf(f, std::forward<A>(a)...); }
  template <class... A>
  void Fatalln(const A&... a) const { Entry().Fatalln(a...); }
  template <class... A>
  void Panic(const A&... a) const { Entry().Panic(a...); }
  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const { Entry().Panicf(f, std::forward<A>(a)...); }
  template <class... A>
  void Panicln(const A&... a) const { Entry().Panicln(a...); }

  platform::log::Entry WithContext(const platform::Context& ctx) const { return Entry().WithContext(ctx); }
  template <class T>
  platform::log::Entry WithField(std::string key, const T& value) const {
    return Entry().WithField(std::move(key), value);
  }
  platform::log::Entry WithFields(const platform::log::Fields& f) const { return Entry().WithFields(f); }
  platform::log::Entry WithError(const platform::Error& err) const { return Entry().WithError(err); }
  platform::log::Entry WithTime(std::chrono::system_clock::time_point t) const { return Entry().WithTime(t); }
  platform::log::Entry Dup() const { return Entry(); }
  std::string String() const { return Entry().String(); }
  std::string Bytes() const { return Entry().Bytes(); }
  bool HasCaller() const { return false; }
  // Line sinks whose lines become entries at info level / at `level`.
  std::unique_ptr<platform::log::LineWriter> Writer() const { return WriterLevel(platform::log::Level::kInfo); }
  std::unique_ptr<platform::log::LineWriter> WriterLevel(platform::log::Level level) const {
    return std::make_unique<platform::log::LineWriter>(Entry(), level);
  }

 private:
  SystemLogger();
  std::unique_ptr<platform::log::Logger> logger_;
  mutable std::mutex mu_;
  platform::log::Entry base_;
};

// The rotating log file at `path` as an output (500 MiB unless `max_size` says otherwise).
std::shared_ptr<platform::log::Output> FileOutput(const std::string& path,
                                                  uint64_t max_size = 500ull * 1024 * 1024);

// Sets level and outputs of the process-wide logger and returns a new base entry: the current
// base entry's fields plus serviceName, serviceVersion and instanceID.
platform::log::Entry NewSystemLogger(const std::string& service_name, uint64_t instance_id,
                                     const std::string& service_version, uint64_t level,
                                     std::vector<std::shared_ptr<platform::log::Output>> outputs);

// File and standard-output outputs, instance identifier 0; stores the new base entry.
// `service_version` "" is logged as "1.0.0".
void DefaultSystemLoggerInit(const std::string& path, const std::string& service_name,
                             const std::string& service_version, uint64_t level);

// The system logger as the toolkit's logger seam (the entry current at each call, so that
// lines logged after the switch to log shipping are shipped).
std::shared_ptr<tools::logging::Logger> AsLogger();

}  // namespace tools::system_logger
