#pragma once
// zstd frames as the loss-less payloads use them: one frame per coded block,
// always stating its content size, compressed with per-thread contexts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

// zstd level of byte data (byte planes, the index block): the default level,
// so that byte tiles encode above 20 MB/s.
inline constexpr int kByteLevel = 3;

// Appends one zstd frame of the `n` bytes at `data` to `out`. Throws
// std::bad_alloc when zstd cannot allocate.
void AppendZstdFrame(const std::uint8_t* data, std::size_t n, int level, std::vector<std::uint8_t>& out);

// Decodes the zstd frame at the reader's position into exactly `n` bytes at
// `dst` and moves the reader past it; false unless the bytes there start with
// one frame that states `n` bytes of content and decodes to them.
bool ReadZstdFrame(ByteReader& in, std::uint8_t* dst, std::size_t n);

// ReadZstdFrame for a frame that must take every byte left in `in`.
bool ReadWholeZstdFrame(ByteReader& in, std::uint8_t* dst, std::size_t n);

// The content size stated by the zstd frame that makes up exactly the bytes
// left in `in`; false when they are not one such frame or it states none.
bool ZstdFrameContentSize(const ByteReader& in, std::uint64_t& content);

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
