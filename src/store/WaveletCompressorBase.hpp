#pragma once
// The state of the tile codec engine: the layer's compression settings, the
// tile in work, its aligned square, the work buffers and the error
// reporter; plus the tile record writers and readers and the no-value
// handling that all pipelines share.
//
// Every reader is given the length of the record it reads and checks each
// length and offset against it before use; a record that does not hold what
// it claims is refused (`RecordRejected`) and nothing is written to the
// output. Writers are bounded by GetBufSize of their tile.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Allocation.hpp"
#include "base/ByteIO.hpp"
#include "platform/ObjectsEnum.hpp"
#include "store/RowInfo.hpp"
#include "store/TileRecord.hpp"
#include "store/VLWaveletCompressorException.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

using VLSystem::ObjectsEnum;

class WaveletCompressorBase {
public:
    WaveletCompressorBase(const WaveletCompressorBase&) = delete;
    WaveletCompressorBase& operator=(const WaveletCompressorBase&) = delete;

    // --- settings -----------------------------------------------------------
    void SetCompressionParams(std::uint8_t CompressionMode, std::uint32_t InitMaxNumTileRow,
                              std::uint32_t InitMaxNumTileColumn, float NoValue, double rel_err, ObjectsEnum LayerType);
    void GetCompressionParams(std::uint8_t& CompressionMode, std::uint32_t& InitMaxNumTileRow,
                              std::uint32_t& InitMaxNumTileColumn, float& NoValue, double& rel_err,
                              ObjectsEnum& LayerType) const;
    void GetInitTileSize(std::uint32_t& NumTileRow, std::uint32_t& NumTileColumn) const;

    // Output buffer size a tile needs: 8 bytes per node of its aligned square
    // plus 100, truncated to 32 bits (exact for sides up to 16384).
    std::uint32_t GetBufSize(std::uint32_t NumTileColumn, std::uint32_t NumTileRow) const;

    // Work buffers for the current layer type and tile size. Attribute
    // buffers held from an earlier call are used again when they were made
    // for an aligned side at least as large (their contents are then what
    // that call left; the pipelines write what they read); buffers of other
    // layer types are released (the loss-less decoders' buffers stay).
    // CreateBuffer reports an allocation failure itself and returns false,
    // leaving no buffers. DeleteBuffer releases every buffer and may run any
    // number of times.
    bool CreateBuffer();
    void DeleteBuffer();
    // Bytes of the store's buffers held.
    std::size_t StoreBufferBytes() const;

    // The aligned square of a tile: side = larger side rounded up to a power
    // of two, scales = its base-2 logarithm.
    static void AlignSize(std::uint32_t InitNumTileRow, std::uint32_t InitNumTileColumn, std::uint32_t& AlignNumTileRow,
                          std::uint32_t& AlignNumTileColumn, std::int32_t& scales);
    // Smallest power of two not below N (N <= 2^31), with its exponent.
    static std::uint32_t GetNearestPower2(std::uint32_t N);
    static std::uint32_t GetNearestPower2(std::uint32_t N, std::int32_t& pow);

    // Layer type of the record (read with GetTileParams, so the header's fields
    // are stored as well). For an invalid header: the store's layer type.
    ObjectsEnum GetLayerType(const std::uint8_t* ptrBuf, std::size_t recordSize);

    // Reads and validates a record header: version 1, headerSize within
    // 22 .. recordSize, checksum, tile sides 1 .. 8192. Stores the layer type,
    // kind, tile size and scales; returns 1, or 0 for an invalid header.
    std::int32_t GetTileParams(const std::uint8_t* ptrBuf, std::size_t recordSize, std::uint32_t& NumTileRow,
                               std::uint32_t& NumTileColumn, std::uint8_t& typeArch, ObjectsEnum& LayerType,
                               std::int32_t& scales);
    // As above for attribute records, also reading NoValue (kinds 1 to 4) and
    // the stored scales (kind 2).
    std::int32_t GetTileParams(const std::uint8_t* ptrBuf, std::size_t recordSize, std::uint32_t& NumTileRow,
                               std::uint32_t& NumTileColumn, float& NoValue, ObjectsEnum& LayerType,
                               std::int32_t& scales);

    // True when any of the NumRow x NumColumn floats is a NaN.
    bool IsNaN(const float* arr, std::int32_t NumRow, std::int32_t NumColumn) const;

    // --- outcome of the current tile call ----------------------------------
    // A failure was caught and reported (message box) during this call.
    bool FailureReported() const { return failureReported_; }
    // A reader refused the record (bad header, lengths, payload).
    bool RecordRejected() const { return recordRejected_; }
    void ResetCallState() {
        failureReported_ = false;
        recordRejected_ = false;
    }

    VLWaveletCompressorException& Reporter() { return *ptrException; }

protected:
    WaveletCompressorBase();
    ~WaveletCompressorBase();

