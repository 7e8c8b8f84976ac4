#include "peers/RateDistortion.hpp"

#include <algorithm>
#include <cmath>

namespace wavetile::bench {

namespace {

// Straight line in the logarithm: halfway between 2 and 8 gives 4. Both ends must be positive.
double LogLerp(double a, double b, double t) { return std::exp(std::log(a) + t * (std::log(b) - std::log(a))); }

}  // namespace

AtError InterpolateAtError(const std::vector<SweepPoint>& sweep, double error) {
    AtError best;
    best.lowestError = HUGE_VAL;
    for (const SweepPoint& p : sweep) best.lowestError = std::min(best.lowestError, p.error);
    for (std::size_t i = 0; i + 1 < sweep.size(); ++i) {
        const SweepPoint& a = sweep[i];
        const SweepPoint& b = sweep[i + 1];
        if (a.error <= 0 || b.error <= 0 || a.bitsPerNode <= 0 || b.bitsPerNode <= 0) continue;
        if (error < std::min(a.error, b.error) || error > std::max(a.error, b.error)) continue;
        const double t =
            a.error == b.error ? 0.0 : (std::log(error) - std::log(a.error)) / (std::log(b.error) - std::log(a.error));
        const double bits = LogLerp(a.bitsPerNode, b.bitsPerNode, t);
        if (best.reached && bits >= best.bitsPerNode) continue;
        best.reached = true;
        best.status = "interpolated";
        best.bitsPerNode = bits;
        best.encodeMBs = LogLerp(a.encodeMBs, b.encodeMBs, t);
        best.decodeMBs = LogLerp(a.decodeMBs, b.decodeMBs, t);
    }
    if (best.reached) return best;
    best.status = "not reached";
    for (const SweepPoint& p : sweep) {
        if (p.error > error || p.bitsPerNode <= 0 || (best.reached && p.bitsPerNode >= best.bitsPerNode)) continue;
        best.reached = true;
        best.status = "upper bound";
        best.bitsPerNode = p.bitsPerNode;
        best.encodeMBs = p.encodeMBs;
        best.decodeMBs = p.decodeMBs;
    }
    return best;
}

}  // namespace wavetile::bench
