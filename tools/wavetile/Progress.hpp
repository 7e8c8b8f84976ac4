#pragma once
// The progress bar on standard error: tiles done, MB/s and time left. It
// draws only when standard error is a terminal and the run is not quiet, at
// most ten times a second, and clears its line when done.
#include <chrono>
#include <cstdint>
#include <string>

namespace wavetile::cli {

class Progress {
public:
    // `enabled` false: every call does nothing.
    Progress(bool enabled, std::string label, std::int64_t totalTiles, std::int64_t totalBytes);
    ~Progress();
    void Advance(std::int64_t tiles, std::int64_t bytes);
    void Finish();

    // Standard error is a terminal (and TERM is not "dumb").
    static bool StderrIsTerminal();

private:
    void Draw(bool force);
    bool enabled_;
    std::string label_;
    std::int64_t totalTiles_, totalBytes_, tiles_ = 0, bytes_ = 0;
    std::chrono::steady_clock::time_point start_, lastDraw_;
    bool drawn_ = false;
};

}  // namespace wavetile::cli
