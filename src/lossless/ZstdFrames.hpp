#pragma once
// zstd frames as the loss-less payloads use them: one frame per coded block,
// always stating its content size, compressed with per-thread contexts.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

// Appends one zstd frame of the `n` bytes at `data` to `out`. Throws
// std::bad_alloc when zstd cannot allocate.
void AppendZstdFrame(const std::uint8_t* data, std::size_t n, int level, std::vector<std::uint8_t>& out);

// Decodes `frames` zstd frames of `n` bytes each into `dst`, one after the
// other; false unless they use exactly the `size` bytes.
bool ReadZstdFrames(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t n,
                    std::size_t frames);

// The content size stated by the zstd frame that makes up exactly the `size`
// bytes at `src`; false when they are not one such frame or it states none.
bool ZstdFrameContentSize(const std::uint8_t* src, std::size_t size, std::uint64_t& content);

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
