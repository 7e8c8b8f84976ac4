// Gray-scale, semantic byte and RGBA tiles: loss-less and wavelet-coded
// records.
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/TestHooks.hpp"
#include "codec/TileMeasure.hpp"
#include "pipelines/AccuracySearch.hpp"
#include "pipelines/Compressor_2D.hpp"
#include "pipelines/WaveletCompressor2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// Fields behind the common header of a wavelet-coded image record: scales,
// the record length, for RGBA the lengths of the Y, Cb, Cr and A streams,
// then the wavelet type.
constexpr std::size_t kOffsetScales = 22;
constexpr std::size_t kOffsetActualSize = 26;
constexpr std::size_t kOffsetStreamLengths = 30;
// Records are written with Daub97 and the 8-bit level shift; readers decode
// type 0 with Butterwort.
constexpr std::int32_t kWaveletType = 1;
constexpr bool kUseShift = true;
// Budgets of the Cb, Cr and A streams relative to the kept Y stream.
constexpr double kChannelRatio = 0.055;

constexpr std::uint32_t kRGBAChannels = 4;
// The targets of an RGBA tile coded again because its decoded colours miss
// the promise, as divisors of rel_err times kSearchBandHigh: the first just
// below the request, the second well below it.
constexpr double kTighterLumaSteps[] = {1.01, 2.0};

std::size_t CompressedHeaderSize(std::uint32_t channels) {
    return channels == kRGBAChannels ? record::kRGBACompressionHeaderSize : record::kImageCompressionHeaderSize;
}

}  // namespace

