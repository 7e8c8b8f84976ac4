#pragma once
// Bits per node a codec needs at a given error, read off its rate-distortion
// sweep: log(bits per node) interpolated linearly in log(error) between two
// neighbouring sweep points that bracket the error (the cheaper pair when
// several do), and the speeds interpolated the same way. When no pair
// brackets it but some point is at or below the error (an exact one, say),
// the cheapest such point stands in: its bits are an upper bound.
#include <string>
#include <vector>

namespace wavetile::bench {

struct SweepPoint {
    double error = 0;  // achieved mean relative error
    double bitsPerNode = 0;
    double encodeMBs = 0;
    double decodeMBs = 0;
};

struct AtError {
    bool reached = false;
    // "interpolated", "upper bound" (a point at or below the error), or why
    // not: "not reached" (every point has a larger error).
    std::string status;
    double lowestError = 0;  // the smallest error of the sweep
    double bitsPerNode = 0;
    double encodeMBs = 0;
    double decodeMBs = 0;
};

// `sweep` in the order of the codec's knob.
AtError InterpolateAtError(const std::vector<SweepPoint>& sweep, double error);

}  // namespace wavetile::bench
