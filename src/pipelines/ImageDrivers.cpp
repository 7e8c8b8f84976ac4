// Gray-scale, semantic byte and RGBA tiles: loss-less and wavelet-coded
// records.
#include "pipelines/WaveletCompressor2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

void WaveletCompressor2D::PackBytesLossLess(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                            std::uint32_t cols, std::uint32_t channels,
                                            std::uint32_t& ActualBufSize, double& ratioOut, double& PercentError) {
    NumTileRow = rows;
    NumTileColumn = cols;
    SaveTile_LossLess(tile, out, ActualBufSize);
    if (FailureReported()) return;
    ratioOut = static_cast<double>(channels) * rows * cols / ActualBufSize;
    PercentError = 0.0;
    NumNoValue = 0;
    AlignNumTileRow = 0;
    AlignNumTileColumn = 0;
    AlignNumNodes = 0;
}

void WaveletCompressor2D::PackTile_GrayScale(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                             std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                             double& PercentError) {
    // The wavelet-coded record arrives with the image compressor; until then
    // every tile is stored loss-less, which meets any error target.
    Guarded([&] { PackBytesLossLess(tile, out, rows, cols, 1, ActualBufSize, ratioOut, PercentError); });
}

void WaveletCompressor2D::PackTile_SemanticByte(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                                std::uint32_t cols, std::uint32_t& ActualBufSize,
                                                double& ratioOut, double& PercentError) {
    Guarded([&] { PackBytesLossLess(tile, out, rows, cols, 1, ActualBufSize, ratioOut, PercentError); });
}

void WaveletCompressor2D::PackTile_ImageRGBA(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                             std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                             double& PercentError) {
    Guarded([&] { PackBytesLossLess(tile, out, rows, cols, 4, ActualBufSize, ratioOut, PercentError); });
}

void WaveletCompressor2D::UnpackBytes(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint8_t kind = 0;
    ObjectsEnum layerType{};
    std::int32_t levels = 0;
    if (GetTileParams(in, recordSize, rows, cols, kind, layerType, levels) == 0) return RejectRecord();
    switch (typeArch) {
        case AllNoValue:
            ReadTile_AllNodeIsNoValue(in, recordSize, out);
            return;
        case LossLess:
        case LossLessAllNoValue:
            ReadTile_LossLess(in, recordSize, out);
            return;
        default:
            // Wavelet-coded records need the image compressor; image layers
            // never carry raw records; other kinds are unknown.
            RejectRecord();
            return;
    }
}

void WaveletCompressor2D::UnpackTile_GrayScale(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    Guarded([&] { UnpackBytes(in, recordSize, out); });
}

void WaveletCompressor2D::UnpackTile_SemanticByte(const std::uint8_t* in, std::size_t recordSize,
                                                  std::uint8_t* out) {
    Guarded([&] { UnpackBytes(in, recordSize, out); });
}

void WaveletCompressor2D::UnpackTile_ImageRGBA(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    Guarded([&] { UnpackBytes(in, recordSize, out); });
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
