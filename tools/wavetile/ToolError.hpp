#pragma once
// Failures of a wavetile command (the store library's StoreError: one line
// naming the file, the layer or the tile, and the exit status), and the
// handling of interrupts.
#include <atomic>
#include <cstdint>
#include <string>

#include "wts/Error.hpp"

namespace wavetile::cli {

using namespace wavetile::wts;
using ToolError = wavetile::wts::StoreError;

// Set by SIGINT / SIGTERM; long loops check it between batches and unwind,
// so that a store rolls back and partial outputs are removed.
std::atomic<bool>& InterruptFlag();
void InstallInterruptHandlers();
// Throws a ToolError about `subject` when an interrupt has arrived.
void CheckInterrupted(const std::string& subject);

// Test hooks for deterministic interruption, called after every tile that
// was written (encode) or unpacked (decode): WAVETILE_TEST_KILL_AFTER_TILES=N
// kills the process with SIGKILL after the N-th tile, mid-transaction;
// WAVETILE_TEST_INTERRUPT_AFTER_TILES=N raises SIGINT as Ctrl-C would.
void TestHookAfterTile(std::int64_t tilesDone);

}  // namespace wavetile::cli
