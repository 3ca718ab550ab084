// What a process holds, to compare before and after a fault: its threads and its open file
// descriptors. The shared executor's threads are left out: an idle one ends on its own after
// a while, so their number says nothing about a leak.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/core/executor.h"

namespace testing_support {

inline size_t DirEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Holdings {
  size_t threads = 0;
  size_t fds = 0;
  bool operator==(const Holdings&) const = default;

  // This process's.
  static Holdings Self() {
    Holdings h;
    h.threads = DirEntries("/proc/self/task") - platform::Workers().Threads();
    h.fds = DirEntries("/proc/self/fd") - 1;  // the directory's own descriptor
    return h;
  }
  // Another process's, given the number of its executor's threads.
  static Holdings Of(pid_t pid, size_t executor_threads) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {DirEntries(proc + "/task") - executor_threads, DirEntries(proc + "/fd")};
  }
};

inline std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  return os << "{threads " << h.threads << ", fds " << h.fds << "}";
}

// Reads `read()` every 100 ms, for at most `limit`, until `quiet()` holds and `done(now, last)`
// (this reading and the one before); returns the last reading. Things end a little after the
// request that used them has answered, so a check for leftovers waits for them to settle
// rather than reading once.
template <class Read, class Done, class Quiet>
auto SettledWhen(Read read, Done done, Quiet quiet, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto last = read();
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = read();
    if (quiet() && done(now, last)) return now;
    last = now;
  }
  return last;
}

// Until the reading equals `want`, or, for a default `want`, the reading before.
template <class T, class Read, class Quiet>
T Settled(Read read, const T& want, Quiet quiet) {
  return SettledWhen(read, [&](const T& now, const T& last) { return want == T{} ? now == last : now == want; }, quiet);
}

// This process's holdings once no executor task runs (and they equal `want`, when given).
inline Holdings SettledSelf(const Holdings& want = {}) {
  return Settled(Holdings::Self, want, [] { return platform::Workers().Busy() == 0; });
}

}  // namespace testing_support
