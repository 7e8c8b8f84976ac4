// Attribute tiles: loss-less, all-no-value, non-compressed and compressed
// records.
#include <algorithm>

#include "pipelines/WaveletCompressor2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

void WaveletCompressor2D::PackAttributeLossLess(const float* tile, std::uint8_t* out, std::uint32_t& ActualBufSize,
                                                double& ratioOut, double& PercentError) {
    const double raw = 4.0 * static_cast<double>(TileNodes());
    SaveTile_LossLess(tile, out, ActualBufSize);
    if (FailureReported()) return;
    ratioOut = raw / ActualBufSize;
    PercentError = 0.0;
    CompressRatio = ratioOut;
    if (!(ratioOut > 1.0)) {
        typeArch = NonCompression;
        SaveTile_NonCompression(tile, out, ActualBufSize);
        CompressRatio = 1.0;
    }
    NumNoValue = 0;
    AlignNumNodes = 0;
}

void WaveletCompressor2D::PackTile_Attribute(const float* tile, std::uint8_t* out, std::uint32_t rows,
                                             std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                             double& PercentError) {
    Guarded([&] {
        NumTileRow = rows;
        NumTileColumn = cols;
        UnpackErr = 0;
        if (IsLossLess != 0 || rows < MinTileSize || cols < MinTileSize) {
            PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
            return;
        }
        AlignSize(NumTileRow, NumTileColumn, AlignNumTileRow, AlignNumTileColumn, scales);
        AlignNumNodes = AlignNumTileRow * AlignNumTileColumn;

        std::copy_n(tile, TileNodes(), ptrTile.get());
        const std::uint8_t cleaned = CleanNoValue(ptrTile.get());
        if (cleaned == 0) return;  // reported by CleanNoValue
        if (cleaned == 2) {
            typeArch = AllNoValue;
            SaveTile_AllNodeIsNoValue(out, ActualBufSize);
            PercentError = 0.0;
            ratioOut = 4.0 * static_cast<double>(TileNodes()) / ActualBufSize;
            return;
        }
        // The wavelet path arrives with the attribute transform; until then
        // lossy tiles are stored loss-less, which meets any error target.
        PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
    });
}

void WaveletCompressor2D::UnpackTile_Attribute(const std::uint8_t* in, std::size_t recordSize, float* out) {
    Guarded([&] {
        std::uint32_t rows = 0;
        std::uint32_t cols = 0;
        float noValue = 0.0f;
        ObjectsEnum layerType{};
        std::int32_t levels = 0;
        if (GetTileParams(in, recordSize, rows, cols, noValue, layerType, levels) == 0) return RejectRecord();
        AlignSize(NumTileRow, NumTileColumn, AlignNumTileRow, AlignNumTileColumn, levels);
        switch (typeArch) {
            case NonCompression:
                std::fill_n(ptrTile.get(), TileNodes(), 0.0f);
                ReadTile_NonCompression(in, recordSize, ptrTile.get());
                if (RecordRejected() || FailureReported()) return;
                std::copy_n(ptrTile.get(), TileNodes(), out);
                return;
            case AllNoValue:
                ReadTile_AllNodeIsNoValue(in, recordSize, out);
                return;
            case LossLess:
            case LossLessAllNoValue:
                ReadTile_LossLess(in, recordSize, out);
                return;
            default:
                // Compressed records need the wavelet path; other kinds are unknown.
                RejectRecord();
                return;
        }
    });
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
