// Attribute tiles: loss-less, all-no-value, non-compressed and compressed
// records. The compressed path codes the whole SPIHT stream once and then
// bisects over its length for a prefix whose decoded grid meets the
// requested mean relative error.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "base/TestHooks.hpp"
#include "coding/SPIHT.hpp"
#include "coding/SPIHTPrefixDecoder.hpp"
#include "pipelines/AccuracySearch.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "transforms/WaveLet2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

constexpr std::int32_t kScalingRange = 65535;

}  // namespace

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

void WaveletCompressor2D::FillAlignedGrid() {
    const std::size_t side = AlignNumTileColumn;
    const std::size_t rows = NumTileRow;
    const std::size_t cols = NumTileColumn;
    for (std::size_t r = 0; r < rows; ++r) {
        const float* src = &ptrTile[r * cols];
        double* dst = &ptrGrid[r * side];
        for (std::size_t c = 0; c < cols; ++c) dst[c] = static_cast<double>(src[c]);
        // The grid may hold an earlier tile: the margin is cleared, not assumed.
        std::fill(dst + cols, dst + side, 0.0);
    }
    // Rows below the tile repeat its last grid row, right margin of zeros included.
    std::copy_n(&ptrGrid[(rows - 1) * side], side, ptrLine.get());
    for (std::size_t r = rows; r < AlignNumTileRow; ++r) std::copy_n(ptrLine.get(), side, &ptrGrid[r * side]);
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
        std::int32_t levels = 0;
        AlignSize(NumTileRow, NumTileColumn, AlignNumTileRow, AlignNumTileColumn, levels);
        scales = levels;
        AlignNumNodes = AlignNumTileRow * AlignNumTileColumn;
        const double rawBytes = 4.0 * static_cast<double>(TileNodes());

        std::copy_n(tile, TileNodes(), ptrTile.get());
        const std::uint8_t cleaned = CleanNoValue(ptrTile.get());
        if (cleaned == 0) return;  // reported by CleanNoValue
        if (cleaned == 2) {
            typeArch = AllNoValue;
            SaveTile_AllNodeIsNoValue(out, ActualBufSize);
            PercentError = 0.0;
            ratioOut = rawBytes / ActualBufSize;
            return;
        }

        FillAlignedGrid();
        std::copy_n(ptrGrid.get(), AlignNumNodes, ptrOrigGrid.get());
        const auto side = static_cast<std::int32_t>(AlignNumTileRow);
        WaveLet2D wavelet(ptrGrid.get(), AlignNumTileRow, AlignNumTileColumn, rel_err, ptrTmp1.get(), ptrTmp2.get());
        TargetErr = rel_err;
        const double min = 0.0;
        const double max = 0.0;
        const std::int32_t N = kScalingRange;

        wavelet.Analysis2D(ptrGrid.get(), false);
        const std::size_t streamCapacity = 8 * std::size_t{AlignNumNodes};
        // Trials rebuild their prefix grids from the events recorded while
        // coding, and the record takes its bytes from the stream coded here.
        // Decoding each trial and coding again is the fallback when the
        // records cannot be held, and what a test probe asks for.
        SearchProbe* const probe = InstalledSearchProbe();
        SPIHTPrefixDecoder& prefixes = planeBuffers_.prefixes;  // works in the memory of the last search
        std::int32_t F = 0;
        CodingStatus coded = NoMemory;
        if (probe == nullptr || !probe->fromScratch) {
            coded = prefixes.Encode(ptrGrid.get(), side, side, levels, ptrStream.get(),
                                    static_cast<std::int32_t>(streamCapacity), F);
        }
        const bool incremental = coded == Ok;
        if (coded == NoMemory) {
            // Trials decoding from scratch may read past the end of a short
            // stream: those bytes are zero.
            std::memset(ptrStream.get(), 0, streamCapacity);
            coded = SPIHT::SPIHTEncodeDWT(ptrGrid.get(), side, side, levels, ptrStream.get(),
                                          static_cast<std::int32_t>(streamCapacity), F);
        }
        if (coded == NoMemory) throw std::bad_alloc();
        if (coded != Ok) {
            // Coefficients the coder cannot represent (huge or not finite).
            PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
            return;
        }

        // The tile decoded from the first `length` bytes, and its mean
        // relative error over the tile's valid nodes: padding and the values
        // that filled the markers are not the caller's data.
        const auto trial = [&](std::int32_t length) -> std::optional<double> {
            // A prefix the decoder refuses leaves the cleared grid. The
            // replayed coefficients go into the inverse without a copy.
            if (const double* coefficients = incremental ? prefixes.PrefixGrid(length) : nullptr) {
                wavelet.Synthesis2D(coefficients, ptrGrid.get());
            } else {
                std::fill_n(ptrGrid.get(), AlignNumNodes, 0.0);
                if (!incremental) SPIHT::SPIHTDecodeDWT(ptrGrid.get(), side, side, levels, ptrStream.get(), length);
                wavelet.Synthesis2D(ptrGrid.get());
            }
            return CalcValidNodeError(ptrOrigGrid.get(), ptrGrid.get(), false).meanRelative;
        };
        // Every trial runs, so the search always ends; it keeps the length
        // that ended it in the band, else the upper end of its bracket.
        const SearchRules rules{TargetErr, SearchStop::InBandOrNarrowBracket};
        const SearchEnd end = *SearchStreamLength(F, rules, trial);
        const std::int32_t chosen = end.inBand ? end.tried : end.hi;
        const double e = end.error;

        typeArch = Compression;
        ActualBufSize = 0;
        // A record must fit the host's buffer; a stream that fills its whole
        // first budget cannot, and such a tile is stored loss-less instead.
        // Everything but the stream depends only on the tile's markers, so the
        // index block is coded once for all the checks.
        const std::size_t recordWithoutStream = CompressionRecordSize(0);
        auto fits = [&](std::int32_t budget) {
            return recordWithoutStream + static_cast<std::size_t>(std::min(budget, F)) <= RecordCapacity();
        };
        // The record of the stream's first `budget` bytes: copied from the
        // stream coded above, or (fallback) the grid transformed and coded
        // again, as the coefficients are the same.
        bool transformedAgain = false;
        const auto save = [&](std::int32_t budget) {
            if (incremental) {
                SaveTile_Compression(ptrStream.get(), F, out, min, max, N, useScale,
                                     static_cast<std::uint32_t>(budget), ActualBufSize);
                return;
            }
            if (!transformedAgain) {
                wavelet.Analysis2D(ptrOrigGrid.get(), false);
                transformedAgain = true;
            }
            SaveTile_Compression(ptrOrigGrid.get(), out, min, max, N, useScale, static_cast<std::uint32_t>(budget),
                                 ActualBufSize);
        };
        if (e > ErrMargin * TargetErr) {
            if (!fits(F)) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
            save(F);
            if (FailureReported()) return;
            ratioOut = rawBytes / ActualBufSize;
            CompressRatio = ratioOut;
            PercentError = 0.0;
            return;
        }

        if (!fits(chosen)) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
        PercentError = 100.0 * e;
        save(chosen);
        if (FailureReported()) return;
        ratioOut = rawBytes / ActualBufSize;
        CompressRatio = ratioOut;
        if (ratioOut > 1.0) {
            NumNoValue = 0;
            AlignNumTileRow = 0;
            AlignNumTileColumn = 0;
            AlignNumNodes = 0;
            CompressRatio = 0.0;
            return;
        }

        PercentError = 0.0;
        if (!fits(F)) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
        save(F);
        if (FailureReported()) return;
        ratioOut = rawBytes / ActualBufSize;
        CompressRatio = ratioOut;
        if (ratioOut < 1.0) {
            typeArch = NonCompression;
            SaveTile_NonCompression(tile, out, ActualBufSize);
            CompressRatio = 1.0;
        }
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
            case Compression: {
                AlignNumNodes = AlignNumTileRow * AlignNumTileColumn;
                double min = 0.0;
                double max = 0.0;
                std::int32_t N = 0;
                std::uint8_t scaled = 0;
                ReadTile_Compression(in, recordSize, ptrGrid.get(), min, max, N, scaled);
                if (RecordRejected() || FailureReported()) return;
                WaveLet2D wavelet(ptrGrid.get(), AlignNumTileRow, AlignNumTileColumn, 0.0, ptrTmp1.get(),
                                  ptrTmp2.get());
                if (scaled != 0) {
                    SPIHT::ScalingBack(ptrGrid.get(), ptrGrid.get(), static_cast<std::int32_t>(AlignNumNodes), min,
                                       max, static_cast<std::uint32_t>(N));
                }
                wavelet.Transform_2D(-1, ptrGrid.get());
                const std::size_t side = AlignNumTileColumn;
                for (std::size_t r = 0; r < NumTileRow; ++r) {
                    for (std::size_t c = 0; c < NumTileColumn; ++c) {
                        out[r * NumTileColumn + c] = static_cast<float>(ptrGrid[r * side + c]);
                    }
                }
                RestoreNoValue(out);
                return;
            }
            case LossLess:
            case LossLessAllNoValue:
                ReadTile_LossLess(in, recordSize, out);
                return;
            default:
                RejectRecord();
                return;
        }
    });
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
