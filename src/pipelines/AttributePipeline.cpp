// Attribute tiles: loss-less, all-no-value, non-compressed and compressed
// records. The compressed path codes the whole SPIHT stream once and then
// bisects over its length for a prefix whose decoded grid meets the
// requested mean relative error.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "base/TestHooks.hpp"
#include "coding/SPIHT.hpp"
#include "coding/SPIHTPrefixDecoder.hpp"
#include "lossless/QuantizedGrid.hpp"
#include "pipelines/AccuracySearch.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "transforms/WaveLet2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

constexpr std::int32_t kScalingRange = 65535;
// The scaled coding aims the whole stream's errors at this fraction of the
// target and of the bound, and raises a shift that falls short at most this
// many times in all.
constexpr double kScaledStreamAim = 0.25;
constexpr int kScaleAttempts = 3;
// Shifts stay where 2^-shift and the record's range bound are normal doubles.
constexpr std::int32_t kMaxScaleShift = 1000;
// Below these bits per node a quantized record is held against the wavelet
// record, for bound-only requests and for requests with a target; at or
// above them the search is left out. The wavelet record won up to 1.5 bits
// per node on the shared elevation grids at bounds, up to 2.9 at targets
// (6.1 on a noisy synthetic surface).
constexpr double kBoundWaveletMayWinBits = 2.0;
constexpr double kTargetWaveletMayWinBits = 8.0;

// The record's max for a shift: N x 2^-(shift + 1), so that with min = -max
// the step (max - min) / N is exactly 2^-shift and (min + max) / 2 is 0.
double ScaledRangeBound(std::int32_t shift) { return std::ldexp(static_cast<double>(kScalingRange), -(shift + 1)); }

// Multiplies every coefficient by 2^shift, exactly.
void ScaleCoefficients(double* grid, std::size_t n, std::int32_t shift) {
    const double factor = std::ldexp(1.0, shift);
    for (std::size_t i = 0; i < n; ++i) grid[i] *= factor;
}

// The largest shift that keeps every scaled magnitude below the coder's 2^31.
std::int32_t ScaleShiftLimit(const double* grid, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(grid[i]));
    if (!std::isfinite(largest)) return 0;
    if (largest == 0.0) return kMaxScaleShift;
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest < 2^exponent
    return std::clamp(31 - exponent, 0, kMaxScaleShift);
}

// log2(ratio) rounded up (within one), for a positive finite ratio; a large
// step otherwise.
std::int32_t HalvingsFor(double ratio) {
    if (!(ratio > 0.0)) return 0;
    if (!std::isfinite(ratio)) return kMaxScaleShift;
    int exponent = 0;
    std::frexp(ratio, &exponent);
    return exponent;
}

// Further shift that brings the errors of a whole stream down to the aim.
std::int32_t ScaleShiftStep(const TrialMeasure& whole, const SearchRules& rules, bool byError, bool byBound) {
    std::int32_t step = 0;
    if (byError) step = std::max(step, HalvingsFor(whole.error / (kScaledStreamAim * rules.target)));
    if (byBound) step = std::max(step, HalvingsFor(whole.maxAbsError / (kScaledStreamAim * rules.maxAbsError)));
    return step;
}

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
        lossLessAside_.coded = false;
        lossLessAside_.limitKnown = false;
        if (IsLossLess != 0) {
            PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
            return;
        }
        // The quantized record is the cheap candidate and runs first. The
        // wavelet search is left out where it would not win: on tiles under
        // the minimum size, when the quantized tile is the tile itself (its
        // values on a grid the step keeps), and once the quantized record
        // takes as many bits per node as the wavelet record never beats in
        // measurements (fine targets; for bounds alone the wavelet must code
        // every coefficient finely enough for the largest error, and only
        // at loose bounds, where both are short, does it win).
        const lossless::Quantized quantized = QuantizeForRequest(tile);
        const bool haveQuantized = !quantized.payload.empty();
        const bool boundOnly = MaxAbsError > 0.0 && !(rel_err > 0.0);
        const double waveletMayWinBits = boundOnly ? kBoundWaveletMayWinBits : kTargetWaveletMayWinBits;
        const bool waveletMayWin = !haveQuantized || 8.0 * static_cast<double>(quantized.payload.size()) <
                                                         waveletMayWinBits * static_cast<double>(TileNodes());
        if (rows < MinTileSize || cols < MinTileSize) {
            PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
            if (!FailureReported() && haveQuantized)
                KeepQuantizedIfSmaller(quantized, out, ActualBufSize, ratioOut, PercentError);
            return;
        }
        if (haveQuantized && (quantized.exact || !waveletMayWin)) {
            KeepQuantized(quantized, out, ActualBufSize, ratioOut, PercentError);
            if (FailureReported()) return;
            // An exact quantized tile is the loss-less payload of its grid,
            // its no-value nodes as exceptions: the loss-less record (float
            // planes, the slow part) is not coded to compare.
            if (quantized.exact) return;
            KeepLossLessIfSmaller(tile, out, 0, LossLessCheck::WhenItMayBeSmaller, ActualBufSize, ratioOut,
                                  PercentError);
            return;
        }
        PackAttributeWavelet(tile, out, ActualBufSize, ratioOut, PercentError);
        if (!FailureReported() && haveQuantized)
            KeepQuantizedIfSmaller(quantized, out, ActualBufSize, ratioOut, PercentError);
    });
}

