#pragma once
// The method byte that starts every loss-less payload, and the two methods
// every payload kind shares: the bytes as they are, and one zstd frame of them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ByteIO.hpp"
#include "store/RecordHeader.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Payload methods (the first byte of every payload), numbered where hosts
// read them (record::LossLessPayloadMethod).
enum class PayloadMethod : std::uint8_t {
    Stored = record::kPayloadStored,            // the input bytes as they are
    Zstd = record::kPayloadZstd,                // zstd of the input bytes
    FloatPlanes = record::kPayloadFloatPlanes,  // predicted float bit patterns split into byte planes, zstd
    BytePlanes = record::kPayloadBytePlanes,    // colour-transformed planes, each by zstd or JPEG-LS
    Quantized = record::kPayloadQuantized,      // levels of a uniform grid of floats, predicted and range-coded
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
