#pragma once
// The no-value index block of compressed attribute records: the delta list
// of the no-value positions (the first index, then each index's difference
// from the one before) as LEB128 varints behind a method byte, Stored or Zstd.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore {

// Codes `count` deltas, compressed with zstd when that is shorter.
std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count);

// Decodes exactly `count` deltas into `deltas`; false for a malformed block
// (unknown method, bad frame, a varint longer than five bytes, above 32 bits
// or not in its shortest form, or bytes left over). Throws std::bad_alloc
// when memory runs out.
bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas, std::uint32_t count);

}  // namespace Velmora::Pontix::WaveletCompressorCore
