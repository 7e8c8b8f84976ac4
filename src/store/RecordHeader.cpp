#include "store/RecordHeader.hpp"

#include "base/ByteIO.hpp"
#include "store/TileRecord.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::record {

namespace {

bool IsKnownLayerType(VLSystem::ObjectsEnum t) {
    return IsAttributeLayer(t) || IsSemanticByteLayer(t) || t == VLSystem::ObjectsEnum::GrayScale ||
           t == VLSystem::ObjectsEnum::ImageRGBA;
}

}  // namespace

RecordHeaderStatus ReadRecordHeader(const std::uint8_t* record, std::size_t size, RecordHeader& header) {
    if (record == nullptr || size < kCommonHeaderSize) return RecordHeaderStatus::TooShort;
    ByteReader in(record, size);
    RecordHeader h;
    // The reads follow the stored field order, 1+4+4+4+1+4+4 = 22 bytes; reordering them would
    // shift every later field.
    h.version = in.U8();
    h.headerSize = in.U32();
    h.checksum = in.U32();
    h.layerType = static_cast<VLSystem::ObjectsEnum>(in.I32());
    h.kind = in.U8();
    h.rows = in.U32();
    h.columns = in.U32();
    // Guards both the checksum's read range and the subtraction: with size 100, headerSize 30
    // gives bodySize 70, while 101 would wrap and so leaves 0.
    const bool headerFits = h.headerSize >= kCommonHeaderSize && h.headerSize <= size;
    if (headerFits) {
        h.checksumHolds = HeaderChecksum(record, h.headerSize) == h.checksum;
        h.bodySize = size - h.headerSize;
    }
    header = h;

    if (h.version != kVersion) return RecordHeaderStatus::UnknownVersion;
    if (!headerFits) return RecordHeaderStatus::BadHeaderSize;
    if (!h.checksumHolds) return RecordHeaderStatus::BadChecksum;
    if (!IsValidTileSide(h.rows) || !IsValidTileSide(h.columns)) return RecordHeaderStatus::BadTileSize;
    if (!IsKnownLayerType(h.layerType)) return RecordHeaderStatus::UnknownLayerType;
    // Relies on the kinds running from 0 to 4 without gaps.
    if (h.kind > LossLessAllNoValue) return RecordHeaderStatus::UnknownKind;
    return RecordHeaderStatus::Valid;
}

namespace {

// The payload of a kind-3 record whose header holds, and its layer type;
// null when there is none or it runs past the record.
const std::uint8_t* LossLessPayload(const std::uint8_t* record, std::size_t size, std::uint32_t& length,
                                    VLSystem::ObjectsEnum& layerType) {
    RecordHeader h;
    if (ReadRecordHeader(record, size, h) != RecordHeaderStatus::Valid || h.kind != LossLess) return nullptr;
    // The payload length stands at a fixed offset behind the kind-3 header of the layer type.
    std::size_t lengthAt = kByteLossLessHeaderSize;
    if (IsAttributeLayer(h.layerType)) lengthAt = kAttributeLossLessHeaderSize;
    if (IsSemanticByteLayer(h.layerType)) lengthAt = kSemanticLossLessHeaderSize;
    ByteReader in(record, size);
    in.Seek(lengthAt);
    length = in.U32();
    layerType = h.layerType;
    return length == 0 ? nullptr : in.Take(length);
}

}  // namespace

int LossLessPayloadMethod(const std::uint8_t* record, std::size_t size) {
    std::uint32_t length = 0;
    VLSystem::ObjectsEnum layerType{};
    const std::uint8_t* payload = LossLessPayload(record, size, length, layerType);
    return payload == nullptr ? -1 : payload[0];
}

bool IsQuantizedRecord(const std::uint8_t* record, std::size_t size) {
    std::uint32_t length = 0;
    VLSystem::ObjectsEnum layerType{};
    const std::uint8_t* payload = LossLessPayload(record, size, length, layerType);
    // Behind the method byte: the predictor, then the flags, whose bit 1
    // marks a tile that comes back exactly.
    return payload != nullptr && IsAttributeLayer(layerType) && payload[0] == kPayloadQuantized && length >= 3 &&
           (payload[2] & 2u) == 0;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::record
