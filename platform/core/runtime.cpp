#include "platform/core/runtime.h"

#include <sched.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {
std::atomic<int> g_parallelism{0};
}  // namespace

int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void SetParallelism(int n) { g_parallelism.store(n > 0 ? n : 1); }

int Parallelism() {
  int n = g_parallelism.load();
  return n > 0 ? n : AvailableCpus();
}

}  // namespace platform