lossless::Quantized WaveletCompressor2D::QuantizeForRequest(const float* tile) {
    const lossless::QuantizationRequest request{MaxAbsError > 0.0 ? MaxAbsError : 0.0, rel_err > 0.0 ? rel_err : 0.0};
    if (!QuantizedRecords || (request.maxAbsError == 0.0 && request.meanRelativeError == 0.0)) return {};
    std::vector<std::uint8_t> marks(TileNodes());
    MarkNoValueNodes(tile, marks.data());
    const bool anyMarker = std::find(marks.begin(), marks.end(), std::uint8_t{1}) != marks.end();
    return lossless::QuantizeTile(tile, anyMarker ? marks.data() : nullptr, NoValue, NumTileRow, NumTileColumn,
                                  request);
}

void WaveletCompressor2D::KeepQuantized(const lossless::Quantized& quantized, std::uint8_t* out,
                                        std::uint32_t& ActualBufSize, double& ratioOut, double& PercentError) {
    SaveTile_LossLessPayload(quantized.payload, out, ActualBufSize);
    if (FailureReported()) return;
    ratioOut = 4.0 * static_cast<double>(TileNodes()) / ActualBufSize;
    CompressRatio = ratioOut;
    PercentError = 100.0 * quantized.meanRelativeError;
    NumNoValue = 0;
    AlignNumNodes = 0;
}

void WaveletCompressor2D::KeepQuantizedIfSmaller(const lossless::Quantized& quantized, std::uint8_t* out,
                                                 std::uint32_t& ActualBufSize, double& ratioOut, double& PercentError) {
    if (record::AttributeLossLessRecordSize(quantized.payload.size()) >= ActualBufSize) return;
    KeepQuantized(quantized, out, ActualBufSize, ratioOut, PercentError);
}

