#pragma once
// Limits of the SPIHT coder shared by its tree operations, passes and entry
// points (internal to src/coding).
#include <bit>
#include <cstdint>

namespace Velmora::Pontix::WaveletCompressorCore {

// Coefficient magnitudes must stay below 2^31: refinement bits and decoded
// values are 32-bit integers.
inline constexpr double kMagnitudeLimit = 2147483648.0;
inline constexpr std::int32_t kMaxMagnitude = 0x7FFFFFFF;
// Coordinates are 16-bit.
inline constexpr std::int32_t kMaxSide = 32768;
// A stream's count byte names at most 31 bit planes (threshold 2^30).
inline constexpr std::int32_t kMaxPlaneCount = 31;

// levels >= 1, rows and cols positive multiples of 2^levels, at most kMaxSide.
inline bool ValidGrid(std::int32_t rows, std::int32_t cols, std::int32_t levels) {
    if (levels < 1 || levels > 15) return false;
    if (rows < 1 || cols < 1 || rows > kMaxSide || cols > kMaxSide) return false;
    const std::int32_t mask = (std::int32_t{1} << levels) - 1;
    return (rows & mask) == 0 && (cols & mask) == 0;
}

// Bit-plane count of a largest integer magnitude: its bit length (0 for 0).
inline std::int32_t PlaneCount(std::uint32_t maxMagnitude) {
    return static_cast<std::int32_t>(std::bit_width(maxMagnitude));
}

// Largest power of two not above m (m >= 1).
inline std::int32_t ThresholdOf(std::uint32_t m) { return static_cast<std::int32_t>(std::bit_floor(m)); }

}  // namespace Velmora::Pontix::WaveletCompressorCore
