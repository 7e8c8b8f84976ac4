/*
 * Sums and seals the headers of tile records, and maps layer types to node sizes and no-value
 * floats to bytes.
 */
#include "store/TileRecord.hpp"

#include <cmath>
#include <cstring>

namespace Velmora::Pontix::WaveletCompressorCore::record {

// The sum starts past the size and checksum fields, so SealHeader can write both without changing
// it.
std::uint32_t HeaderChecksum(const std::uint8_t* rec, std::size_t headerSize) {
    std::uint32_t sum = 0;
    for (std::size_t i = kChecksumStart; i < headerSize; ++i) sum += rec[i];
    return sum;
}

void SealHeader(std::uint8_t* rec, std::size_t headerSize) {
    const auto hs = static_cast<std::int32_t>(headerSize);
    std::memcpy(rec + kOffsetHeaderSize, &hs, 4);
    const std::uint32_t sum = HeaderChecksum(rec, headerSize);
    std::memcpy(rec + kOffsetChecksum, &sum, 4);
}

std::uint32_t BytesPerNode(VLSystem::ObjectsEnum t) {
    switch (t) {
        case VLSystem::ObjectsEnum::Attribute:
        case VLSystem::ObjectsEnum::ImageRGBA:
            return 4;
        case VLSystem::ObjectsEnum::GrayScale:
        case VLSystem::ObjectsEnum::SemanticByte:
            return 1;
    }
    return 0;
}

std::uint8_t NoValueByte(float noValue) {
    const double v = std::trunc(static_cast<double>(noValue));
    if (!std::isfinite(v)) return 0;
    double m = std::fmod(v, 256.0);  // exact, sign of v
    // fmod keeps the sign of v, so a negative remainder is moved up into 0..255: -9999 leaves -15,
    // which becomes 241.
    if (m < 0) m += 256.0;
    return static_cast<std::uint8_t>(m);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::record
