/*
 * Parses the fixed 22 bytes into a local header, hands that to the caller, and only then turns the
 * first failed check into a status, so a refused record can still be inspected.
 */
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

}  // namespace Velmora::Pontix::WaveletCompressorCore::record
