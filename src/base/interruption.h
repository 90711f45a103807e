// SIGINT and SIGTERM as a request to stop: the handler only notes the signal, and the loops that
// can run long look at the note between two steps and stop with an "interrupted" error, so that
// every owner on the way out (a temporary output above all) cleans up as on any failure. A second
// signal ends the process at once.
#pragma once

#include "base/error.h"

namespace alphacut {

// Installs the handler for SIGINT and SIGTERM. Called once, by the program's entry.
void install_interruption_handlers();

// The signal that asked the run to stop, or 0.
int interruption_signal();

// Fails with "interrupted" once a signal asked the run to stop.
Status check_not_interrupted();

// Notes `signal` as if it had arrived (for tests of the loops that look at the note); 0 clears it.
void note_interruption_for_testing(int signal);

}  // namespace alphacut
