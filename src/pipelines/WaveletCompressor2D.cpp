#include "pipelines/WaveletCompressor2D.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace Velmora::Pontix::WaveletCompressorCore {

WaveletCompressor2D::WaveletCompressor2D() { typeArch = Compression; }

WaveletCompressor2D::~WaveletCompressor2D() = default;

void WaveletCompressor2D::FinishCall() {
    // A failed call drops its buffers whatever their size; after a good call they stay up to and
    // including the limit of 64 MiB.
    if (FailureReported() || KeptBufferBytes() > kKeptBufferBytes) ReleaseBuffers();
}

void WaveletCompressor2D::ReleaseBuffers() {
    DeleteBuffer();
    planeBuffers_.Release();
    lossLessAside_.bytes.Release();
    lumaCheck_.Release();
}

namespace {

constexpr std::uint32_t kEstimateRowStep = 4;

// Bit lengths of the bytes of a zigzagged difference: each byte plane of
// the difference costs about that much (zero bytes cost nothing).
template <class Sample>
std::uint32_t DifferenceBits(Sample d) {
    // Index of the sign bit: 7 for bytes, 31 for 32-bit samples.
    constexpr int kTop = 8 * sizeof(Sample) - 1;
    // Zigzag folds the sign into bit 0 so that small negative differences stay small: the byte
    // 0xFF (-1) becomes 1 and costs one bit, 3 becomes 6 and costs three.
    auto zigzag = static_cast<Sample>(static_cast<Sample>(d << 1) ^ static_cast<Sample>(0 - (d >> kTop)));
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < sizeof(Sample); ++k) {
        bits += static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint8_t>(zigzag & 0xFFu)));
        if constexpr (sizeof(Sample) > 1) zigzag = static_cast<Sample>(zigzag >> 8);
    }
    return bits;
}

// Sum of DifferenceBits over the sampled rows of a tile of `channels`
// interleaved samples per node, read through `load`. The sum only grows: it
// stops after the row where it reaches `enough`.
template <class Sample, class Load>
std::uint64_t SampledDifferenceBits(std::uint32_t rows, std::uint32_t cols, std::uint32_t channels,
                                    std::uint64_t enough, Load&& load) {
    const std::size_t stride = std::size_t{cols} * channels;
    std::uint64_t bits = 0;
    for (std::uint32_t r = 0; r < rows && bits < enough; r += kEstimateRowStep) {
        const std::size_t start = r * stride;
        for (std::size_t i = channels; i < stride; ++i) {
            bits += DifferenceBits(static_cast<Sample>(load(start + i) - load(start + i - channels)));
        }
    }
    return bits;
}

// The estimate of a tile: the bit sum (up to where it reaches `enough`), the
// rows sampled and the differences they hold.
struct Estimate {
    std::uint64_t bits = 0;
    std::uint64_t sampledRows = 0;
    std::uint64_t samples = 0;
};

Estimate SampledRows(std::uint32_t rows, std::uint32_t cols, std::uint32_t channels) {
    Estimate e;
    e.sampledRows = (rows + kEstimateRowStep - 1) / kEstimateRowStep;
    e.samples = (std::uint64_t{cols} - 1) * std::max(channels, 1u) * e.sampledRows;
    return e;
}

Estimate EstimateOf(const void* tile, std::uint32_t rows, std::uint32_t cols, std::uint32_t channels,
                    std::uint64_t enough) {
    Estimate e = SampledRows(rows, cols, channels);
    if (channels == 0) {
        const auto* floats = static_cast<const float*>(tile);
        e.bits = SampledDifferenceBits<std::uint32_t>(rows, cols, 1, enough, [&](std::size_t i) {
            std::uint32_t u = 0;
            std::memcpy(&u, &floats[i], sizeof u);
            return u;
        });
    } else {
        const auto* bytes = static_cast<const std::uint8_t*>(tile);
        e.bits =
            SampledDifferenceBits<std::uint8_t>(rows, cols, channels, enough, [&](std::size_t i) { return bytes[i]; });
    }
    return e;
}

