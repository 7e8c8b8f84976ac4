#pragma once
// Rounding of transform and colour values to whole numbers. Every transform,
// the colour conversion and the plane extraction round through these, so the
// rule lives in one place and is defined for every double.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Velmora::Pontix::WaveletCompressorCore {

// Rounds half away from zero (add 0.5 to values >= 0, subtract 0.5 from
// negative ones, truncate toward zero) into the signed 32-bit range. Values
// that are not finite give 0; finite values beyond the range saturate at the
// range ends. Converting such values directly would be undefined, and long
// Butterworth lines do produce them.
inline std::int32_t RoundToInt32(double value) noexcept {
    if (!std::isfinite(value)) return 0;
    const double shifted = value >= 0.0 ? value + 0.5 : value - 0.5;
    if (shifted >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (shifted <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(shifted);
}

// The rounded value as a double, as the transforms store it.
inline double RoundToWhole(double value) noexcept { return static_cast<double>(RoundToInt32(value)); }

// The rounded value clamped to 0 .. 255: a sample of an 8-bit plane.
inline std::uint8_t RoundToByte(double value) noexcept {
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(RoundToInt32(value), 0, 255));
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
