// Tile record writers and readers of the store, and the header reader used
// by Decode.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/Allocation.hpp"
#include "lossless/LossLessCoding.hpp"
#include "store/WaveletCompressorBase.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

static_assert(std::endian::native == std::endian::little, "records are little-endian and copied as such");

namespace {

// Bytes per node: four for RGBA images, one for the other layer types.
std::uint32_t ChannelsOf(ObjectsEnum layerType) { return layerType == ObjectsEnum::ImageRGBA ? 4 : 1; }

// Gray-scale and RGBA layers have no no-value marker: a record of kind 1 or 4
// ("every node is the marker") is never written for them, and one that says
// so is another record relabelled, which would decode to a tile of zeros.
bool HasNoValueMarker(ObjectsEnum layerType) {
    return record::IsAttributeLayer(layerType) || record::IsSemanticByteLayer(layerType);
}

// A kind-4 record gives back the marker at every node. The marker test of
// AllNodeIsNoValue allows a tolerance (1 % of NoValue, and for class layers
// that of the float setting around the marker byte), which would turn a tile
// of values near the marker into markers: a loss-less record may only drop
// nodes that are the marker exactly.
bool EveryNodeIs(const float* tile, std::size_t n, float marker) {
    // Comparing bit patterns keeps the promise for special values: -0.0 is not taken for 0.0, and
    // a NaN marker can match itself, which == would never allow.
    const auto bits = std::bit_cast<std::uint32_t>(marker);
    return std::all_of(tile, tile + n, [bits](float v) { return std::bit_cast<std::uint32_t>(v) == bits; });
}
bool EveryNodeIs(const std::uint8_t* tile, std::size_t n, std::uint8_t marker) {
    return std::all_of(tile, tile + n, [marker](std::uint8_t v) { return v == marker; });
}

}  // namespace

// --- header ------------------------------------------------------------------

void WaveletCompressorBase::WriteCommonHeader(ByteWriter& w) const {
    // The order and widths written here are the record format. ReadCommonHeader resumes at
    // record::kCommonHeaderSize, so a field added here has to be reflected there and in
    // record::ReadRecordHeader. typeArch must be set before the call, because it is written as the
    // record kind.
    w.U8(record::kVersion);
    // Both zeros hold the place for values that record::SealHeader fills in once the length of the
    // header is known.
    w.I32(0);  // headerSize, sealed later
    w.I32(0);  // checksum, sealed later
    w.I32(VLSystem::ToCode(LayerType));
    w.U8(typeArch);
    w.U32(NumTileRow);
    w.U32(NumTileColumn);
}

// Checks the header, copies it into the members and leaves r just behind the common fields. The
// members then describe the record instead of the previous tile, and TileNodes() in the readers
// follows them.
bool WaveletCompressorBase::ReadCommonHeader(const std::uint8_t* ptrBuf, std::size_t recordSize, ByteReader& r) {
    using record::RecordHeaderStatus;
    record::RecordHeader header;
    const RecordHeaderStatus status = record::ReadRecordHeader(ptrBuf, recordSize, header);
    if (status == RecordHeaderStatus::TooShort) return false;
    // Set before the status is judged, so the version is known even for a record that is then
    // refused. A record that is too short changes nothing.
    Version = header.version;
    switch (status) {
        case RecordHeaderStatus::Valid:
        // Refused where the engine dispatches on layer type and kind.
        case RecordHeaderStatus::UnknownLayerType:
        case RecordHeaderStatus::UnknownKind:
            break;
        case RecordHeaderStatus::BadChecksum:
            // This is the only refusal that also calls DeleteBuffer.
            DeleteBuffer();
            return false;
        default:
            return false;
    }
    LayerType = header.layerType;
    typeArch = header.kind;
    NumTileRow = header.rows;
    NumTileColumn = header.columns;
    // Replaces whatever reader the caller passed in; callers hand over one of length 0 merely as a
    // placeholder.
    r = ByteReader(ptrBuf, recordSize);
    r.Seek(record::kCommonHeaderSize);
    return true;
}

