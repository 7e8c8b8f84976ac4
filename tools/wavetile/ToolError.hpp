#pragma once
// Failures of a wavetile command: one line naming the file, the layer or the
// tile, and the exit status; the store library's failures in the tool's
// words; and the handling of interrupts.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "wts/Error.hpp"

namespace wavetile::cli {

// Exit statuses, as every command's --help gives them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the run failed (files, store, codec)
inline constexpr int kExitUsage = 2;   // the request is wrong

class ToolError : public std::runtime_error {
public:
    // `subject` is the file (or "store: layer") the message is about; empty for none.
    ToolError(const std::string& subject, const std::string& reason, int exitStatus = kExitFailed)
        : std::runtime_error(subject.empty() ? reason : subject + ": " + reason), exitStatus_(exitStatus) {}
    int exitStatus() const { return exitStatus_; }

private:
    int exitStatus_;
};

inline ToolError UsageError(const std::string& reason) { return ToolError("", reason, kExitUsage); }

// A failure of the store library as the tool reports it: the request it
// mentions in the tool's flags (--layer, --band, --overwrite), a bad request
// with the exit status of bad usage, anything else as a failed run.
ToolError InToolWords(const wts::Error& error);
// Prints the failure's one line on standard error; returns its exit status.
int ReportFailure(const ToolError& error);

// SIGINT and SIGTERM request a stop of the store library (wts::RequestStop):
// a query or a wait for a busy store ends at once, and long loops check it
// between batches and unwind, so that a store rolls back and partial outputs
// are removed.
void InstallInterruptHandlers();
// Throws when an interrupt has arrived: a wts::Error about `subject`, so
// that a store being written rolls back and its message says so.
void CheckInterrupted(const std::string& subject);

// Test hooks for deterministic interruption, called after every tile that
// was written (encode) or unpacked (decode): WAVETILE_TEST_KILL_AFTER_TILES=N
// kills the process with SIGKILL after the N-th tile, mid-transaction;
// WAVETILE_TEST_INTERRUPT_AFTER_TILES=N raises SIGINT as Ctrl-C would;
// WAVETILE_TEST_PAUSE_AT=tile:N pauses there (TestHookPause).
void TestHookAfterTile(std::int64_t tilesDone);
// A test hook for runs that race with others: when WAVETILE_TEST_PAUSE_AT
// names `point` ("open": info or decode is about to open the store; "lock":
// an encode's store is open and not yet locked for writing; "tile:N": after
// the N-th tile), opens the FIFO named by
// WAVETILE_TEST_PAUSE_FIFO for reading, which waits for the test to open it,
// and reads one byte, which waits for the test to let the run go on.
void TestHookPause(const std::string& point);

}  // namespace wavetile::cli
