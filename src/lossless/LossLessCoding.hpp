#pragma once
// Loss-less payloads of the tile records: the kind-3 payload (attribute
// floats, or the bytes of gray-scale, RGBA and semantic tiles) and the
// no-value index block of compressed attribute records. Every payload starts
// with a method byte so the format can grow; the decoders check every length
// against the bytes they are given and never write past the output they are
// told about.
//
// Payload layouts (after the method byte):
//   Stored        the input bytes.
//   Zstd          one zstd frame of the input bytes.
//   FloatPlanes   a layout byte (predictor in bit 0, residual mapping in bit 1:
//                 0 zigzag, 1 sign and magnitude), then four zstd frames: the
//                 byte planes (most significant first) of the mapped
//                 differences between each float's bit pattern and its
//                 prediction.
//   BytePlanes    a colour transform byte (0 none, 1 red and blue minus green,
//                 2 the reversible colour transform; 1 and 2 only for three or
//                 more channels), then per channel plane a coder byte, the
//                 coded length as a LEB128 varint and the coded plane: zstd of
//                 the bytes, zstd of left or median-predicted residuals modulo
//                 256, the JPEG-LS scan (ITU-T T.87, loss-less, default
//                 parameters) whose markers the decoder rebuilds from the tile
//                 size, or the one value of a constant plane.
// Every zstd frame must state its content size and be exactly as long as the
// payload says; nothing may follow the last one.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore {

// Payload methods (the first byte of every payload).
enum class PayloadMethod : std::uint8_t {
    Stored = 0,       // the input bytes as they are
    Zstd = 1,         // zstd of the input bytes
    FloatPlanes = 2,  // predicted float bit patterns split into byte planes, zstd
    BytePlanes = 3,   // colour-transformed planes, each by zstd or JPEG-LS
};

// Predictors of the FloatPlanes payload, on the 32-bit patterns of the floats.
enum class FloatPredictor : std::uint8_t {
    Left = 0,      // left neighbour (the node above in the first column)
    Gradient = 1,  // left + above - above-left (left in the first row, above in the first column)
};

// Predictors of the zstd plane coders of the BytePlanes payload.
enum class BytePredictor : std::uint8_t {
    None = 0,    // the bytes themselves
    Left = 1,    // left neighbour (the pixel above in the first column)
    Median = 2,  // median edge detector of LOCO-I (left or above on the borders)
};

// Codes rows x cols 32-bit floats (row-major). The result is never longer
// than 1 + 4 x rows x cols bytes.
std::vector<std::uint8_t> EncodeFloatPayload(const float* tile, std::uint32_t rows, std::uint32_t cols);

// Decodes a payload of `size` bytes into rows x cols floats. Returns false
// (and leaves `out` in an unspecified state) when the payload is not a valid
// coding of exactly that many values. Running out of memory is not a damaged
// payload: it throws std::bad_alloc, for the engine to report.
bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out,
                        std::uint32_t rows, std::uint32_t cols);

// Codes rows x cols pixels of `channels` interleaved bytes each (1 for
// gray-scale and semantic tiles, 4 for RGBA). Never longer than
// 1 + channels x rows x cols bytes.
std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows,
                                            std::uint32_t cols, std::uint32_t channels);

// Decodes a payload of `size` bytes into rows x cols x channels bytes; false
// (with `out` unspecified) for anything that is not a valid coding of exactly
// that tile. Throws std::bad_alloc when memory runs out.
bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out,
                       std::uint32_t rows, std::uint32_t cols, std::uint32_t channels);

// Codes a list of `count` no-value deltas (the first index, then differences
// to the previous index) as LEB128 varints behind a method byte (Stored or
// Zstd), compressed with zstd when that is shorter.
std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count);

// Decodes exactly `count` deltas into `deltas`; false for a malformed block
// (unknown method, bad frame, a varint longer than five bytes, above 32 bits
// or not in its shortest form, or bytes left over). Throws std::bad_alloc
// when memory runs out.
bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas,
                      std::uint32_t count);

namespace lossless {

// Encoders with one fixed layout, for measurements and for tests of every
// decoder path. Each returns the full payload without the stored fallback.
std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols,
                                            FloatPredictor predictor, bool signMagnitude);
// Red and blue minus green for three or more channels; every plane by zstd of
// the residuals of `predictor`.
std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels, BytePredictor predictor);
// The reversible colour transform for three or more channels; every plane by
// JPEG-LS. Empty when JPEG-LS cannot code the tile (a side above 65535).
std::vector<std::uint8_t> EncodeJpegLsPlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                             std::uint32_t channels);

}  // namespace lossless

}  // namespace Velmora::Pontix::WaveletCompressorCore
