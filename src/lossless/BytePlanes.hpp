#pragma once
// The BytePlanes payload of gray-scale, RGBA and semantic tiles. After the
// method byte: a colour transform byte (0 none, 1 red and blue minus green,
// 2 the reversible colour transform; 1 and 2 only for three or more
// channels), then per channel plane a coder byte, the coded length as a
// LEB128 varint and the coded plane: zstd of the bytes, zstd of left or
// median-predicted residuals modulo 256, the JPEG-LS scan (ITU-T T.87,
// loss-less, default parameters) whose markers the decoder rebuilds from the
// tile size, or the one value of a constant plane.
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Predictors of the zstd plane coders of the BytePlanes payload.
enum class BytePredictor : std::uint8_t {
    None = 0,    // the bytes themselves
    Left = 1,    // left neighbour (the pixel above in the first column)
    Median = 2,  // median edge detector of LOCO-I (left or above on the borders)
};

namespace lossless {

// The payload of rows x cols pixels of `channels` interleaved bytes each:
// the reversible colour transform for three or more channels, every plane by
// the smallest of the coders tried on it.
std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels);

// Encoders with one fixed layout, for measurements and for tests of every
// decoder path. Red and blue minus green for three or more channels; every
// plane by zstd of the residuals of `predictor`.
std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels, BytePredictor predictor);
// The reversible colour transform for three or more channels; every plane by
// JPEG-LS. Empty when JPEG-LS cannot code the tile (a side above 65535).
std::vector<std::uint8_t> EncodeJpegLsPlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                             std::uint32_t channels);

// Decodes the rest of a BytePlanes payload, whose method byte `in` has
// passed, into rows x cols x channels bytes; false (with `out` unspecified)
// unless it codes exactly that tile with nothing left over. Throws
// std::bad_alloc when memory runs out.
bool DecodeBytePlanes(ByteReader& in, std::uint8_t* out, std::uint32_t rows, std::uint32_t cols,
                      std::uint32_t channels);

}  // namespace lossless

}  // namespace Velmora::Pontix::WaveletCompressorCore
