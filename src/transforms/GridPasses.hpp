#pragma once
// Element-wise passes over a whole grid shared by the image transforms: the
// level shift of 8-bit samples before analysis, the rounding of the
// coefficients after it, and the shift back with rounding and clamping after
// synthesis.
#include <cstddef>
#include <cstdint>

#include "transforms/Rounding.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Offset that centres 8-bit samples on zero.
inline constexpr double kByteLevel = 128.0;

inline void SubtractByteLevel(double* grid, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) grid[i] = grid[i] - kByteLevel;
}

// RoundToWhole of every value (through the lane kernels, which give the
// same values four or two at a time).
inline void RoundToWholeValues(double* grid, std::size_t count) noexcept {
    kernels::ActiveKernels().roundToWhole(grid, count);
}

// The low 8 bits of RoundToInt32 of every value, as bytes.
inline void RoundToLowBytes(const double* values, std::size_t count, std::uint8_t* bytes) noexcept {
    kernels::ActiveKernels().roundToLowBytes(values, count, bytes);
}

// value + 128, rounded, clamped to 0 .. 255: RoundToByte(value + 128).
inline void RestoreByteSamples(double* grid, std::size_t count) noexcept {
    kernels::ActiveKernels().restoreBytes(grid, count);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
