#pragma once
// LEB128 varints of 32-bit values: the plane lengths of BytePlanes payloads
// and the deltas of the no-value index block.
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

// Appends `v` in its shortest form, seven bits per byte, low bits first.
void AppendVarint(std::uint32_t v, std::vector<std::uint8_t>& out);

// Reads one varint. It must end within the reader, be at most five bytes, fit
// 32 bits and have no redundant trailing zero group, so that every value has
// exactly one coding; false otherwise.
bool ReadVarint(ByteReader& in, std::uint32_t& value);

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