// The level count is not taken from the record but derived from the tile size by AlignSize. The
// aligned dimensions are by-products and are dropped.
bool WaveletCompressorBase::ReadHeaderAndLevels(const std::uint8_t* ptrBuf, std::size_t recordSize, ByteReader& r) {
    if (!ReadCommonHeader(ptrBuf, recordSize, r)) return false;
    std::uint32_t alignRows = 0;
    std::uint32_t alignCols = 0;
    AlignSize(NumTileRow, NumTileColumn, alignRows, alignCols, scales);
    return true;
}

// Returns 1 and fills the outputs on success. On failure it returns 0 and leaves the outputs
// alone, although the members may already have taken values from the header.
std::int32_t WaveletCompressorBase::GetTileParams(const std::uint8_t* ptrBuf, std::size_t recordSize,
                                                  std::uint32_t& rows, std::uint32_t& cols, std::uint8_t& kind,
                                                  ObjectsEnum& layerType, std::int32_t& levels) {
    std::int32_t result = 0;
    Guarded([&] {
        ByteReader r(ptrBuf, 0);
        if (!ReadHeaderAndLevels(ptrBuf, recordSize, r)) return;
        rows = NumTileRow;
        cols = NumTileColumn;
        kind = typeArch;
        layerType = LayerType;
        levels = scales;
        result = 1;
    });
    return result;
}

std::int32_t WaveletCompressorBase::GetTileParams(const std::uint8_t* ptrBuf, std::size_t recordSize,
                                                  std::uint32_t& rows, std::uint32_t& cols, float& noValue,
                                                  ObjectsEnum& layerType, std::int32_t& levels) {
    std::int32_t result = 0;
    Guarded([&] {
        ByteReader r(ptrBuf, 0);
        if (!ReadHeaderAndLevels(ptrBuf, recordSize, r)) return;
        // The marker follows the common header directly in this kind, but comes after the level
        // count in the compressed kind. For the remaining kinds nothing more is read, and the
        // caller receives the NoValue this object already held.
        if (typeArch == AllNoValue) {
            NoValue = r.F32();
        } else if (typeArch == Compression) {
            const std::int32_t storedScales = r.I32();
            NoValue = r.F32();
            // Writers store the levels of the aligned square; anything else
            // is a damaged record.
            if (storedScales != scales) return;
        }
        // Catches a record that ends inside the fields just read, before any output is written.
        if (!r.ok()) return;
        rows = NumTileRow;
        cols = NumTileColumn;
        noValue = NoValue;
        layerType = LayerType;
        levels = scales;
        result = 1;
    });
    return result;
}

ObjectsEnum WaveletCompressorBase::GetLayerType(const std::uint8_t* ptrBuf, std::size_t recordSize) {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint8_t kind = 0;
    // Only needed to satisfy the signature, like the other locals: the answer is the member that
    // GetTileParams updates. If the header cannot be read, the result is therefore whatever type
    // the object has at that point.
    ObjectsEnum layerType = LayerType;
    std::int32_t levels = 0;
    GetTileParams(ptrBuf, recordSize, rows, cols, kind, layerType, levels);
    return LayerType;
}

// --- kind 1: every node is a no-value node ------------------------------------

void WaveletCompressorBase::SaveTile_AllNodeIsNoValue(std::uint8_t* out, std::uint32_t& ActualBufSize) {
    Guarded([&] {
        // Has to precede WriteCommonHeader, which stores it as the kind.
        typeArch = AllNoValue;
        ByteWriter w(out, RecordCapacity());
        WriteCommonHeader(w);
        w.F32(NoValue);
        // Sealed after the marker, so the header length passed on includes it. The raw and
        // loss-less writers seal before their tile data, which lies outside the header.
        record::SealHeader(out, w.position());
        ActualBufSize = static_cast<std::uint32_t>(w.position());
    });
}

// Hands the marker back through the argument instead of setting NoValue, so a caller can refuse
// the record and keep its old marker.
bool WaveletCompressorBase::ReadHeaderAndNoValue(const std::uint8_t* in, std::size_t recordSize, ByteReader& r,
                                                 float& noValue) {
    if (!ReadCommonHeader(in, recordSize, r)) return false;
    noValue = r.F32();
    return r.ok();
}

