#pragma once
// Layout constants of the tile records and the header checksum shared by
// every writer and reader.
#include <cstddef>
#include <cstdint>

#include "platform/ObjectsEnum.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Record kinds (the typeArch byte).
enum TypeArch : std::uint8_t {
    NonCompression = 0,
    AllNoValue = 1,
    Compression = 2,
    LossLess = 3,
    LossLessAllNoValue = 4,
};

namespace record {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kCommonHeaderSize = 22;
inline constexpr std::size_t kChecksumStart = 9;  // the checksum covers bytes 9 .. headerSize - 1

// Offsets in the common header.
inline constexpr std::size_t kOffsetVersion = 0;
inline constexpr std::size_t kOffsetHeaderSize = 1;
inline constexpr std::size_t kOffsetChecksum = 5;
inline constexpr std::size_t kOffsetLayerType = 9;
inline constexpr std::size_t kOffsetTypeArch = 13;
inline constexpr std::size_t kOffsetRows = 14;
inline constexpr std::size_t kOffsetColumns = 18;

// Header sizes by kind and layer.
inline constexpr std::size_t kAllNoValueHeaderSize = 26;
inline constexpr std::size_t kAttributeCompressionHeaderSize = 55;
inline constexpr std::size_t kAttributeLossLessHeaderSize = 26;
inline constexpr std::size_t kImageCompressionHeaderSize = 34;
inline constexpr std::size_t kRGBACompressionHeaderSize = 50;
inline constexpr std::size_t kSemanticLossLessHeaderSize = 23;
inline constexpr std::size_t kByteLossLessHeaderSize = 22;

// Tile sides a record may carry (larger tiles have no representable buffer size).
inline constexpr std::uint32_t kMaxTileSide = 8192;

inline bool IsValidTileSide(std::uint64_t side) { return side >= 1 && side <= kMaxTileSide; }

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
