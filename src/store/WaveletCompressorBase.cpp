/*
 * Keeps the codec's settings, computes aligned tile sizes, manages the work buffers and reports
 * failures. CreateBuffer sizes the buffers from the layer type and tile size already stored, so
 * those must be set first. Attribute buffers stay for later tiles while bufferSide_ covers the
 * aligned side. An exception in a guarded step ends in ReportFailure, which releases the buffers
 * and shows the message for its code.
 */
#include "store/WaveletCompressorBase.hpp"

#include <cmath>

#include "base/Allocation.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

WaveletCompressorBase::WaveletCompressorBase() : ptrException(new VLWaveletCompressorException()) {}

WaveletCompressorBase::~WaveletCompressorBase() = default;

void WaveletCompressorBase::SetCompressionParams(std::uint8_t mode, std::uint32_t rows, std::uint32_t cols,
                                                 float noValue, double relErr, ObjectsEnum layerType) {
    try {
        NumTileRow = rows;
        NumTileColumn = cols;
        std::int32_t unusedScales = 0;
        AlignSize(NumTileRow, NumTileColumn, AlignNumTileRow, AlignNumTileColumn, unusedScales);
        CompressionMode = mode;
        NoValue = noValue;
        // Derived from the NoValue stored just above, so the order matters: with the default
        // factor 0.01, a NoValue of -9999 gives 99.99. fabs keeps the tolerance non-negative for
        // negative markers.
        NoValueTolerance = std::fabs(NoValueFactor * static_cast<double>(NoValue));
        LayerType = layerType;
        TargetErr = 0.0;
        // Mode 0 allows no error and mode 1 takes the caller's relErr; with another mode rel_err
        // and IsLossLess keep their earlier values.
        if (CompressionMode == 0) {
            rel_err = 0.0;
            IsLossLess = 1;
        } else if (CompressionMode == 1) {
            rel_err = relErr;
            IsLossLess = 0;
        }
    } catch (...) {
        ReportFailure(5);
    }
}

void WaveletCompressorBase::GetCompressionParams(std::uint8_t& mode, std::uint32_t& rows, std::uint32_t& cols,
                                                 float& noValue, double& relErr, ObjectsEnum& layerType) const {
    mode = CompressionMode;
    rows = NumTileRow;
    cols = NumTileColumn;
    noValue = NoValue;
    relErr = rel_err;
    layerType = LayerType;
}

void WaveletCompressorBase::GetInitTileSize(std::uint32_t& rows, std::uint32_t& cols) const {
    rows = NumTileRow;
    cols = NumTileColumn;
}

std::uint32_t WaveletCompressorBase::GetNearestPower2(std::uint32_t N) {
    std::int32_t unused = 0;
    return GetNearestPower2(N, unused);
}

// Doubles from 1 until N is reached, so a power of two maps to itself: 5 and 8 both give 8 with
// pow 3, while 0 and 1 give 1 with pow 0.
std::uint32_t WaveletCompressorBase::GetNearestPower2(std::uint32_t N, std::int32_t& pow) {
    std::uint64_t P = 1;  // 64 bits so that N above 2^31 ends at 2^32 instead of looping
    pow = 0;
    while (N > P) {
        P <<= 1;
        ++pow;
    }
    return static_cast<std::uint32_t>(P);
}

void WaveletCompressorBase::AlignSize(std::uint32_t rows, std::uint32_t cols, std::uint32_t& alignRows,
                                      std::uint32_t& alignCols, std::int32_t& levels) {
    std::int32_t ec = 0;
    std::int32_t er = 0;
    const std::uint32_t pc = GetNearestPower2(cols, ec);
    const std::uint32_t pr = GetNearestPower2(rows, er);
    // The larger exponent belongs to the larger side, so levels and side agree: 200 rows by 300
    // columns round to 256 and 512, giving side 512 and 9 levels.
    levels = ec > er ? ec : er;
    const std::uint32_t side = pc > pr ? pc : pr;
    alignRows = side;
    alignCols = side;
}

std::uint32_t WaveletCompressorBase::GetBufSize(std::uint32_t cols, std::uint32_t rows) const {
    std::uint32_t side = 0;
    std::uint32_t unused = 0;
    std::int32_t levels = 0;
    AlignSize(rows, cols, side, unused, levels);
    // The product is formed in 64 bits and narrowed last. A 200 x 256 tile aligns to 256 and gets
    // 524388 bytes.
    return static_cast<std::uint32_t>(8ull * side * side + 100ull);
}

std::size_t WaveletCompressorBase::RecordCapacity() const { return GetBufSize(NumTileColumn, NumTileRow); }