void WaveletCompressorBase::ReadTile_AllNodeIsNoValue(const std::uint8_t* in, std::size_t recordSize, float* out) {
    Guarded([&] {
        ByteReader r(in, 0);
        float noValue = 0.0f;
        if (!ReadHeaderAndNoValue(in, recordSize, r, noValue)) return RejectRecord();
        NoValue = noValue;
        // The number of nodes comes from the header just read, so out must have room for the tile
        // size stored in the record.
        std::fill_n(out, TileNodes(), NoValue);
    });
}

void WaveletCompressorBase::ReadTile_AllNodeIsNoValue(const std::uint8_t* in, std::size_t recordSize,
                                                      std::uint8_t* out) {
    Guarded([&] {
        ByteReader r(in, 0);
        float noValue = 0.0f;
        if (!ReadHeaderAndNoValue(in, recordSize, r, noValue) || !HasNoValueMarker(LayerType)) return RejectRecord();
        NoValue = noValue;
        std::fill_n(out, TileNodes() * ChannelsOf(LayerType), record::NoValueByte(NoValue));
    });
}

// --- kind 0: the raw floats ---------------------------------------------------

void WaveletCompressorBase::SaveTile_NonCompression(const float* tile, std::uint8_t* out,
                                                    std::uint32_t& ActualBufSize) {
    Guarded([&] {
        typeArch = NonCompression;
        ByteWriter w(out, RecordCapacity());
        WriteCommonHeader(w);
        // The values that follow are not part of the sealed header; their length is not stored,
        // since the reader derives it from rows and columns. A 2 by 3 tile has 6 * 4 = 24 bytes of
        // them.
        record::SealHeader(out, w.position());
        w.Bytes(tile, TileNodes() * sizeof(float));
        ActualBufSize = static_cast<std::uint32_t>(w.position());
    });
}

void WaveletCompressorBase::ReadTile_NonCompression(const std::uint8_t* in, std::size_t recordSize, float* out) {
    Guarded([&] {
        ByteReader r(in, 0);
        if (!ReadCommonHeader(in, recordSize, r)) return RejectRecord();
        // A record with fewer bytes than the tile needs is refused here, before out is touched.
        const std::uint8_t* values = r.Take(TileNodes() * sizeof(float));
        if (values == nullptr) return RejectRecord();
        std::memcpy(out, values, TileNodes() * sizeof(float));
    });
}

// --- kinds 3 and 4: loss-less ---------------------------------------------------

void WaveletCompressorBase::SaveTile_LossLess(const float* tile, std::uint8_t* out, std::uint32_t& ActualPackedSize) {
    // Cleared first, so a save that stops early leaves a size of 0.
    ActualPackedSize = 0;
    Guarded([&] {
        // The tolerant test runs first and the exact one decides. With NoValue -9999 and a
        // tolerance of 99.99, a tile full of -9950 passes the first and fails the second, so its
        // values are kept as kind 3. The first call also renews NumNoValue.
        const bool allNoValue = AllNodeIsNoValue(tile) && EveryNodeIs(tile, TileNodes(), NoValue);
        // AllNodeIsNoValue runs in a guarded block of its own, so a failure in there has to be
        // asked for; its false result alone looks like an ordinary tile.
        if (FailureReported()) return;
        typeArch = allNoValue ? LossLessAllNoValue : LossLess;
        ByteWriter w(out, RecordCapacity());
        WriteCommonHeader(w);
        // Written for both loss-less kinds, because the reader fetches the marker before it looks
        // at the kind.
        w.F32(NoValue);
        record::SealHeader(out, w.position());
        if (typeArch == LossLess) {
            // Borrows the caller's tile for the duration of the encoding and is reset afterwards,
            // so it does not outlive the tile.
            ptrPackSource = tile;
            const std::vector<std::uint8_t> payload = EncodeFloatPayload(tile, NumTileRow, NumTileColumn);
            // The length goes in front of the payload, as its size cannot be derived from the tile
            // dimensions.
            w.U32(static_cast<std::uint32_t>(payload.size()));
            w.Bytes(payload.data(), payload.size());
            ptrPackSource = nullptr;
        }
        ActualPackedSize = static_cast<std::uint32_t>(w.position());
    });
}

