#pragma once
// The common header every tile record starts with, read and checked without
// decoding the record: what a host needs to route, inspect or refuse a record
// before it hands it to WaveletCompressor::Decode. Part of the installed host
// API; it depends on nothing but the layer type codes.
#include <cstddef>
#include <cstdint>

#include "platform/ObjectsEnum.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Record kinds (the typeArch byte).
enum TypeArch : std::uint8_t {
    NonCompression = 0,      // attribute floats as passed
    AllNoValue = 1,          // every node is NoValue
    Compression = 2,         // wavelet-coded
    LossLess = 3,            // loss-less payload
    LossLessAllNoValue = 4,  // loss-less record of a tile that is all marker
};

namespace record {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kCommonHeaderSize = 22;

// Offsets of the fields (little-endian, unaligned).
inline constexpr std::size_t kOffsetVersion = 0;     // u8
inline constexpr std::size_t kOffsetHeaderSize = 1;  // u32
inline constexpr std::size_t kOffsetChecksum = 5;    // u32
inline constexpr std::size_t kOffsetLayerType = 9;   // i32
inline constexpr std::size_t kOffsetTypeArch = 13;   // u8
inline constexpr std::size_t kOffsetRows = 14;       // u32
inline constexpr std::size_t kOffsetColumns = 18;    // u32
// The checksum is the 32-bit wrap-around sum of the bytes at
// kChecksumStart .. headerSize - 1: the header only, never the body.
inline constexpr std::size_t kChecksumStart = 9;

// Tile sides a record may carry (larger tiles have no representable buffer size).
inline constexpr std::uint32_t kMaxTileSide = 8192;

inline bool IsValidTileSide(std::uint64_t side) { return side >= 1 && side <= kMaxTileSide; }

// The checks of ReadRecordHeader, in the order it makes them; it returns the
// first that fails. The codec refuses every record up to BadTileSize here and
// the last two when it dispatches on layer type and kind.
enum class RecordHeaderStatus : std::uint8_t {
    Valid = 0,
    TooShort,          // fewer than 22 bytes, or none: no field was read
    UnknownVersion,    // a version other than 1
    BadHeaderSize,     // headerSize below 22 or past the end of the record
    BadChecksum,       // the stored checksum does not match the header bytes
    BadTileSize,       // rows or columns outside 1 .. 8192
    UnknownLayerType,  // none of the four layer types, nor 0x80101 or 0x80203
    UnknownKind,       // typeArch above 4
};

// What the common header says, every field as stored.
struct RecordHeader {
    std::uint8_t version = 0;
    std::uint32_t headerSize = 0;  // header bytes, kind-specific part included
    std::uint32_t checksum = 0;    // the stored checksum
    bool checksumHolds = false;    // it matches the header bytes (false when headerSize does not fit)
    VLSystem::ObjectsEnum layerType{};
    std::uint8_t kind = 0;      // typeArch; a TypeArch when at most 4
    std::uint32_t rows = 0;     // NumTileRow
    std::uint32_t columns = 0;  // NumTileColumn
    std::size_t bodySize = 0;   // record bytes after the header (0 when headerSize does not fit)
};

// Reads the header of the `size` bytes at `record` (null only with size 0)
// and checks it against them. Fills every field once size is at least 22,
// whatever the status; leaves `header` untouched for TooShort. Reads nothing
// past `size` bytes. The status says only that the header holds: the body
// is checked when the record is decoded.
RecordHeaderStatus ReadRecordHeader(const std::uint8_t* record, std::size_t size, RecordHeader& header);

// Methods of the loss-less payload (its first byte) that LossLessPayloadMethod reports.
inline constexpr std::uint8_t kPayloadStored = 0;
inline constexpr std::uint8_t kPayloadZstd = 1;
inline constexpr std::uint8_t kPayloadFloatPlanes = 2;
inline constexpr std::uint8_t kPayloadBytePlanes = 3;
inline constexpr std::uint8_t kPayloadQuantized = 4;  // attribute tiles as levels of a uniform grid

// The method byte of the payload of a kind-3 (LossLess) record of `size`
// bytes whose header holds; -1 for other kinds, for a header that does not
// hold, and for a payload that is empty or runs past the record. Reads
// nothing past `size` bytes and decodes nothing.
int LossLessPayloadMethod(const std::uint8_t* record, std::size_t size);

// A kind-3 attribute record whose payload is a lossy quantized tile (method
// kPayloadQuantized without its exact flag). Loss-less tiles on a grid use
// the same method with the flag set and are not quantized records.
bool IsQuantizedRecord(const std::uint8_t* record, std::size_t size);

}  // namespace record

}  // namespace Velmora::Pontix::WaveletCompressorCore
