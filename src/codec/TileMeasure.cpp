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

double LumaMeanRelativeError(const std::uint8_t* reference, const std::uint8_t* decoded, std::size_t pixels) {
    constexpr std::size_t kChunk = 1024;
    std::uint8_t lumaReference[kChunk], lumaDecoded[kChunk];
    double sum = 0.0;
    std::int64_t counted = 0;
    bool exact = true;
    for (std::size_t start = 0; start < pixels; start += kChunk) {
        const std::size_t n = std::min(kChunk, pixels - start);
        LumaPlane(reference + 4 * start, n, lumaReference);
        LumaPlane(decoded + 4 * start, n, lumaDecoded);
        for (std::size_t i = 0; i < n; ++i) {
            AddRelativeError(lumaReference[i], lumaDecoded[i], sum, counted);
            exact = exact && lumaReference[i] == lumaDecoded[i];
        }
    }
    return MeanRelativeError(sum, counted, exact);
}

}  // namespace Velmora::Pontix::Core::SpatialAPI