    // --- tile records -------------------------------------------------------
    void SaveTile_AllNodeIsNoValue(std::uint8_t* ptrPackedBuffer, std::uint32_t& ActualBufSize);
    void ReadTile_AllNodeIsNoValue(const std::uint8_t* ptrPackedBuffer, std::size_t recordSize, float* ptrOutFloat);
    void ReadTile_AllNodeIsNoValue(const std::uint8_t* ptrBuf, std::size_t recordSize, std::uint8_t* ptrOutBYTE);
    // Kind 2 of attribute tiles: codes the aligned coefficient grid `ptrData`
    // with at most DesiredSize stream bytes, then the no-value positions.
    void SaveTile_Compression(const double* ptrData, std::uint8_t* ptrBuf, double min, double max, std::int32_t N,
                              std::uint8_t useScale, std::uint32_t DesiredSize, std::uint32_t& ActualSize);
    // The same record from the stream the grid was already coded into (of
    // streamSize bytes): its first DesiredSize bytes, which is what coding
    // the grid again with that budget gives.
    void SaveTile_Compression(const std::uint8_t* ptrCoded, std::int32_t streamSize, std::uint8_t* ptrBuf, double min,
                              double max, std::int32_t N, std::uint8_t useScale, std::uint32_t DesiredSize,
                              std::uint32_t& ActualSize);
    // Decodes the stream of a kind-2 attribute record into `arr` (the aligned
    // square, every node of which it writes) and restores NumNoValue and
    // ptrNoValueIndex.
    void ReadTile_Compression(const std::uint8_t* ptrBuf, std::size_t recordSize, double* arr, double& min, double& max,
                              std::int32_t& N, std::uint8_t& useScale);
    // Length of the kind-2 record SaveTile_Compression writes for a stream of
    // `streamSize` bytes and the current no-value list.
    std::size_t CompressionRecordSize(std::size_t streamSize) const;
    void SaveTile_NonCompression(const float* ptrIntTile1, std::uint8_t* ptrBuf, std::uint32_t& ActualBufSize);
    void ReadTile_NonCompression(const std::uint8_t* ptrBuf, std::size_t recordSize, float* ptrOutFloat);
    void SaveTile_LossLess(const float* ptrInitTile, std::uint8_t* ptrPackedBuffer, std::uint32_t& ActualPackedSize);
    void SaveTile_LossLess(const std::uint8_t* ptrInitTile, std::uint8_t* ptrPackedBuffer,
                           std::uint32_t& ActualPackedSize);
    // The kind-3 attribute record of a payload coded elsewhere (a quantized
    // tile's): the header with NoValue, the payload length and the payload.
    void SaveTile_LossLessPayload(const std::vector<std::uint8_t>& payload, std::uint8_t* ptrPackedBuffer,
                                  std::uint32_t& ActualPackedSize);
    void ReadTile_LossLess(const std::uint8_t* ptrBuf, std::size_t recordSize, float* ptrOutFloat);
    void ReadTile_LossLess(const std::uint8_t* ptrBuf, std::size_t recordSize, std::uint8_t* ptrOutBYTE);

    // --- no-value handling and error measures -------------------------------
    bool AllNodeIsNoValue(const float* ptrInitTile);
    bool AllNodeIsNoValue(const std::uint8_t* ptrInitTile, std::uint8_t NoValue);
    template <class T>
    bool CountMarkers(const T* tile, double marker);
    std::uint8_t CleanNoValue(float* arr);
    // 1 at the tile's marker nodes as CleanNoValue finds them (NaN included),
    // 0 elsewhere: NumTileRow x NumTileColumn entries.
    void MarkNoValueNodes(const float* tile, std::uint8_t* marks) const;
    void RestoreNoValue(float* ptrBuf);
    void RestoreNoValue(double* ptrBuf);
    void CalcMeanRelativeError(const double* arr_in, const double* arr_out, double& PercentRelErr) const;
    void CalcMeanRelativeError(const float* arr_in, const double* arr_out, double& PercentRelErr) const;
    void CalcUniformError(const double* arr_in, const double* arr_out, std::uint32_t Num, double& PercentRelErr) const;
    // Errors of a decoded tile over the tile's valid nodes: the tile's rows
    // and columns of two aligned grids (AlignNumTileColumn values per row),
    // in row-major order, leaving out the NumNoValue ascending positions of
    // ptrNoValueIndex. meanRelative is CalcMeanRelativeError's measure on
    // those nodes, summed in the same order (references of exactly 0.0 left
    // out; 1.0 when no node counts), so on a tile that fills its aligned
    // square and has no markers it is that measure to the bit. maxAbsolute,
    // computed only when asked for, is the largest |float(decoded) -
    // reference|: the error of the float the decoder returns.
    struct ValidNodeError {
        double meanRelative = 1.0;
        double maxAbsolute = 0.0;
    };
    ValidNodeError CalcValidNodeError(const double* reference, const double* decoded, bool withMaxAbsolute) const;

