#pragma once
// What a decoded attribute tile is judged by, measured here with plain loops
// independent of the codec's own measure: over the source's valid nodes
// (those that are not exactly the marker), the mean relative error (sources
// of 0 left out) and the largest absolute error, and whether every marker
// came back exactly.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace wavetile::testing {

struct NodeErrors {
    double meanRelative = 0.0;
    double maxAbsolute = 0.0;
    bool markersExact = true;
};

inline NodeErrors ErrorsOverValidNodes(const std::vector<float>& source, const std::vector<float>& decoded,
                                       float noValue) {
    NodeErrors e;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == noValue) {
            if (decoded[i] != noValue) e.markersExact = false;
            continue;
        }
        const double s = source[i];
        const double d = std::fabs(static_cast<double>(decoded[i]) - s);
        e.maxAbsolute = std::max(e.maxAbsolute, d);
        if (s != 0.0) {
            sum += d / std::fabs(s);
            ++count;
        }
    }
    e.meanRelative = count == 0 ? 0.0 : sum / static_cast<double>(count);
    return e;
}

}  // namespace wavetile::testing