void WaveletCompressor2D::PackAttributeWavelet(const float* tile, std::uint8_t* out, std::uint32_t& ActualBufSize,
                                               double& ratioOut, double& PercentError) {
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
    const auto nodes = static_cast<std::int32_t>(AlignNumNodes);
    WaveLet2D wavelet(ptrGrid.get(), AlignNumTileRow, AlignNumTileColumn, rel_err, ptrTmp1.get(), ptrTmp2.get());
    TargetErr = rel_err;
    const std::int32_t N = kScalingRange;
    // The coefficients are coded as they are, or multiplied by 2^shift
    // (shift > 0, the record's useScale), with min = -max and max such
    // that ScalingBack's step (max - min) / N is exactly 2^-shift.
    std::int32_t shift = 0;
    double min = 0.0;
    double max = 0.0;
    useScale = 0;

    wavelet.Analysis2D(ptrGrid.get(), false);
    const std::size_t streamCapacity = 8 * std::size_t{AlignNumNodes};
    // Trials rebuild their prefix grids from the events recorded while
    // coding, and the record takes its bytes from the stream coded here.
    // Decoding each trial and coding again is the fallback when the
    // records cannot be held, and what a test probe asks for.
    SearchProbe* const probe = InstalledSearchProbe();
    SPIHTPrefixDecoder& prefixes = planeBuffers_.prefixes;  // works in the memory of the last search
    std::int32_t F = 0;
    bool incremental = false;
    // Codes the coefficients in ptrGrid into ptrStream; F is the stream's
    // length. A status other than Ok: coefficients the coder cannot
    // represent (huge or not finite).
    const auto codeStream = [&]() -> CodingStatus {
        CodingStatus coded = NoMemory;
        if (probe == nullptr || !probe->fromScratch) {
            coded = prefixes.Encode(ptrGrid.get(), side, side, levels, ptrStream.get(),
                                    static_cast<std::int32_t>(streamCapacity), F);
        }
        incremental = coded == Ok;
        if (coded == NoMemory) {
            // Trials decoding from scratch may read past the end of a
            // short stream: those bytes are zero.
            std::memset(ptrStream.get(), 0, streamCapacity);
            coded = SPIHT::SPIHTEncodeDWT(ptrGrid.get(), side, side, levels, ptrStream.get(),
                                          static_cast<std::int32_t>(streamCapacity), F);
        }
        if (coded == NoMemory) throw std::bad_alloc();
        return coded;
    };
    if (codeStream() != Ok) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);

    // The search judges the mean relative error when a target is set
    // (or when no bound is: lossy mode with rel_err 0 then keeps the
    // whole stream), and the largest absolute error when a bound is.
    const bool bounded = MaxAbsError > 0.0;
    const bool judgesError = TargetErr > 0.0 || !bounded;
    const SearchRules rules{TargetErr, judgesError ? SearchStop::InBandOrNarrowBracket : SearchStop::NarrowBracket,
                            bounded ? MaxAbsError : 0.0, judgesError};
    // The tile decoded from the first `length` bytes, and its errors
    // over the tile's valid nodes: padding and the values that filled
    // the markers are not the caller's data. Scaled coefficients are
    // scaled back first, as the reader does.
    const auto trial = [&](std::int32_t length) -> std::optional<TrialMeasure> {
        // A prefix the decoder refuses leaves the cleared grid. The
        // replayed coefficients go into the inverse without a copy.
        const double* coefficients = incremental ? prefixes.PrefixGrid(length) : nullptr;
        if (coefficients == nullptr) {
            std::fill_n(ptrGrid.get(), AlignNumNodes, 0.0);
            if (!incremental) SPIHT::SPIHTDecodeDWT(ptrGrid.get(), side, side, levels, ptrStream.get(), length);
            coefficients = ptrGrid.get();
        }
        if (shift > 0) {
            SPIHT::ScalingBack(coefficients, ptrGrid.get(), nodes, min, max, static_cast<std::uint32_t>(N));
            coefficients = ptrGrid.get();
        }
        if (coefficients == ptrGrid.get()) {
            wavelet.Synthesis2D(ptrGrid.get());
        } else {
            wavelet.Synthesis2D(coefficients, ptrGrid.get());
        }
        const ValidNodeError e = CalcValidNodeError(ptrOrigGrid.get(), ptrGrid.get(), bounded);
        return TrialMeasure{e.meanRelative, e.maxAbsolute};
    };
    // Every trial runs, so the search always ends; it keeps the length
    // that ended it in the band, else the upper end of its bracket.
    const SearchEnd end = *SearchStreamLength(F, rules, trial);
    std::int32_t chosen = end.inBand ? end.tried : end.hi;
    // What the kept length measured, when a trial judged it.
    TrialMeasure achieved{end.error, end.maxAbsError};
    if (!end.inBand && end.atHi) achieved = *end.atHi;
    bool judged = end.inBand || end.atHi.has_value();
    // Without a bound, a last trial's error above ErrMargin x TargetErr
    // keeps the whole stream.
    bool wholeStream = !bounded && end.error > ErrMargin * TargetErr;
    if (wholeStream) {
        chosen = F;
        judged = false;
    }
    // A kept length that no trial judged is the whole stream; it is
    // measured once. A tile whose whole stream misses the request is
    // coded scaled, when a scaling can help.
    const bool scalingHelps = TargetErr > 0.0 || bounded;
    if (!judged && scalingHelps) {
        achieved = *trial(F);
        judged = true;
    }
    bool scaledSearch = false;
    if (scalingHelps && !rules.Meets(achieved)) {
        // The scaled coding: the shift is estimated from the whole
        // stream's errors, which fall by half with each step of it, so
        // that the whole scaled stream lies well within the request; a
        // shift that falls short is raised a few times, as far as the
        // coder's magnitude limit allows. A tile that no shift serves
        // is stored loss-less.
        std::copy_n(ptrOrigGrid.get(), AlignNumNodes, ptrGrid.get());
        wavelet.Analysis2D(ptrGrid.get(), false);
        const std::int32_t limit = ScaleShiftLimit(ptrGrid.get(), AlignNumNodes);
        TrialMeasure whole = achieved;
        bool met = false;
        for (int attempt = 0; attempt < kScaleAttempts && !met; ++attempt) {
            const std::int32_t wanted = shift + std::max(1, ScaleShiftStep(whole, rules, TargetErr > 0.0, bounded));
            const std::int32_t next = std::min(wanted, limit);
            if (next <= shift) break;
            if (attempt > 0) {
                std::copy_n(ptrOrigGrid.get(), AlignNumNodes, ptrGrid.get());
                wavelet.Analysis2D(ptrGrid.get(), false);
            }
            shift = next;
            max = ScaledRangeBound(shift);
            min = -max;
            ScaleCoefficients(ptrGrid.get(), AlignNumNodes, shift);
            if (codeStream() != Ok) break;
            whole = *trial(F);
            met = rules.Meets(whole);
        }
        if (!met) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
        wholeStream = false;
        const SearchEnd scaledEnd = *SearchStreamLength(F, rules, trial);
        chosen = scaledEnd.inBand ? scaledEnd.tried : scaledEnd.atHi ? scaledEnd.hi : F;
        achieved = scaledEnd.inBand ? TrialMeasure{scaledEnd.error, scaledEnd.maxAbsError}
                   : scaledEnd.atHi ? *scaledEnd.atHi
                                    : whole;
        useScale = 1;
        scaledSearch = true;
    }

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
    // stream coded above, or (fallback) the grid transformed (and scaled)
    // and coded again, as the coefficients are the same.
    bool transformedAgain = false;
    const auto save = [&](std::int32_t budget) {
        if (incremental) {
            SaveTile_Compression(ptrStream.get(), F, out, min, max, N, useScale, static_cast<std::uint32_t>(budget),
                                 ActualBufSize);
            return;
        }
        if (!transformedAgain) {
            wavelet.Analysis2D(ptrOrigGrid.get(), false);
            if (shift > 0) ScaleCoefficients(ptrOrigGrid.get(), AlignNumNodes, shift);
            transformedAgain = true;
        }
        SaveTile_Compression(ptrOrigGrid.get(), out, min, max, N, useScale, static_cast<std::uint32_t>(budget),
                             ActualBufSize);
    };
    if (!fits(chosen)) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
    PercentError = judged ? 100.0 * achieved.error : 0.0;
    save(chosen);
    if (FailureReported()) return;
    ratioOut = rawBytes / ActualBufSize;
    CompressRatio = ratioOut;
    // A compressed record gives way to the loss-less one when that is
    // not larger.
    // The estimate of the loss-less size does not serve the scaled and
    // bounded records (integer grids held as floats fool it), so those
    // are always held against the loss-less record itself.
    const LossLessCheck check = scaledSearch || bounded ? LossLessCheck::Always : LossLessCheck::WhenItMayBeSmaller;
    const auto keepSmaller = [&] { KeepLossLessIfSmaller(tile, out, 0, check, ActualBufSize, ratioOut, PercentError); };
    if (wholeStream) return keepSmaller();
    // A scaled or bounded record that is not smaller than the raw tile
    // gives way to the loss-less one; it alone meets the request.
    if (scaledSearch || bounded) {
        if (!(ratioOut > 1.0)) return PackAttributeLossLess(tile, out, ActualBufSize, ratioOut, PercentError);
        return keepSmaller();
    }
    if (ratioOut > 1.0) {
        NumNoValue = 0;
        AlignNumTileRow = 0;
        AlignNumTileColumn = 0;
        AlignNumNodes = 0;
        CompressRatio = 0.0;
        return keepSmaller();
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
        return;
    }
    keepSmaller();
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
                    SPIHT::ScalingBack(ptrGrid.get(), ptrGrid.get(), static_cast<std::int32_t>(AlignNumNodes), min, max,
                                       static_cast<std::uint32_t>(N));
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
