#pragma once
// Loss-less payloads of the kind-3 tile records: attribute floats, or the
// bytes of gray-scale, RGBA and semantic tiles. Every payload starts with a
// method byte (lossless/PayloadMethod.hpp) so the format can grow; the
// decoders check every length against the bytes they are given and never
// write past the output they are told about.
//
// Methods: Stored (the input bytes), Zstd (one zstd frame of them),
// FloatPlanes and Quantized for attribute tiles (lossless/FloatPlanes.hpp,
// lossless/QuantizedGrid.hpp) and BytePlanes
// for byte tiles (lossless/BytePlanes.hpp). Every zstd frame must state its
// content size and be exactly as long as the payload says; nothing may
// follow the last one. The no-value index block of compressed attribute
// records has its own header, lossless/IndexBlock.hpp.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lossless/PayloadMethod.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Codes rows x cols 32-bit floats (row-major). The result is never longer
// than 1 + 4 x rows x cols bytes.
std::vector<std::uint8_t> EncodeFloatPayload(const float* tile, std::uint32_t rows, std::uint32_t cols);

// Decodes a payload of `size` bytes into rows x cols floats. Returns false
// (and leaves `out` in an unspecified state) when the payload is not a valid
// coding of exactly that many values. Running out of memory is not a damaged
// payload: it throws std::bad_alloc, for the engine to report.
bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                        std::uint32_t cols);

// Codes rows x cols pixels of `channels` interleaved bytes each (1 for
// gray-scale and semantic tiles, 4 for RGBA). Never longer than
// 1 + channels x rows x cols bytes.
std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t channels);

// Decodes a payload of `size` bytes into rows x cols x channels bytes; false
// (with `out` unspecified) for anything that is not a valid coding of exactly
// that tile. Throws std::bad_alloc when memory runs out.
bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t channels);

}  // namespace Velmora::Pontix::WaveletCompressorCore
