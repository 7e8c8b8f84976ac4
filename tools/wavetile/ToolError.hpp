#pragma once
// Failures of a wavetile command: one line of text naming the file, the layer
// or the tile and the reason, and the exit status it ends the run with.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace wavetile::cli {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the run failed (files, store, codec)
inline constexpr int kExitUsage = 2;   // the command line is wrong

class ToolError : public std::runtime_error {
public:
    // `subject` is the file (or "store: layer") the message is about; the
    // line printed is "wavetile: SUBJECT: REASON".
    ToolError(const std::string& subject, const std::string& reason, int exitCode = kExitFailed)
        : std::runtime_error(subject.empty() ? reason : subject + ": " + reason), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

inline ToolError UsageError(const std::string& reason) { return ToolError("", reason, kExitUsage); }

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

// "layer 'NAME'" and "tile (row R, column C)" as every message writes them.
std::string LayerLabel(const std::string& name);
std::string TileLabel(int row, int column);

}  // namespace wavetile::cli
