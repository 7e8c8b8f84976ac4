#pragma once
// What a lossy tile is judged by, for hosts that check a decoded tile against
// the tile they packed: the factor up to which the codec's search accepts a
// requested mean relative error, and the plane the search of RGBA tiles
// measures. With these a host measures exactly what the codec aims at.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Velmora::Pontix::Core::SpatialAPI {

// A lossy tile's mean relative error may end anywhere below this factor
// times the requested rel_err: the search stops at the first prefix within
// that band of the target. 1.05.
double AcceptedRelErrFactor();

// The plane the lossy search of RGBA tiles measures its mean relative error
// on: the Y (luma) byte of each of `pixels` R, G, B, A pixels, converted as
// the codec converts a tile before coding it (y = round((0.299 r + 0.587 g) +
// 0.114 b), halves away from zero). `luma` receives `pixels` bytes; `rgba`
// is not changed.
void LumaPlane(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* luma);

// The terms of the mean relative error: a node whose reference is not 0
// adds |result - reference| / |reference| to `sum` and counts; a node whose
// reference is 0 does not count.
inline void AddRelativeError(double reference, double result, double& sum, std::int64_t& counted) {
    if (reference != 0) {
        sum += std::fabs(result - reference) / std::fabs(reference);
        ++counted;
    }
}

// The mean of `counted` terms that add up to `sum`; when no node counts, 0
// for an exact result and 1 otherwise.
inline double MeanRelativeError(double sum, std::int64_t counted, bool exact) {
    if (counted > 0) return sum / static_cast<double>(counted);
    return exact ? 0.0 : 1.0;
}

// What a lossy RGBA tile is judged by: the mean relative error of the Y
// plane (LumaPlane) of the `pixels` decoded pixels against that of the
// tile's pixels, the terms added in pixel order. The codec keeps every lossy
// RGBA record within AcceptedRelErrFactor() times a positive rel_err by this
// measure of the colours a host decodes.
double LumaMeanRelativeError(const std::uint8_t* reference, const std::uint8_t* decoded, std::size_t pixels);

}  // namespace Velmora::Pontix::Core::SpatialAPI
