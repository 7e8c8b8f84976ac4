#pragma once
// Failures of the store library: one line of text naming the file, the layer
// or the tile and the reason. Clients print it as it is (the command-line
// tool as "wavetile: SUBJECT: REASON", the GDAL driver through CPLError).
#include <stdexcept>
#include <string>

namespace wavetile::wts {

// Exit statuses of the command-line tool, carried by every failure so that a
// client can tell a bad request from a failed run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the run failed (files, store, codec)
inline constexpr int kExitUsage = 2;   // the request is wrong

class StoreError : public std::runtime_error {
public:
    // `subject` is the file (or "store: layer") the message is about.
    StoreError(const std::string& subject, const std::string& reason, int exitCode = kExitFailed)
        : std::runtime_error(subject.empty() ? reason : subject + ": " + reason), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

inline StoreError UsageError(const std::string& reason) { return StoreError("", reason, kExitUsage); }

// "layer 'NAME'" and "tile (row R, column C)" as every message writes them.
std::string LayerLabel(const std::string& name);
std::string TileLabel(int row, int column);

}  // namespace wavetile::wts