namespace {

// Bytes of the attribute buffers CreateBuffer makes for an aligned side.
std::size_t AttributeBytesForSide(std::size_t side) {
    // Must match the allocations in CreateBuffer, because both StoreBufferBytes and the check on
    // reused buffers count with it. The separate 8 * side * side term is ptrStream.
    const std::size_t M = 2 * side * side;
    const std::size_t lines = 2 * side;
    return M * (sizeof(float) + 2 * sizeof(double) + sizeof(std::uint32_t)) + 8 * side * side +
           lines * (3 * sizeof(double) + sizeof(float) + sizeof(RowInfo));
}

}  // namespace

bool WaveletCompressorBase::CreateBuffer() {
    return Guarded([&] {
        if (record::IsAttributeLayer(LayerType)) {
            AlignSize(NumTileRow, NumTileColumn, AlignNumTileRow, AlignNumTileColumn, scales);
            // A set made for side 512 also serves a tile of side 256; bufferSide_ then stays 512,
            // the size really held.
            if (bufferSide_ >= AlignNumTileRow) {
                // Held from an earlier call and large enough. They pass the
                // allocation check as a new set would (see KeptBuffer).
                CheckAllocation(AttributeBytesForSide(bufferSide_), 1);
                return;
            }
            // Releasing first avoids holding two sets at once. It also zeroes bufferSide_, which
            // is set again after the last allocation, so a throw midway never leaves a partial set
            // marked as usable.
            ReleaseAttributeBuffers();
            const std::size_t side = AlignNumTileRow;
            const std::size_t M = 2 * side * side;
            ptrTile = AllocateZeroed<float>(M);
            ptrGrid = AllocateZeroed<double>(M);
            ptrOrigGrid = AllocateZeroed<double>(M);
            ptrLine = AllocateZeroed<double>(2 * side);
            ptrRow = AllocateZeroed<float>(2 * side);
            ptrTmp1 = AllocateZeroed<double>(2 * side);
            ptrTmp2 = AllocateZeroed<double>(2 * side);
            ptrNoValueIndex = AllocateZeroed<std::uint32_t>(M);
            ptrRowInfo = AllocateZeroed<RowInfo>(2 * side);
            ptrStream = AllocateUninitialized<std::uint8_t>(8 * side * side);
            bufferSide_ = AlignNumTileRow;
            return;
        }
        // Also drops a ptrLine from an earlier call and zeroes bufferSide_, so the next attribute
        // tile allocates a new set.
        ReleaseAttributeBuffers();
        if (record::IsSemanticByteLayer(LayerType)) {
            ptrLine = AllocateZeroed<double>(2 * std::size_t{NumTileColumn});
        }
    });
}

void WaveletCompressorBase::DeleteBuffer() {
    try {
        ReleaseBuffers();
    } catch (...) {
        // Passing false stops ReportFailure from calling DeleteBuffer again, which could recurse.
        ReportFailure(4, false);
    }
}

void WaveletCompressorBase::ReleaseBuffers() noexcept {
    ReleaseAttributeBuffers();
    floatsAside_.Release();
    bytesAside_.Release();
}

void WaveletCompressorBase::ReleaseAttributeBuffers() noexcept {
    ptrTile.reset();
    ptrGrid.reset();
    ptrOrigGrid.reset();
    ptrLine.reset();
    ptrRow.reset();
    ptrTmp1.reset();
    ptrTmp2.reset();
    ptrNoValueIndex.reset();
    ptrRowInfo.reset();
    ptrStream.reset();
    bufferSide_ = 0;
}

std::size_t WaveletCompressorBase::StoreBufferBytes() const {
    return (bufferSide_ == 0 ? 0 : AttributeBytesForSide(bufferSide_)) + floatsAside_.bytes() + bytesAside_.bytes();
}

void WaveletCompressorBase::ReportFailure(std::int32_t errorCode, bool releaseBuffers) {
    // The buffers go before the modal box opens, so their memory is not held while it waits.
    // ptrPackSource may point into one of them and is cleared next.
    if (releaseBuffers) DeleteBuffer();
    ptrPackSource = nullptr;
    failureReported_ = true;
    ptrException->ErrorCode = errorCode;
    ptrException->PrintMessage();
}

bool WaveletCompressorBase::IsNaN(const float* arr, std::int32_t NumRow, std::int32_t NumColumn) const {
    for (std::int32_t r = 0; r < NumRow; ++r) {
        // The row offset is widened before multiplying, so a large array does not overflow 32-bit
        // arithmetic.
        const float* row = arr + static_cast<std::ptrdiff_t>(r) * NumColumn;
        for (std::int32_t c = 0; c < NumColumn; ++c) {
            if (std::isnan(static_cast<double>(row[c]))) return true;
        }
    }
    return false;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
