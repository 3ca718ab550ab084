// A log output for tests that keeps one text per entry it is given.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace testing_support {

class LogCapture : public platform::log::Output {
 public:
  // What is kept of an entry: the logger's formatted line, "<level>: <message>", or the message.
  enum class Form { kFormatted, kLevelAndMessage, kMessage };

  explicit LogCapture(Form form = Form::kFormatted) : form_(form) {}

  platform::Status Fire(platform::log::EntryData& e) override;

  // A copy taken under the lock, for tests that read while other threads log.
  std::vector<std::string> Lines();

  std::mutex mu;
  std::vector<std::string> lines;

 private:
  Form form_;
};

// A log output that does not return until opened: a stalled pipe or journal.
class BlockingOutput : public platform::log::Output {
 public:
  platform::Status Fire(platform::log::EntryData&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    return platform::OkStatus();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline std::shared_ptr<LogCapture> NewLogCapture(LogCapture::Form form = LogCapture::Form::kFormatted) {
  return std::make_shared<LogCapture>(form);
}

}  // namespace testing_support
