#include "cmd/run.h"

#include <csignal>
#include <cstdio>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/core/runtime.h"

namespace cmd {
namespace {

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int Run() {
  const int cpus = platform::AvailableCpus();
  platform::SetParallelism(cpus);
  std::printf("Running with %d CPUs\n", cpus);
  std::fflush(stdout);

  sigset_t signals = TerminationSignals();
  int sig = 0;
  sigwait(&signals, &sig);
  tools::system_logger::SystemLogger::Instance().Infof("received signal {}, stopping", sig);
  return 0;
}

}  // namespace cmd
