#include "codec/TileMeasure.hpp"

#include <algorithm>
#include <cstring>

#include "pipelines/AccuracySearch.hpp"
#include "transforms/ImageRGBA.hpp"

namespace Velmora::Pontix::Core::SpatialAPI {

double AcceptedRelErrFactor() { return WaveletCompressorCore::kSearchBandHigh; }

void LumaPlane(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* luma) {
    // The conversion works in place and pixel by pixel: a copy of a few
    // pixels at a time gives every pixel's Y without touching `rgba`.
    constexpr std::size_t kChunk = 1024;
    std::uint8_t converted[4 * kChunk];
    for (std::size_t start = 0; start < pixels; start += kChunk) {
        const std::size_t n = std::min(kChunk, pixels - start);
        std::memcpy(converted, rgba + 4 * start, 4 * n);
        ImageRGBA().ConvertRGBToYCbCr(converted, static_cast<std::int32_t>(4 * n));
        for (std::size_t i = 0; i < n; ++i) luma[start + i] = converted[4 * i];
    }
}

}  // namespace Velmora::Pontix::Core::SpatialAPI
