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
//   FloatPlanes   a predictor byte, then four zstd frames: the byte planes
//                 (most significant first) of the zigzagged differences between
//                 each float's bit pattern and its prediction.
//   BytePlanes    a transform byte (predictor in bits 0-1, green subtraction
//                 for four channels in bit 2), then one zstd frame per channel
//                 of the prediction residuals modulo 256.
//   JpegLs        a JPEG-LS stream (ITU-T T.87) of the tile, 8 bits per sample,
//                 one component per channel, loss-less; for four channels red
//                 and blue carry their difference to green.
// Every frame must state its content size and be exactly as long as the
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
    BytePlanes = 3,   // spatially predicted byte planes, zstd
    JpegLs = 4,       // JPEG-LS of the byte tile
};

// Predictors of the FloatPlanes payload, on the 32-bit patterns of the floats.
enum class FloatPredictor : std::uint8_t {
    Left = 0,      // left neighbour (the node above in the first column)
    Gradient = 1,  // left + above - above-left (left in the first row, above in the first column)
};

// Predictors of the BytePlanes payload, per channel.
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
// coding of exactly that many values.
bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out,
                        std::uint32_t rows, std::uint32_t cols);

// Codes rows x cols pixels of `channels` interleaved bytes each (1 for
// gray-scale and semantic tiles, 4 for RGBA). Never longer than
// 1 + channels x rows x cols bytes.
std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows,
                                            std::uint32_t cols, std::uint32_t channels);

// Decodes a payload of `size` bytes into rows x cols x channels bytes; false
// (with `out` unspecified) for anything that is not a valid coding of exactly
// that tile.
bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out,
                       std::uint32_t rows, std::uint32_t cols, std::uint32_t channels);

// Codes a list of `count` no-value deltas (the first index, then differences
// to the previous index) as LEB128 varints behind a method byte (Stored or
// Zstd), compressed with zstd when that is shorter.
std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count);

// Decodes exactly `count` deltas into `deltas`; false for a malformed block
// (unknown method, bad frame, a varint longer than five bytes, above 32 bits
// or not in its shortest form, or bytes left over).
bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas,
                      std::uint32_t count);

namespace lossless {

// Encoders that code with one given method and layout, for measurements and
// tests of every decoder path. Each returns the full payload (method byte
// included) without the stored fallback.
std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols,
                                            FloatPredictor predictor);
std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels, BytePredictor predictor,
                                           bool subtractGreen);
// Empty when JPEG-LS cannot code the tile (more than four channels).
std::vector<std::uint8_t> EncodeJpegLs(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                       std::uint32_t channels);

}  // namespace lossless

}  // namespace Velmora::Pontix::WaveletCompressorCore
