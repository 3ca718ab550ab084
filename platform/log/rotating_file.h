// RotatingFile: an append-only log file that moves itself aside when it grows too large.
//
// A write that would take the file past `max_size` bytes first renames the file to a backup
// `<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>` and starts a new one. After the file is opened
// or rotated, a background task compresses backups with gzip (adding ".gz", removing the
// plain copy) and deletes backups beyond the `max_backups` newest and those older than
// `max_age`. Missing directories are created rwxr-xr-x, new files rw------- (a file that
// replaces a rotated one keeps that file's permissions).
//
// Thread-safety: `Write` may be called from any thread. The destructor waits for the
// background clean-up to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/result.h"

namespace platform::log {

class RotatingFile {
 public:
  struct Options {
    std::string path;
    uint64_t max_size = 500ull * 1024 * 1024;
    int max_backups = 3;
    std::chrono::hours max_age{28 * 24};
    bool compress = true;
  };

  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status Write(std::string_view data);
  Status Close();
  // Waits until the background clean-up has nothing left to do (for tests).
  void WaitIdle();

 private:
  Status OpenExistingOrNew(size_t write_len);
  Status OpenNew();
  Status Rotate();
  void RequestMill();
  void MillLoop(std::stop_token st);
  void MillOnce();

  Options opt_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_requested_ = false;
  bool mill_running_ = false;
  std::jthread mill_thread_;  // last member: joined first
};

}  // namespace platform::log
