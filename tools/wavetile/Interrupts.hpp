#pragma once
// Interrupts of a wavetile command: SIGINT and SIGTERM stop a run cleanly
// instead of killing it.
#include <string>

namespace wavetile::cli {

// SIGINT and SIGTERM request a stop of the store library (wts::RequestStop):
// a query or a wait for a busy store ends at once, and long loops check it
// between batches and unwind, so that a store rolls back and partial outputs
// are removed.
void InstallInterruptHandlers();
// Throws when an interrupt has arrived: a wts::Error about `subject`, so
// that a store being written rolls back and its message says so.
void CheckInterrupted(const std::string& subject);

}  // namespace wavetile::cli
