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
    if (!std::isfinite(value)) return 0;
    // Branch-free form of "+0.5 when >= 0, else -0.5" (coefficient signs are
    // random, a branch would mispredict). Only -0.0 takes the other half, and
    // both halves truncate to 0 there. Clamping before the truncation gives
    // the saturated ends of the range.
    const double shifted = value + std::copysign(0.5, value);
    return static_cast<std::int32_t>(std::clamp(shifted, -2147483648.0, 2147483647.0));
}

// The rounded value as a double, as the transforms store it.
inline double RoundToWhole(double value) noexcept { return static_cast<double>(RoundToInt32(value)); }

// The rounded value clamped to 0 .. 255: a sample of an 8-bit plane.
inline std::uint8_t RoundToByte(double value) noexcept {
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(RoundToInt32(value), 0, 255));
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
