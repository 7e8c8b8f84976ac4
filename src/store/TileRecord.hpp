#pragma once
// Layout constants of the tile records and the header checksum shared by
// every writer and reader; the common header's own in store/RecordHeader.hpp.
#include <cstddef>
#include <cstdint>

#include "platform/ObjectsEnum.hpp"
#include "store/RecordHeader.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace record {

// Header sizes by kind and layer.
inline constexpr std::size_t kAllNoValueHeaderSize = 26;
inline constexpr std::size_t kAttributeCompressionHeaderSize = 55;
inline constexpr std::size_t kAttributeLossLessHeaderSize = 26;
inline constexpr std::size_t kImageCompressionHeaderSize = 34;
inline constexpr std::size_t kRGBACompressionHeaderSize = 50;
inline constexpr std::size_t kSemanticLossLessHeaderSize = 23;
inline constexpr std::size_t kByteLossLessHeaderSize = 22;

// Length of a kind-3 attribute record of a payload of `payloadSize` bytes:
// the header, the payload length and the payload.
inline constexpr std::size_t AttributeLossLessRecordSize(std::size_t payloadSize) {
    return kAttributeLossLessHeaderSize + 4 + payloadSize;
}

// Sum of the unsigned byte values at offsets 9 .. headerSize - 1, in the
// wrap-around arithmetic of the 32-bit field.
std::uint32_t HeaderChecksum(const std::uint8_t* record, std::size_t headerSize);

// Writes headerSize at offset 1 and the checksum at offset 5 of a header
// whose other fields are final.
void SealHeader(std::uint8_t* record, std::size_t headerSize);

inline bool IsSemanticByteLayer(VLSystem::ObjectsEnum t) {
    return t == VLSystem::ObjectsEnum::SemanticByte || t == VLSystem::kSemanticByteAlt;
}
inline bool IsAttributeLayer(VLSystem::ObjectsEnum t) {
    return t == VLSystem::ObjectsEnum::Attribute || t == VLSystem::kAttributeAlt;
}

// Bytes per node of a raw tile of a layer the codec dispatches on; 0 for others.
std::uint32_t BytesPerNode(VLSystem::ObjectsEnum t);

// The no-value byte of byte layers: NoValue truncated toward zero and reduced
// modulo 256. Defined for every float: NaN and infinities give 0.
std::uint8_t NoValueByte(float noValue);

}  // namespace record

}  // namespace Velmora::Pontix::WaveletCompressorCore