void WaveletCompressor2D::PackBytesLossLess(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                            std::uint32_t cols, std::uint32_t channels, std::uint32_t& ActualBufSize,
                                            double& ratioOut, double& PercentError) {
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

void WaveletCompressor2D::PackImageCompressed(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                              std::uint32_t cols, std::uint32_t channels, std::uint32_t& ActualBufSize,
                                              double& ratioOut, double& PercentError) {
    lossLessAside_.coded = false;
    lossLessAside_.limitKnown = false;
    CodeImageRecord(tile, out, rows, cols, channels, rel_err, ActualBufSize, ratioOut, PercentError);
    if (channels == kRGBAChannels && !FailureReported()) {
        KeepLumaPromise(tile, out, rows, cols, ActualBufSize, ratioOut, PercentError);
    }
}

bool WaveletCompressor2D::RecordKeepsLumaPromise(const std::uint8_t* tile, const std::uint8_t* out,
                                                 std::uint32_t ActualBufSize) {
    if (typeArch != Compression) return true;
    const std::size_t pixels = TileNodes();
    std::uint8_t* const decoded = lumaCheck_.Reserve(kRGBAChannels * pixels);
    UnpackImageCompressed(out, ActualBufSize, decoded);
    if (FailureReported()) return false;
    return Core::SpatialAPI::LumaMeanRelativeError(tile, decoded, pixels) <= kSearchBandHigh * rel_err;
}

void WaveletCompressor2D::KeepLumaPromise(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                          std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                          double& PercentError) {
    if (!(rel_err > 0.0) || RecordKeepsLumaPromise(tile, out, ActualBufSize)) return;
    for (const double step : kTighterLumaSteps) {
        if (FailureReported()) return;
        CodeImageRecord(tile, out, rows, cols, kRGBAChannels, rel_err / (step * kSearchBandHigh), ActualBufSize,
                        ratioOut, PercentError);
        if (FailureReported() || RecordKeepsLumaPromise(tile, out, ActualBufSize)) return;
    }
    if (FailureReported()) return;
    if (lossLessAside_.coded && lossLessAside_.size != 0) {
        return KeepLossLessAside(out, kRGBAChannels, ActualBufSize, ratioOut, PercentError);
    }
    PackBytesLossLess(tile, out, rows, cols, kRGBAChannels, ActualBufSize, ratioOut, PercentError);
}

void WaveletCompressor2D::CodeImageRecord(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                          std::uint32_t cols, std::uint32_t channels, double relErr,
                                          std::uint32_t& ActualBufSize, double& ratioOut, double& PercentError) {
    ActualBufSize = 0;
    NumTileRow = rows;
    NumTileColumn = cols;
    typeArch = Compression;
    const std::size_t headerSize = CompressedHeaderSize(channels);
    const auto hs = static_cast<std::int32_t>(headerSize);
    const std::size_t capacity = RecordCapacity();
    const std::size_t bound = Compressor_2D::RecordBound(cols, rows, hs, channels);
    // A tile of at most 8 x 8 pixels pads to a grid whose stream may be
    // longer than the tile's output buffer: it is coded aside and kept when
    // the record fits.
    Buffer<std::uint8_t> aside;
    std::uint8_t* target = out;
    if (bound > capacity) {
        aside = AllocateUninitialized<std::uint8_t>(bound);
        target = aside.get();
    }
    ByteWriter w(target, target == out ? capacity : bound);
    WriteCommonHeader(w);
    w.I32(0);  // scales
    w.U32(0);  // actual_size
    if (channels == kRGBAChannels) {
        for (int k = 0; k < 4; ++k) w.I32(0);  // stream lengths
    }
    w.I32(kWaveletType);

    Compressor_2D compressor(planeBuffers_);
    // The lossy record is held against the loss-less one unless the estimate
    // clears it (KeepLossLessIfSmaller). Once the search shows the lossy
    // record longer than the estimate clears, the loss-less record is
    // coded, and once the lossy record cannot be shorter than that, the
    // compression stops: the loss-less record is kept either way. A tile
    // coded aside (the record may not fit) is compressed to the end.
    const SearchProbe* const probe = InstalledSearchProbe();
    if (target == out && (probe == nullptr || !probe->lossyToTheEnd)) {
        const std::optional<std::uint64_t> clears = LossyClearanceLimit(tile, rows, cols, channels);
        lossLessAside_.limitKnown = true;
        lossLessAside_.limit = clears;
        compressor.GiveUpWhen([this, tile, channels, clears](std::size_t least) {
            if (clears.has_value() && least <= *clears) return false;
            const std::uint32_t size = CodeLossLessAside(tile, channels);
            return FailureReported() || (size != 0 && least >= size);
        });
    }
    std::int32_t levels = 0;
    std::uint32_t actual = 0;
    std::int32_t lengths[4] = {0, 0, 0, 0};
    std::int32_t status = 0;
    if (channels == kRGBAChannels) {
        // The compressor converts the pixels to Y, Cb, Cr, A in place; the
        // caller's tile must come back untouched, so it codes a copy.
        const std::size_t bytes = TileNodes() * kRGBAChannels;
        std::uint8_t* const pixels = planeBuffers_.pixels.Reserve(bytes);
        std::memcpy(pixels, tile, bytes);
        status = compressor.CompressRGBA(pixels, target, hs, cols, rows, kWaveletType, relErr, actual, kChannelRatio,
                                         kChannelRatio, kChannelRatio, lengths[0], lengths[1], lengths[2], lengths[3],
                                         levels, kUseShift);
    } else if (record::IsSemanticByteLayer(LayerType)) {
        status = compressor.CompressSemanticByte(tile, target, hs, cols, rows, kWaveletType, relErr, &actual, levels,
                                                 kUseShift);
    } else {
        status = compressor.CompressGrayScale(tile, target, hs, cols, rows, kWaveletType, relErr, &actual, levels,
                                              kUseShift);
    }
    if (status == Compressor_2D::kGaveUp) {
        if (FailureReported()) return;
        return KeepLossLessAside(out, channels, ActualBufSize, ratioOut, PercentError);
    }
    // A tile that could not be coded is a failure of the call, never a record.
    if (status != 0) return ReportFailure(4);
    if (actual > w.capacity()) throw std::length_error("image record larger than its bound");

    w.PutI32At(kOffsetScales, levels);
    w.PutU32At(kOffsetActualSize, actual);
    if (channels == kRGBAChannels) {
        for (std::size_t k = 0; k < 4; ++k) w.PutI32At(kOffsetStreamLengths + 4 * k, lengths[k]);
    }
    record::SealHeader(target, headerSize);
    if (target != out) {
        if (actual > capacity) {
            return PackBytesLossLess(tile, out, rows, cols, channels, ActualBufSize, ratioOut, PercentError);
        }
        std::memcpy(out, target, actual);
    }
    ActualBufSize = actual;
    // A plane whose whole stream misses the target, and any tile whose
    // loss-less record is not larger, is stored loss-less.
    const bool missed = channels != kRGBAChannels && !compressor.LastPlaneMetTarget();
    KeepLossLessIfSmaller(tile, out, channels, missed ? LossLessCheck::Instead : LossLessCheck::WhenItMayBeSmaller,
                          ActualBufSize, ratioOut, PercentError);
}

void WaveletCompressor2D::PackTile_GrayScale(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                             std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                             double& PercentError) {
    Guarded([&] {
        if (IsLossLess) return PackBytesLossLess(tile, out, rows, cols, 1, ActualBufSize, ratioOut, PercentError);
        PackImageCompressed(tile, out, rows, cols, 1, ActualBufSize, ratioOut, PercentError);
    });
}

void WaveletCompressor2D::PackTile_SemanticByte(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                                std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                                double& PercentError) {
    Guarded([&] {
        if (IsLossLess) return PackBytesLossLess(tile, out, rows, cols, 1, ActualBufSize, ratioOut, PercentError);
        PackImageCompressed(tile, out, rows, cols, 1, ActualBufSize, ratioOut, PercentError);
    });
}

void WaveletCompressor2D::PackTile_ImageRGBA(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows,
                                             std::uint32_t cols, std::uint32_t& ActualBufSize, double& ratioOut,
                                             double& PercentError) {
    Guarded([&] {
        if (IsLossLess || cols < MinTileSize || rows < MinTileSize) {
            return PackBytesLossLess(tile, out, rows, cols, kRGBAChannels, ActualBufSize, ratioOut, PercentError);
        }
        PackImageCompressed(tile, out, rows, cols, kRGBAChannels, ActualBufSize, ratioOut, PercentError);
    });
}

void WaveletCompressor2D::UnpackImageCompressed(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    const bool rgba = LayerType == ObjectsEnum::ImageRGBA;
    ByteReader r(in, recordSize);
    r.Seek(record::kOffsetHeaderSize);
    const std::int32_t headerSize = r.I32();  // 22 .. recordSize, checked with the header
    r.Seek(kOffsetScales);
    const std::int32_t levels = r.I32();
    const std::uint32_t actual = r.U32();
    std::int32_t lengths[4] = {0, 0, 0, 0};
    if (rgba) {
        for (std::int32_t& length : lengths) length = r.I32();
    }
    const std::int32_t waveletType = r.I32();
    // The record must hold the length it claims; the compressor checks the
    // streams against it and against each other.
    if (!r.ok() || actual > recordSize) return RejectRecord();

    const Compressor_2D compressor(planeBuffers_);
    std::int32_t status = 0;
    if (rgba) {
        status = compressor.DecompressRGBA(in, out, static_cast<std::uint32_t>(headerSize), NumTileColumn, NumTileRow,
                                           waveletType, actual, levels, lengths[0], lengths[1], lengths[2], lengths[3],
                                           kUseShift);
    } else {
        const auto hs = static_cast<std::uint32_t>(record::kImageCompressionHeaderSize);
        status = record::IsSemanticByteLayer(LayerType)
                     ? compressor.DecompressSemanticByte(in, out, hs, NumTileColumn, NumTileRow, waveletType, actual,
                                                         levels, kUseShift)
                     : compressor.DecompressGrayScale(in, out, hs, NumTileColumn, NumTileRow, waveletType, actual,
                                                      levels, kUseShift);
    }
    // Status 1 is memory that could not be had; anything else is a record
    // that cannot be read. Either way nothing was written.
    if (status == 1) {
        ReportFailure(4);
    } else if (status != 0) {
        RejectRecord();
    }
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
        case Compression:
            UnpackImageCompressed(in, recordSize, out);
            return;
        default:
            // Image layers never carry raw records; other kinds are unknown.
            RejectRecord();
            return;
    }
}

void WaveletCompressor2D::UnpackTile_GrayScale(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    Guarded([&] { UnpackBytes(in, recordSize, out); });
}

void WaveletCompressor2D::UnpackTile_SemanticByte(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    Guarded([&] { UnpackBytes(in, recordSize, out); });
}

void WaveletCompressor2D::UnpackTile_ImageRGBA(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out) {
    Guarded([&] { UnpackBytes(in, recordSize, out); });
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
