#pragma once
// Loss-less payloads of the tile records: the kind-3 payload (attribute
// floats, or the bytes of gray-scale, RGBA and semantic tiles) and the
// no-value index block of compressed attribute records. Every payload starts
// with a method byte so the format can grow; the decoders check every length
// against the bytes they are given and never write past the output they are
// told about.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore {

// Payload methods (the first byte of every payload).
enum class PayloadMethod : std::uint8_t {
    Stored = 0,  // the input bytes as they are
    Zstd = 1,    // zstd of the input bytes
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

bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out,
                       std::uint32_t rows, std::uint32_t cols, std::uint32_t channels);

// Codes a list of `count` no-value deltas (the first index, then differences
// to the previous index) as LEB128 varints behind a method byte, compressed
// with zstd when that is shorter.
std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count);

// Decodes exactly `count` deltas into `deltas`; false for a malformed block.
bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas,
                      std::uint32_t count);

}  // namespace Velmora::Pontix::WaveletCompressorCore
