#pragma once
// The tool's test hooks, switched on by environment variables: they make a
// run die, be interrupted or wait at a chosen point, so that tests reach
// those paths deterministically. Without the variables they do nothing.
#include <cstdint>
#include <string>

namespace wavetile::cli {

// Called after every tile that was written (encode) or unpacked (decode):
// WAVETILE_TEST_KILL_AFTER_TILES=N kills the process with SIGKILL after the
// N-th tile, mid-transaction; WAVETILE_TEST_INTERRUPT_AFTER_TILES=N raises
// SIGINT as Ctrl-C would; WAVETILE_TEST_PAUSE_AT=tile:N pauses there
// (TestHookPause).
void TestHookAfterTile(std::int64_t tilesDone);
// For runs that race with others: when WAVETILE_TEST_PAUSE_AT names `point`
// ("open": info or decode is about to open the store; "lock": an encode's
// store is open and not yet locked for writing; "tile:N": after the N-th
// tile), opens the FIFO named by WAVETILE_TEST_PAUSE_FIFO for reading, which
// waits for the test to open it, and reads one byte, which waits for the
// test to let the run go on.
void TestHookPause(const std::string& point);

}  // namespace wavetile::cli
