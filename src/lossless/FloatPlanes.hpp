#pragma once
// The FloatPlanes payload of attribute tiles: each float's 32-bit pattern
// minus its prediction, mapped to an unsigned residual and split into four
// byte planes (most significant first), each one zstd frame. After the method
// byte: a layout byte (predictor in bit 0, residual mapping in bit 1: 0
// zigzag, 1 sign and magnitude), then the four frames.
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Predictors of the FloatPlanes payload, on the 32-bit patterns of the floats.
enum class FloatPredictor : std::uint8_t {
    Left = 0,      // left neighbour (the node above in the first column)
    Gradient = 1,  // left + above - above-left (left in the first row, above in the first column)
};

namespace lossless {

// The payload of rows x cols floats (row-major) in the layout whose byte
// planes have the lowest order-0 entropy, an estimate that is the same on
// every machine.
std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols);

// The payload in one fixed layout, for measurements and for tests of every
// decoder path.
std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols,
                                            FloatPredictor predictor, bool signMagnitude);

// Decodes the rest of a FloatPlanes payload, whose method byte `in` has
// passed, into rows x cols floats; false (with `out` unspecified) unless it
// holds exactly that many with nothing left over. Throws std::bad_alloc when
// memory runs out.
bool DecodeFloatPlanes(ByteReader& in, float* out, std::uint32_t rows, std::uint32_t cols);

}  // namespace lossless

}  // namespace Velmora::Pontix::WaveletCompressorCore
