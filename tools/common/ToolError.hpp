#pragma once
// Failures of the wavetile programs (the tool and its map server): one line
// naming the file, the layer or the tile, and the exit status; the store
// library's failures in the tool's words.
#include <stdexcept>
#include <string>

#include "wts/Error.hpp"

namespace wavetile::cli {

// Exit statuses, and their text at the end of every --help.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the run failed (files, store, codec)
inline constexpr int kExitUsage = 2;   // the request is wrong
inline constexpr const char* kExitCodes =
    "\n\nExit status: 0 success, 1 the run failed (unreadable input, store or codec error), 2 bad usage.";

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
// The same for the exception being handled (in a catch block): a ToolError,
// a wts::Error in the tool's words, running out of memory or any other
// exception as a failed run.
int ReportCaughtFailure();

}  // namespace wavetile::cli
