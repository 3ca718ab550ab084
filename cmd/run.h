// The `run` command.
#pragma once

namespace cmd {

// Sizes the process to its CPUs, starts the service and returns the exit status once it has
// stopped.
int Run();

}  // namespace cmd
