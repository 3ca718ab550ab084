// The `run` command.
#pragma once

#include <functional>

namespace di {
class Components;
}

namespace cmd {

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later).
void BlockTerminationSignals();

// Sizes the process to its CPUs, wires the components (`wire` may add to the wiring), serves
// until SIGINT or SIGTERM, shuts down in order and returns the exit status.
int Run(const std::function<void(di::Components&)>& wire = {});

}  // namespace cmd
