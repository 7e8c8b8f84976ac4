#pragma once
// Rounding of transform and colour values to whole numbers. Every transform,
// the colour conversion and the plane extraction round through these, so the
// rule lives in one place and is defined for every double.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Velmora::Pontix::WaveletCompressorCore {

// Rounds half away from zero (add 0.5 to values >= 0, subtract 0.5 from
// negative ones, truncate toward zero) into the signed 32-bit range. Values
// that are not finite give 0; finite values beyond the range saturate at the
// range ends. Converting such values directly would be undefined, and long
// Butterworth lines do produce them.
inline std::int32_t RoundToInt32(double value) noexcept {
    // Branch-free (coefficient signs are random, a branch would mispredict,
    // and loops over grids can vectorise). copysign gives "+0.5 when >= 0,
    // else -0.5" for every value but -0.0, where both halves truncate to 0.
    // Clamping before the truncation gives the saturated ends of the range;
    // the selection keeps infinities and NaN away from the conversion.
    const double shifted = value + std::copysign(0.5, value);
    const double clamped = std::clamp(shifted, -2147483648.0, 2147483647.0);
    return static_cast<std::int32_t>(std::isfinite(value) ? clamped : 0.0);
}

// The rounded value as a double, as the transforms store it.
inline double RoundToWhole(double value) noexcept { return static_cast<double>(RoundToInt32(value)); }

// The rounded value clamped to 0 .. 255: a sample of an 8-bit plane.
inline std::uint8_t RoundToByte(double value) noexcept {
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(RoundToInt32(value), 0, 255));
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
