#pragma once
// The Quantized payload of attribute tiles: every node is a level q of a
// uniform grid, decoded as float32(base + q x step) in double precision
// (QuantizedValue), or an exception node that decodes to one stored float.
// The levels are coded by a 2-D predictor chosen per tile, corrected by the
// running mean error of the node's gradient context, and the residuals by an
// adaptive binary range coder in the same contexts.
//
// After the method byte: the predictor byte (LevelPredictor), a flags byte
// (bit 0: exception nodes present; bit 1: the tile comes back exactly), base and step (f64), the largest level
// (u32), the exception value (f32, only with bit 0), then the range-coded
// stream to the end of the payload. docs/format.md has the layout bit for bit.
//
// The same payload serves loss-less tiles whose values lie on a grid (whole
// numbers, centimetres) and lossy tiles quantized within a bound or a mean
// relative error: a quantized tile's payload is the loss-less payload of the
// quantized tile.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Predictors of the levels from the west (a), north (b) and north-west (c)
// neighbours; on the first row the west neighbour, in the first column the
// north one, and 0 for the first node.
enum class LevelPredictor : std::uint8_t {
    Median = 0,   // median edge detector of LOCO-I
    Planar = 1,   // a + b - c
    West = 2,     // a
    North = 3,    // b
    Average = 4,  // (a + b) / 2, rounded down
};

namespace lossless {

// Levels stay below 2^27, so that residuals and their zigzag map fit 28 bits.
inline constexpr std::uint32_t kMaxLevel = (1u << 27) - 1;

// The value of level q: float32(base + q x step), each operation an IEEE
// double operation rounded to nearest (no fused multiply-add), then rounded
// once to float32.
inline float QuantizedValue(double base, double step, std::uint32_t q) {
    const double scaled = static_cast<double>(q) * step;
    return static_cast<float>(base + scaled);
}

// A tile of levels: rows x cols levels (each at most kMaxLevel), and for
// each node whether it is an exception (no data), which decodes to
// exceptionValue and whose level is ignored.
struct QuantizedTile {
    double base = 0.0;
    double step = 1.0;
    std::vector<std::uint32_t> levels;
    std::vector<std::uint8_t> exceptions;  // empty: none; else 1 per exception node
    float exceptionValue = 0.0f;
    bool exact = false;  // the levels give back the tile the encoder was given (flags bit 1)
};

// The payload with the predictor whose residuals cost the fewest bits by an
// integer estimate (the same on every machine), or with a given one.
std::vector<std::uint8_t> EncodeQuantized(const QuantizedTile& tile, std::uint32_t rows, std::uint32_t cols);
std::vector<std::uint8_t> EncodeQuantized(const QuantizedTile& tile, std::uint32_t rows, std::uint32_t cols,
                                          LevelPredictor predictor);

// Decodes the rest of a Quantized payload, whose method byte `in` has
// passed, into rows x cols floats; false (with `out` unspecified) unless it
// codes exactly that many nodes with every byte used and nothing left over.
bool DecodeQuantized(ByteReader& in, float* out, std::uint32_t rows, std::uint32_t cols);

// The Quantized payload of a tile whose values lie on a grid of spacing d
// that QuantizedValue gives back bit for bit (whole numbers, or multiples of
// 0.5, 0.25, 0.1, 0.05, 0.01, 0.005 or 0.001 as float32 holds them), with
// the nodes of one other bit pattern (a no-data value, NaN) as exceptions;
// empty when the tile is not on such a grid.
std::vector<std::uint8_t> EncodeOnGrid(const float* tile, std::uint32_t rows, std::uint32_t cols);
// Whether EncodeOnGrid finds a grid for the tile, without coding it.
bool IsOnGrid(const float* tile, std::uint32_t rows, std::uint32_t cols);

// What a lossy quantization must keep at the valid nodes (those whose
// noData entry is 0): |v' - v| <= maxAbsError when that is above 0, and the
// mean of |v' - v| / |v| over the valid nodes that are not 0 at most
// meanRelativeError when that is above 0.
struct QuantizationRequest {
    double maxAbsError = 0.0;
    double meanRelativeError = 0.0;
};

// A lossy quantization that meets the request at the valid nodes, its no-data
// nodes (noData entry 1, or none when noData is null) decoding to exactly
// noValue: the payload, and the errors it measured; an empty payload when no
// step serves (levels beyond kMaxLevel, a bound below float32's resolution,
// nothing valid to measure).
struct Quantized {
    std::vector<std::uint8_t> payload;
    double meanRelativeError = 0.0;  // over the valid nodes that are not 0; 1 when there are none
    double maxAbsError = 0.0;
    bool exact = false;  // every node comes back bit for bit, no-data nodes included
};
Quantized QuantizeTile(const float* tile, const std::uint8_t* noData, float noValue, std::uint32_t rows,
                       std::uint32_t cols, const QuantizationRequest& request);

}  // namespace lossless

}  // namespace Velmora::Pontix::WaveletCompressorCore
