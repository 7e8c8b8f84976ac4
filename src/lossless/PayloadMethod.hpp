#pragma once
// The method byte that starts every loss-less payload, and the two methods
// every payload kind shares: the bytes as they are, and one zstd frame of them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Payload methods (the first byte of every payload).
enum class PayloadMethod : std::uint8_t {
    Stored = 0,       // the input bytes as they are
    Zstd = 1,         // zstd of the input bytes
    FloatPlanes = 2,  // predicted float bit patterns split into byte planes, zstd
    BytePlanes = 3,   // colour-transformed planes, each by zstd or JPEG-LS
};

namespace lossless {

// The Stored payload of `n` bytes: the method byte, then the bytes.
std::vector<std::uint8_t> StoredPayload(const std::uint8_t* data, std::size_t n);

// The Zstd payload of `n` bytes, or the Stored one when zstd does not make
// it shorter.
std::vector<std::uint8_t> StoredOrZstdPayload(const std::uint8_t* data, std::size_t n);

// Decodes the rest of a Stored or Zstd payload, whose method byte `in` has
// passed, into exactly `n` bytes at `out`; false for any other method and
// for anything but exactly that many bytes with nothing left over.
bool ReadStoredOrZstd(PayloadMethod method, ByteReader& in, std::uint8_t* out, std::size_t n);

}  // namespace lossless

}  // namespace Velmora::Pontix::WaveletCompressorCore