void WaveletCompressorBase::SaveTile_LossLessPayload(const std::vector<std::uint8_t>& payload, std::uint8_t* out,
                                                     std::uint32_t& ActualPackedSize) {
    ActualPackedSize = 0;
    Guarded([&] {
        typeArch = LossLess;
        ByteWriter w(out, RecordCapacity());
        WriteCommonHeader(w);
        w.F32(NoValue);
        record::SealHeader(out, w.position());
        w.U32(static_cast<std::uint32_t>(payload.size()));
        w.Bytes(payload.data(), payload.size());
        ActualPackedSize = static_cast<std::uint32_t>(w.position());
    });
}

void WaveletCompressorBase::SaveTile_LossLess(const std::uint8_t* tile, std::uint8_t* out,
                                              std::uint32_t& ActualPackedSize) {
    ActualPackedSize = 0;
    Guarded([&] {
        const bool semantic = record::IsSemanticByteLayer(LayerType);
        const std::uint8_t noValueByte = record::NoValueByte(NoValue);
        bool allNoValue = false;
        // Only semantic layers have a marker byte. For the others, such as plain image data, no
        // byte value is special, so allNoValue stays false and the tile is always encoded.
        if (semantic) {
            allNoValue = AllNodeIsNoValue(tile, noValueByte) && EveryNodeIs(tile, TileNodes(), noValueByte);
            if (FailureReported()) return;
        }
        typeArch = allNoValue ? LossLessAllNoValue : LossLess;
        ByteWriter w(out, RecordCapacity());
        WriteCommonHeader(w);
        // Present only for semantic layers; the byte reader makes the same test on LayerType to
        // know whether to expect it.
        if (semantic) w.U8(noValueByte);
        record::SealHeader(out, w.position());
        if (typeArch == LossLess) {
            ptrPackSource = tile;
            const std::vector<std::uint8_t> payload =
                EncodeBytePayload(tile, NumTileRow, NumTileColumn, ChannelsOf(LayerType));
            w.U32(static_cast<std::uint32_t>(payload.size()));
            w.Bytes(payload.data(), payload.size());
            ptrPackSource = nullptr;
        }
        ActualPackedSize = static_cast<std::uint32_t>(w.position());
    });
}

void WaveletCompressorBase::ReadTile_LossLess(const std::uint8_t* in, std::size_t recordSize, float* out) {
    Guarded([&] {
        ByteReader r(in, 0);
        float noValue = 0.0f;
        if (!ReadHeaderAndNoValue(in, recordSize, r, noValue)) return RejectRecord();
        if (typeArch == LossLess) {
            const std::uint32_t length = r.U32();
            // A stored length that runs past the end of the record yields no pointer, and the
            // record is refused.
            const std::uint8_t* payload = r.Take(length);
            if (payload == nullptr) return RejectRecord();
            // Decode aside so that a damaged payload leaves the output untouched.
            float* const decoded = floatsAside_.Reserve(TileNodes());
            if (!DecodeFloatPayload(payload, length, decoded, NumTileRow, NumTileColumn)) return RejectRecord();
            // Taken over only once the payload has decoded, so a refused record does not change
            // the marker.
            NoValue = noValue;
            std::memcpy(out, decoded, TileNodes() * sizeof(float));
        } else {
            // Any kind other than LossLess ends up here, so the caller must already have
            // dispatched on the kind.
            NoValue = noValue;
            std::fill_n(out, TileNodes(), NoValue);
        }
    });
}

void WaveletCompressorBase::ReadTile_LossLess(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    Guarded([&] {
        ByteReader r(in, 0);
        if (!ReadCommonHeader(in, recordSize, r)) return RejectRecord();
        std::uint8_t noValueByte = 0;
        if (record::IsSemanticByteLayer(LayerType)) noValueByte = r.U8();
        if (!r.ok()) return RejectRecord();
        const std::size_t bytes = TileNodes() * ChannelsOf(LayerType);
        if (typeArch == LossLess) {
            const std::uint32_t length = r.U32();
            const std::uint8_t* payload = r.Take(length);
            if (payload == nullptr) return RejectRecord();
            std::uint8_t* const decoded = bytesAside_.Reserve(bytes);
            if (!DecodeBytePayload(payload, length, decoded, NumTileRow, NumTileColumn, ChannelsOf(LayerType))) {
                return RejectRecord();
            }
            std::memcpy(out, decoded, bytes);
        } else {
            if (!HasNoValueMarker(LayerType)) return RejectRecord();
            std::fill_n(out, bytes, noValueByte);
        }
    });
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
