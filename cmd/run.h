// The `run` command.
#pragma once

namespace cmd {

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later).
void BlockTerminationSignals();

// Sizes the process to its CPUs, starts the service and returns the exit status once it has
// stopped.
int Run();

}  // namespace cmd