// The rule on an estimate: a nearly flat tile clears no record; otherwise
// 8 x lossyBytes may be at most three quarters of bits x rows / sampledRows.
std::optional<std::uint64_t> ClearanceLimitOf(const Estimate& e, std::uint32_t rows) {
    if (2 * e.bits < e.samples) return std::nullopt;  // nearly flat
    if (e.sampledRows == 0) return std::numeric_limits<std::uint64_t>::max();
    return 3 * e.bits * rows / (32 * e.sampledRows);
}

}  // namespace

std::optional<std::uint64_t> LossyClearanceLimit(const void* tile, std::uint32_t rows, std::uint32_t cols,
                                                 std::uint32_t channels) {
    return ClearanceLimitOf(EstimateOf(tile, rows, cols, channels, std::numeric_limits<std::uint64_t>::max()), rows);
}

bool LossyIsClearlySmaller(const void* tile, std::uint32_t rows, std::uint32_t cols, std::uint32_t channels,
                           std::size_t lossyBytes) {
    // A bit sum that reaches both bounds below clears the record whatever
    // the rows after it add, so the sum stops there.
    const Estimate scale = SampledRows(rows, cols, channels);
    const std::uint64_t lossyBits = 32 * std::uint64_t{lossyBytes} * scale.sampledRows;
    const std::uint64_t enough = std::max(
        (scale.samples + 1) / 2, rows == 0 ? 0 : (lossyBits + 3 * std::uint64_t{rows} - 1) / (3 * std::uint64_t{rows}));
    const std::optional<std::uint64_t> limit = ClearanceLimitOf(EstimateOf(tile, rows, cols, channels, enough), rows);
    return limit.has_value() && std::uint64_t{lossyBytes} <= *limit;
}

std::uint32_t WaveletCompressor2D::CodeLossLessAside(const void* tile, std::uint32_t channels) {
    if (lossLessAside_.coded) return lossLessAside_.size;
    const std::uint8_t kind = typeArch;
    std::uint8_t* const record = lossLessAside_.bytes.Reserve(RecordCapacity());
    std::uint32_t size = 0;
    if (channels == 0) {
        SaveTile_LossLess(static_cast<const float*>(tile), record, size);
    } else {
        SaveTile_LossLess(static_cast<const std::uint8_t*>(tile), record, size);
    }
    lossLessAside_.coded = true;
    lossLessAside_.size = size;
    lossLessAside_.kind = typeArch;
    typeArch = kind;
    return size;
}

void WaveletCompressor2D::KeepLossLessAside(std::uint8_t* out, std::uint32_t channels, std::uint32_t& ActualBufSize,
                                            double& ratioOut, double& PercentError) {
    const std::uint32_t size = lossLessAside_.size;
    std::memcpy(out, lossLessAside_.bytes.get(), size);
    typeArch = lossLessAside_.kind;
    const double rawBytes = static_cast<double>(channels == 0 ? 4 : channels) * static_cast<double>(TileNodes());
    ActualBufSize = size;
    ratioOut = rawBytes / size;
    CompressRatio = ratioOut;
    PercentError = 0.0;
}

void WaveletCompressor2D::KeepLossLessIfSmaller(const void* tile, std::uint8_t* out, std::uint32_t channels,
                                                LossLessCheck check, std::uint32_t& ActualBufSize, double& ratioOut,
                                                double& PercentError) {
    const bool lossyMissesTarget = check == LossLessCheck::Instead;
    const auto clearlySmaller = [&] {
        // The estimate is of the float planes: values on a grid code as
        // their levels, far smaller, and are always compared.
        if (channels == 0 && lossless::IsOnGrid(static_cast<const float*>(tile), NumTileRow, NumTileColumn)) {
            return false;
        }
        if (!lossLessAside_.limitKnown)
            return LossyIsClearlySmaller(tile, NumTileRow, NumTileColumn, channels, ActualBufSize);
        return lossLessAside_.limit.has_value() && std::uint64_t{ActualBufSize} <= *lossLessAside_.limit;
    };
    if (check == LossLessCheck::WhenItMayBeSmaller && !lossLessAside_.coded && clearlySmaller()) return;
    const std::uint32_t size = CodeLossLessAside(tile, channels);
    if (FailureReported()) return;
    if (size == 0 || (!lossyMissesTarget && size > ActualBufSize)) return;
    KeepLossLessAside(out, channels, ActualBufSize, ratioOut, PercentError);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