    // --- failure handling shared by every operation --------------------------
    // Releases the work buffers (unless called from DeleteBuffer), clears
    // ptrPackSource, sets the error code, shows the message and marks the call
    // as failed.
    void ReportFailure(std::int32_t errorCode, bool releaseBuffers = true);
    // Marks the record in work as unreadable (no message is shown).
    void RejectRecord() { recordRejected_ = true; }

    // Runs `body`; whatever it throws is caught and reported with `errorCode`.
    // Returns false when it threw.
    template <class Body>
    bool Guarded(Body&& body, std::int32_t errorCode = 4) {
        try {
            body();
            return true;
        } catch (...) {
            ReportFailure(errorCode);
            return false;
        }
    }

    // Reads the common header of a record into the store after validating it
    // with record::ReadRecordHeader (layer type and kind are left to the
    // readers that dispatch on them) and leaves `reader` at offset 22; false
    // for an invalid header, which also releases the work buffers when the
    // checksum fails.
    bool ReadCommonHeader(const std::uint8_t* ptrBuf, std::size_t recordSize, ByteReader& reader);
    // ReadCommonHeader, then the levels of the tile's aligned square into scales.
    bool ReadHeaderAndLevels(const std::uint8_t* ptrBuf, std::size_t recordSize, ByteReader& reader);
    // ReadCommonHeader followed by the NoValue float at offset 22; false when
    // either is missing.
    bool ReadHeaderAndNoValue(const std::uint8_t* ptrBuf, std::size_t recordSize, ByteReader& reader, float& noValue);
    // Writes the common header from the store's fields; the caller seals it.
    void WriteCommonHeader(ByteWriter& writer) const;
    // Capacity a writer may use for the current tile (GetBufSize).
    std::size_t RecordCapacity() const;
    // Node count of the tile in work.
    std::size_t TileNodes() const { return std::size_t{NumTileRow} * NumTileColumn; }

public:
    // --- fields, in the order of the engine's state --------------------------
    ObjectsEnum LayerType = ObjectsEnum::Attribute;
    std::uint32_t NumTileRow = 0;
    std::uint32_t NumTileColumn = 0;
    std::uint32_t MinTileSize = 32;
    std::uint8_t CompressionMode = 0;
    std::uint8_t Version = 1;
    std::uint8_t typeArch = Compression;
    std::uint8_t IsLossLess = 0;
    std::uint32_t AlignNumTileRow = 0;
    std::uint32_t AlignNumTileColumn = 0;
    std::uint32_t AlignNumNodes = 0;
    std::uint32_t NumNoValue = 0;
    std::uint32_t UnpackErr = 0;
    std::int32_t scales = 0;
    float NoValue = 0.0f;
    double CompressRatio = 0.0;
    double NoValueTolerance = 0.0;
    double NoValueFactor = 0.01;
    double rel_err = 1.0;
    double TargetErr = 0.0;

protected:
    Buffer<std::uint32_t> ptrNoValueIndex;
    const void* ptrPackSource = nullptr;
    Buffer<std::uint8_t> ptrStream;
    Buffer<float> ptrTile;
    Buffer<float> ptrRow;
    Buffer<double> ptrOrigGrid;
    Buffer<double> ptrGrid;
    Buffer<double> ptrLine;
    Buffer<double> ptrTmp1;
    Buffer<double> ptrTmp2;
    Buffer<RowInfo> ptrRowInfo;
    struct ReporterDeleter {
        void operator()(VLWaveletCompressorException* e) const { e->Delete(); }
    };
    std::unique_ptr<VLWaveletCompressorException, ReporterDeleter> ptrException;

    // Aligned side the attribute buffers were made for (0 when none are held);
    // element counts of the buffers follow from it.
    std::uint32_t bufferSide_ = 0;
    // Loss-less payloads are decoded aside, so that a damaged one leaves the
    // output untouched.
    KeptBuffer<float> floatsAside_;
    KeptBuffer<std::uint8_t> bytesAside_;

private:
    template <bool kWithMaxAbsolute>
    ValidNodeError MeasureValidNodes(const double* reference, const double* decoded) const;

    void ReleaseBuffers() noexcept;
    void ReleaseAttributeBuffers() noexcept;

    // The kind-2 record with the stream coded from `data`, or, when data is
    // null, copied from `coded`.
    void WriteCompressionRecord(const double* data, const std::uint8_t* coded, std::int32_t codedSize,
                                std::uint8_t* ptrBuf, double min, double max, std::int32_t N, std::uint8_t useScale,
                                std::uint32_t DesiredSize, std::uint32_t& ActualSize);

    bool failureReported_ = false;
    bool recordRejected_ = false;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
