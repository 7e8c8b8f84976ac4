/*
 * Counts finished tiles and bytes and redraws one status line in place on standard error. Each
 * Advance adds to the totals and asks Draw for a redraw, which is skipped while the last one is
 * under 100 ms old. Finish wipes the line and switches the object off, and the destructor calls it
 * too.
 */
#include "Progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wavetile::cli {

using Clock = std::chrono::steady_clock;

bool Progress::StderrIsTerminal() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

// With no tiles to do the bar stays off, which also keeps the tile fraction in Draw from dividing
// by zero.
Progress::Progress(bool enabled, std::string label, std::int64_t totalTiles, std::int64_t totalBytes)
    : enabled_(enabled && totalTiles > 0),
      label_(std::move(label)),
      totalTiles_(totalTiles),
      totalBytes_(totalBytes),
      start_(Clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { Finish(); }

void Progress::Advance(std::int64_t tiles, std::int64_t bytes) {
    tiles_ += tiles;
    bytes_ += bytes;
    Draw(false);
}

void Progress::Draw(bool force) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mbps = seconds > 0 ? static_cast<double>(bytes_) / 1e6 / seconds : 0.0;
    const double fraction = totalBytes_ > 0 ? static_cast<double>(bytes_) / static_cast<double>(totalBytes_)
                                            : static_cast<double>(tiles_) / static_cast<double>(totalTiles_);
    // Assumes the average pace so far holds: 10 s spent on a quarter of the work leaves 10 * 0.75
    // / 0.25 = 30 s.
    const double left = fraction > 0 ? seconds * (1 - fraction) / fraction : 0.0;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s [%s] %lld/%lld tiles  %.1f MB/s  %ds left \x1b[K", label_.c_str(), bar,
                 static_cast<long long>(tiles_), static_cast<long long>(totalTiles_), mbps,
                 static_cast<int>(left + 0.5));
    std::fflush(stderr);
    drawn_ = true;
}

// A second call finds both flags down and writes nothing.
void Progress::Finish() {
    if (enabled_ && drawn_) {
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
    }
    drawn_ = false;
    enabled_ = false;
}

}  // namespace wavetile::cli
