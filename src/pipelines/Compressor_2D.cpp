#include "pipelines/Compressor_2D.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>

#include "base/Allocation.hpp"
#include "base/TestHooks.hpp"
#include "coding/PlainSPIHT.hpp"
#include "coding/SPIHTPrefixDecoder.hpp"
#include "pipelines/AccuracySearch.hpp"
#include "store/TileRecord.hpp"
#include "transforms/Butterwort.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/GridPasses.hpp"
#include "transforms/ImageRGBA.hpp"
#include "transforms/TransformKernels.hpp"

namespace core = Velmora::Pontix::WaveletCompressorCore;

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNoMemory = 1;
constexpr std::int32_t kBadArgument = core::BadArgument;

constexpr std::int32_t kMinLevels = 5;
// A colour channel that delivers fewer bytes than this decodes as zeros.
constexpr std::int32_t kMinChannelBytes = 2;

bool ValidSides(std::uint32_t width, std::uint32_t height) {
    return core::record::IsValidTileSide(width) && core::record::IsValidTileSide(height);
}

// The padded grid of a plane and the wavelet that maps it.
struct PlaneGrid {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::int32_t levels = 0;
    std::int32_t type = 1;
    bool useShift = true;

    std::size_t nodes() const { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }

    std::int32_t Forward(double* grid) const {
        if (type == 0) return Butterwort().Analysis2D(grid, cols, rows, levels);
        return Daub97().Analysis2D(grid, rows, cols, levels, useShift);
    }
    std::int32_t Inverse(double* grid) const {
        if (type == 0) return Butterwort().Synthesis2D(grid, cols, rows, levels);
        return Daub97().Synthesis2D(grid, rows, cols, levels, useShift);
    }
};

void GatherChannel(const std::uint8_t* pixels, std::size_t n, int channel, std::uint8_t* plane) {
    for (std::size_t i = 0; i < n; ++i) plane[i] = pixels[4 * i + static_cast<std::size_t>(channel)];
}

void ScatterChannel(const std::uint8_t* plane, std::size_t n, int channel, std::uint8_t* pixels) {
    for (std::size_t i = 0; i < n; ++i) pixels[4 * i + static_cast<std::size_t>(channel)] = plane[i];
}

// What a search works on: the grid, the plane being coded (the reference of
// the search) and one row of the trial plane.
struct SearchBuffers {
    double* grid;
    const std::uint8_t* plane;
    std::uint8_t* line;
};

// The stream of one searched plane: coded with the events of its prefixes
// recorded, so that trials need not decode; coded plainly when the records
// cannot be held or a test probe asks for trials decoded from scratch.
struct SearchedStream {
    core::SPIHTPrefixDecoder& prefixes;
    bool incremental = false;

    CodingStatus Encode(const PlaneGrid& g, const double* grid, std::uint8_t* out, std::int32_t budget,
                        std::int32_t& length) {
        const core::SearchProbe* probe = core::InstalledSearchProbe();
        CodingStatus status = core::NoMemory;
        if (probe == nullptr || !probe->fromScratch) {
            status = prefixes.Encode(grid, g.rows, g.cols, g.levels, out, budget, length);
        }
        incremental = status == core::Ok;
        if (status == core::NoMemory)
            status = SPIHT().SPIHTEncodeDWT(grid, g.rows, g.cols, g.levels, out, budget, length);
        return status;
    }

    // The trial grid of the first `bytes` bytes of `data`, as the decoder
    // gives it; a refused prefix (below 2 bytes) leaves the grid as it was.
    CodingStatus Decode(const PlaneGrid& g, double* grid, const std::uint8_t* data, std::int32_t bytes) {
        if (incremental) return prefixes.DecodePrefix(grid, bytes);
        return SPIHT().SPIHTDecodeDWT(grid, g.rows, g.cols, g.levels, data, bytes);
    }
};

// Searches for a stream prefix whose decoded plane meets `RelError`, from
// the bracket [kSearchLowerBound, hi], stopping only at a narrow bracket. A
// trial of length L decodes L - lengthOffset bytes of `data` into the grid.
// A decoding that fails for its arguments (a prefix below 2 bytes) leaves the
// grid as it was, and that is what the trial measures; running out of memory
// or a failed inverse ends the search with that status. When
// `keptMeetsTarget` is given, it tells whether the bracket's final upper
// end meets the target: a trial accepted it, or else (it is still the whole
// stream) decoding all hi bytes does. Before each trial `givesUp` is asked
// with fixedBytes + the least length the search can still keep, min(lower
// end, hi): every length it tries lies between the bracket's ends, and the
// lower end only rises (when hi starts below kSearchLowerBound, every length
// is at least hi); true ends the search with kGaveUp.
std::int32_t SearchPlaneStream(const PlaneGrid& g, const SearchBuffers& work, std::uint32_t width, std::uint32_t height,
                               SearchedStream& coded, const std::uint8_t* data, std::int32_t lengthOffset,
                               std::int32_t hi, double RelError, core::SearchEnd& end,
                               const std::function<bool(std::size_t)>& givesUp, std::size_t fixedBytes,
                               bool* keptMeetsTarget = nullptr) {
    const core::SearchRules rules{RelError, core::SearchStop::NarrowBracket};
    std::int32_t failed = kOk;
    std::int32_t lo = core::kSearchLowerBound;  // as SearchStreamLength moves it
    const auto trial = [&](std::int32_t length) -> std::optional<double> {
        if (givesUp(fixedBytes + static_cast<std::size_t>(std::min(lo, hi)))) {
            failed = Compressor_2D::kGaveUp;
            return std::nullopt;
        }
        if (coded.Decode(g, work.grid, data, length - lengthOffset) == core::NoMemory) {
            failed = kNoMemory;
            return std::nullopt;
        }
        if (const std::int32_t status = g.Inverse(work.grid); status != kOk) {
            failed = status;
            return std::nullopt;
        }
        const double error =
            GridPlaneError(work.grid, static_cast<std::uint32_t>(g.cols), work.plane, height, width, work.line);
        if (!rules.Accepts(error)) lo = length;
        return error;
    };
    const std::optional<core::SearchEnd> ended = core::SearchStreamLength(hi, rules, trial);
    if (!ended) return failed;
    end = *ended;
    if (keptMeetsTarget != nullptr) {
        *keptMeetsTarget = end.atHi.has_value();
        if (!*keptMeetsTarget) {
            const std::optional<double> whole = trial(end.hi + lengthOffset);
            if (!whole) return failed;
            *keptMeetsTarget = rules.Accepts(*whole);
        }
    }
    return kOk;
}

// Each side rounded up to a multiple of 2^levels, levels = the smaller count
// of trailing zero bits of the two sides, at least 5.
void AlignGrid(std::uint32_t rows, std::uint32_t cols, std::uint32_t& alignRows, std::uint32_t& alignCols,
               std::int32_t& levels) {
    levels = std::max(std::min(std::countr_zero(cols), std::countr_zero(rows)), kMinLevels);
    const std::uint32_t unit = std::uint32_t{1} << levels;
    const auto roundUp = [unit](std::uint32_t side) { return side % unit == 0 ? side : (side & ~(unit - 1)) + unit; };
    alignRows = roundUp(rows);
    alignCols = roundUp(cols);
}

PlaneGrid GridOf(std::uint32_t width, std::uint32_t height, std::int32_t waveletType, bool useShift) {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    PlaneGrid g;
    AlignGrid(height, width, rows, cols, g.levels);
    g.rows = static_cast<std::int32_t>(rows);
    g.cols = static_cast<std::int32_t>(cols);
    g.type = waveletType;
    g.useShift = useShift;
    return g;
}

}  // namespace

// --- plane helpers -------------------------------------------------------------

void ExtendImage(const std::uint8_t* src, double* dst, std::uint32_t rows, std::uint32_t cols, std::uint32_t align_rows,
                 std::uint32_t align_cols) {
    if (rows == 0 || cols == 0) return;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint8_t* in = src + std::size_t{r} * cols;
        double* out = dst + std::size_t{r} * align_cols;
        for (std::uint32_t c = 0; c < cols; ++c) out[c] = static_cast<double>(in[c]);
        std::fill(out + cols, out + align_cols, out[cols - 1]);
    }
    const double* last = dst + std::size_t{rows - 1} * align_cols;
    for (std::uint32_t r = rows; r < align_rows; ++r) {
        std::memcpy(dst + std::size_t{r} * align_cols, last, std::size_t{align_cols} * sizeof(double));
    }
}

void ExtractImage(const double* src, std::uint8_t* dst, std::uint32_t /*align_rows*/, std::uint32_t align_cols,
                  std::uint32_t rows, std::uint32_t cols) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const double* in = src + std::size_t{r} * align_cols;
        std::uint8_t* out = dst + std::size_t{r} * cols;
        core::RoundToLowBytes(in, cols, out);
    }
}

double PlaneError(const std::uint8_t* reference, const std::uint8_t* trial, std::size_t n) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (reference[i] == 0) continue;
        const double o = static_cast<double>(reference[i]);
        sum += std::fabs(static_cast<double>(trial[i]) - o) / o;
        ++count;
    }
    return count == 0 ? 1.0 : sum / static_cast<double>(count);
}

double GridPlaneError(const double* grid, std::uint32_t align_cols, const std::uint8_t* reference, std::uint32_t rows,
                      std::uint32_t cols, std::uint8_t* line) {
    // The terms and their order are PlaneError's; the kernel leaves out the
    // +0.0 terms of pixels equal to their reference, which leave the sum
    // unchanged to the bit: it starts at +0.0 and only ever adds terms
    // >= +0.0, so it is never -0.0.
    const core::kernels::TransformKernels& k = core::kernels::ActiveKernels();
    core::kernels::PlaneErrorSum total{0.0, 0};
    for (std::uint32_t r = 0; r < rows; ++r) {
        k.roundToLowBytes(grid + std::size_t{r} * align_cols, cols, line);
        k.addPlaneError(line, reference + std::size_t{r} * cols, cols, total);
    }
    return total.count == 0 ? 1.0 : total.sum / static_cast<double>(total.count);
}

// --- kept buffers ----------------------------------------------------------------

void PlaneBuffers::Release() {
    grid.Release();
    plane.Release();
    line.Release();
    streams.Release();
    pixels.Release();
    prefixes.Release();
}

std::size_t PlaneBuffers::bytes() const {
    return grid.bytes() + plane.bytes() + line.bytes() + streams.bytes() + pixels.bytes() + prefixes.bytes();
}

// --- sizes -----------------------------------------------------------------------

void Compressor_2D::AlignSize(std::uint32_t InitNumTileRow, std::uint32_t InitNumTileColumn,
                              std::uint32_t& AlignNumTileRow, std::uint32_t& AlignNumTileColumn, std::int32_t& scales) {
    AlignGrid(InitNumTileRow, InitNumTileColumn, AlignNumTileRow, AlignNumTileColumn, scales);
}

std::size_t Compressor_2D::RecordBound(std::uint32_t width, std::uint32_t height, std::int32_t headerSize,
                                       std::uint32_t channels) {
    if (!ValidSides(width, height) || headerSize < 0) return 0;
    const PlaneGrid g = GridOf(width, height, 1, true);
    const auto header = static_cast<std::size_t>(headerSize);
    // Planes: at most the budget of nodes - header, or the search's lower
    // bound when that is longer. RGBA: four streams of at most `nodes` bytes
    // each.
    if (channels == 4) return header + 4 * g.nodes();
    return std::max(g.nodes(), header + static_cast<std::size_t>(core::kSearchLowerBound));
}

std::int32_t Compressor_2D::ChannelBudget(std::int32_t lum_length, double ratio, std::int32_t floor,
                                          std::int32_t limit) {
    const double budget = static_cast<double>(lum_length) * ratio;
    if (!(budget >= static_cast<double>(floor))) return floor;
    if (budget >= static_cast<double>(limit)) return limit;
    return static_cast<std::int32_t>(budget);
}

// --- gray-scale and semantic byte planes -----------------------------------------

std::int32_t Compressor_2D::CompressPlane(const std::uint8_t* plane, std::uint8_t* stream, std::int32_t headerSize,
                                          std::uint32_t width, std::uint32_t height, std::int32_t waveletType,
                                          double RelError, std::uint32_t* actual_size, std::int32_t& scales,
                                          bool useShift) const {
    if (actual_size == nullptr) return kBadArgument;
    *actual_size = 0;
    if (plane == nullptr || stream == nullptr || headerSize < 0 || !ValidSides(width, height)) return kBadArgument;
    const PlaneGrid g = GridOf(width, height, waveletType, useShift);
    scales = g.levels;
    // A record holds its header and at least one stream byte.
    if (GivesUp(static_cast<std::size_t>(headerSize) + 1)) return kGaveUp;
    try {
        PlaneBuffers own;
        PlaneBuffers& kept = WorkBuffers(own);
        // The caller's plane is the reference of the search.
        const SearchBuffers work{kept.grid.Reserve(g.nodes()), plane, kept.line.Reserve(width)};
        ExtendImage(plane, work.grid, height, width, static_cast<std::uint32_t>(g.rows),
                    static_cast<std::uint32_t>(g.cols));
        if (const std::int32_t status = g.Forward(work.grid); status != kOk) return status;

        // The whole stream lies behind the header; its budget leaves room
        // for the header within nodes bytes.
        std::uint8_t* coded = stream + headerSize;
        const auto budget = static_cast<std::int32_t>(static_cast<std::int64_t>(g.nodes()) - headerSize);
        std::int32_t S = 0;
        SearchedStream searched{kept.prefixes};
        const CodingStatus encoded = searched.Encode(g, work.grid, coded, budget, S);
        *actual_size = static_cast<std::uint32_t>(S);
        if (encoded != core::Ok) return encoded;

        core::SearchEnd end{};
        bool met = true;
        if (const std::int32_t status = SearchPlaneStream(
                g, work, width, height, searched, coded, headerSize, S, RelError, end,
                [this](std::size_t least) { return GivesUp(least); }, static_cast<std::size_t>(headerSize), &met);
            status != kOk) {
            return status;
        }
        lastPlaneMetTarget_ = met;
        // The last trial's length when it is below the target, else the
        // upper end of the bracket.
        const std::int32_t L = end.error < RelError ? end.tried : end.hi;
        // The kept length may pass a stream shorter than the search's floor:
        // those bytes are zeros, never what the buffer held before.
        if (L > S) std::memset(coded + S, 0, static_cast<std::size_t>(L - S));
        *actual_size = static_cast<std::uint32_t>(L + headerSize);
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

std::int32_t Compressor_2D::DecompressPlane(const std::uint8_t* stream, std::uint8_t* plane, std::uint32_t headerSize,
                                            std::uint32_t width, std::uint32_t height, std::int32_t waveletType,
                                            std::uint32_t stream_size, bool useShift) const {
    if (stream == nullptr || plane == nullptr || !ValidSides(width, height)) return kBadArgument;
    if (stream_size < headerSize ||
        stream_size - headerSize > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return kBadArgument;
    }
    const PlaneGrid g = GridOf(width, height, waveletType, useShift);
    try {
        PlaneBuffers own;
        double* const grid = WorkBuffers(own).grid.Reserve(g.nodes());
        SPIHT coder;
        const CodingStatus decoded = coder.SPIHTDecodeDWT(grid, g.rows, g.cols, g.levels, stream + headerSize,
                                                          static_cast<std::int32_t>(stream_size - headerSize));
        if (decoded != core::Ok) return decoded;
        if (const std::int32_t status = g.Inverse(grid); status != kOk) return status;
        ExtractImage(grid, plane, static_cast<std::uint32_t>(g.rows), static_cast<std::uint32_t>(g.cols), height,
                     width);
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

std::int32_t Compressor_2D::CompressGrayScale(const std::uint8_t* grayScale, std::uint8_t* stream,
                                              std::int32_t headerSize, std::uint32_t grayScale_width,
                                              std::uint32_t grayScale_height, std::int32_t waveletType, double RelError,
                                              std::uint32_t* actual_size, std::int32_t& scales, bool useShift) const {
    return CompressPlane(grayScale, stream, headerSize, grayScale_width, grayScale_height, waveletType, RelError,
                         actual_size, scales, useShift);
}

std::int32_t Compressor_2D::DecompressGrayScale(const std::uint8_t* stream, std::uint8_t* grayScale,
                                                std::uint32_t headerSize, std::uint32_t grayScale_width,
                                                std::uint32_t grayScale_height, std::int32_t waveletType,
                                                std::uint32_t stream_size, std::int32_t /*scales*/,
                                                bool useShift) const {
    return DecompressPlane(stream, grayScale, headerSize, grayScale_width, grayScale_height, waveletType, stream_size,
                           useShift);
}

std::int32_t Compressor_2D::CompressSemanticByte(const std::uint8_t* Semantic, std::uint8_t* stream,
                                                 std::int32_t headerSize, std::uint32_t semantic_width,
                                                 std::uint32_t semantic_height, std::int32_t waveletType,
                                                 double RelError, std::uint32_t* actual_size, std::int32_t& scales,
                                                 bool useShift) const {
    return CompressPlane(Semantic, stream, headerSize, semantic_width, semantic_height, waveletType, RelError,
                         actual_size, scales, useShift);
}

std::int32_t Compressor_2D::DecompressSemanticByte(const std::uint8_t* stream, std::uint8_t* Semantic,
                                                   std::uint32_t headerSize, std::uint32_t semantic_width,
                                                   std::uint32_t semantic_height, std::int32_t waveletType,
                                                   std::uint32_t stream_size, std::int32_t /*scales*/,
                                                   bool useShift) const {
    return DecompressPlane(stream, Semantic, headerSize, semantic_width, semantic_height, waveletType, stream_size,
                           useShift);
}

// --- RGBA ------------------------------------------------------------------------

std::int32_t Compressor_2D::CompressRGBA(std::uint8_t* rgba, std::uint8_t* stream, std::int32_t headerSize,
                                         std::uint32_t rgba_width, std::uint32_t rgba_height, std::int32_t waveletType,
                                         double RelError, std::uint32_t& actual_size, double cb_ratio, double cr_ratio,
                                         double a_ratio, std::int32_t& lum_actual, std::int32_t& cb_actual,
                                         std::int32_t& cr_actual, std::int32_t& a_actual, std::int32_t& scales,
                                         bool useShift) const {
    actual_size = 0;
    lum_actual = cb_actual = cr_actual = a_actual = 0;
    if (rgba == nullptr || stream == nullptr || headerSize < 0 || !ValidSides(rgba_width, rgba_height)) {
        return kBadArgument;
    }
    const PlaneGrid g = GridOf(rgba_width, rgba_height, waveletType, useShift);
    scales = g.levels;
    // A record holds its header and at least one byte of each stream.
    if (GivesUp(static_cast<std::size_t>(headerSize) + 4)) return kGaveUp;
    try {
        const std::size_t pixels = std::size_t{rgba_width} * rgba_height;
        PlaneBuffers own;
        PlaneBuffers& kept = WorkBuffers(own);
        std::uint8_t* const plane = kept.plane.Reserve(pixels);
        const SearchBuffers work{kept.grid.Reserve(g.nodes()), plane, kept.line.Reserve(rgba_width)};
        std::uint8_t* const area = kept.streams.Reserve(4 * g.nodes() + static_cast<std::size_t>(headerSize));
        const auto nodes = static_cast<std::int32_t>(g.nodes());
        const auto header = static_cast<std::size_t>(headerSize);
        SPIHT coder;

        ImageRGBA().ConvertRGBToYCbCr(rgba, static_cast<std::int32_t>(4 * pixels));
        // Plane `channel` of the converted pixels, transformed and coded
        // (Y with the records of its search).
        SearchedStream searched{kept.prefixes};
        const auto codeChannel = [&](int channel, std::uint8_t* out, std::int32_t budget,
                                     std::int32_t& length) -> std::int32_t {
            GatherChannel(rgba, pixels, channel, plane);
            ExtendImage(plane, work.grid, rgba_height, rgba_width, static_cast<std::uint32_t>(g.rows),
                        static_cast<std::uint32_t>(g.cols));
            if (const std::int32_t status = g.Forward(work.grid); status != kOk) return status;
            if (channel < 3) return searched.Encode(g, work.grid, out, budget, length);
            return coder.SPIHTEncodeDWT(work.grid, g.rows, g.cols, g.levels, out, budget, length);
        };

        if (const std::int32_t status = codeChannel(0, area, nodes, lum_actual); status != kOk) return status;
        // The Y search may try up to kSearchLowerBound bytes of a shorter
        // stream: those bytes are zeros, never what the buffer held before.
        if (lum_actual < core::kSearchLowerBound) {
            std::memset(area + lum_actual, 0, static_cast<std::size_t>(core::kSearchLowerBound - lum_actual));
        }
        core::SearchEnd end{};
        if (const std::int32_t status = SearchPlaneStream(
                g, work, rgba_width, rgba_height, searched, area, 0, std::max(lum_actual, core::kSearchLowerBound),
                RelError, end,
                [&](std::size_t least) {
                    // The kept Y length is the last trial's, at most the stream's.
                    return GivesUp(std::min(least, header + static_cast<std::size_t>(lum_actual)));
                },
                header);
            status != kOk) {
            return status;
        }
        if (end.tried < lum_actual) lum_actual = end.tried;

        const std::int32_t cbBudget = ChannelBudget(lum_actual, cb_ratio, end.lo, nodes);
        const std::int32_t crBudget = ChannelBudget(lum_actual, cr_ratio, end.lo, nodes);
        const std::int32_t aBudget = ChannelBudget(lum_actual, a_ratio, end.lo, nodes);
        // Cb and Cr: coded within their budgets, then cut to the upper end of
        // a search of their own at RelError (a length a trial accepted, or
        // the whole stream). Streams of at most kSearchLowerBound bytes stay.
        const auto codeChroma = [&](int channel, std::uint8_t* out, std::int32_t budget, std::size_t before,
                                    std::int32_t& length) -> std::int32_t {
            if (const std::int32_t status = codeChannel(channel, out, budget, length); status != kOk) return status;
            if (length <= core::kSearchLowerBound) return kOk;
            core::SearchEnd chromaEnd{};
            if (const std::int32_t status = SearchPlaneStream(
                    g, work, rgba_width, rgba_height, searched, out, 0, length, RelError, chromaEnd,
                    [&](std::size_t least) { return GivesUp(least); }, before);
                status != kOk) {
                return status;
            }
            length = std::max(std::min(length, chromaEnd.hi), kMinChannelBytes);
            return kOk;
        };
        if (const std::int32_t status =
                codeChroma(1, area + lum_actual, cbBudget, header + static_cast<std::size_t>(lum_actual), cb_actual);
            status != kOk) {
            return status;
        }
        if (GivesUp(header + static_cast<std::size_t>(lum_actual + cb_actual))) return kGaveUp;
        if (const std::int32_t status =
                codeChroma(2, area + lum_actual + cb_actual, crBudget,
                           header + static_cast<std::size_t>(lum_actual + cb_actual), cr_actual);
            status != kOk) {
            return status;
        }
        if (GivesUp(header + static_cast<std::size_t>(lum_actual + cb_actual + cr_actual))) return kGaveUp;
        std::uint8_t* const out = stream + headerSize;
        MergeChannels(out, area, area + lum_actual, area + lum_actual + cb_actual, lum_actual, cb_actual, cr_actual);
        if (const std::int32_t status = codeChannel(3, area, aBudget, a_actual); status != kOk) return status;
        std::memcpy(out + lum_actual + cb_actual + cr_actual, area, static_cast<std::size_t>(a_actual));
        actual_size = static_cast<std::uint32_t>(lum_actual + cb_actual + cr_actual + a_actual + headerSize);
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

std::int32_t Compressor_2D::DecompressRGBA(const std::uint8_t* packedBuffer, std::uint8_t* rgba,
                                           std::uint32_t headerSize, std::uint32_t rgba_width,
                                           std::uint32_t rgba_height, std::int32_t waveletType,
                                           std::uint32_t packedBuffer_size, std::int32_t /*scales*/,
                                           std::int32_t lum_size, std::int32_t cb_size, std::int32_t cr_size,
                                           std::int32_t a_size, bool useShift) const {
    if (packedBuffer == nullptr || rgba == nullptr || !ValidSides(rgba_width, rgba_height)) return kBadArgument;
    const PlaneGrid g = GridOf(rgba_width, rgba_height, waveletType, useShift);
    // Every length is checked against the others and the record before use:
    // the merged area is what lies between the header and the A stream, at
    // most the three streams' full lengths, which fit in the scratch.
    const std::int64_t payload = std::int64_t{packedBuffer_size} - std::int64_t{headerSize};
    const std::int64_t colours = std::int64_t{lum_size} + cb_size + cr_size;
    if (lum_size < 1 || cb_size < 1 || cr_size < 1 || a_size < 0 || payload < a_size) return kBadArgument;
    const std::int64_t merged = payload - a_size;
    if (merged > colours || colours > static_cast<std::int64_t>(4 * g.nodes())) return kBadArgument;
    try {
        const std::size_t pixels = std::size_t{rgba_width} * rgba_height;
        PlaneBuffers own;
        PlaneBuffers& kept = WorkBuffers(own);
        double* const grid = kept.grid.Reserve(g.nodes());
        std::uint8_t* const plane = kept.plane.Reserve(pixels);
        std::uint8_t* const scratch = kept.streams.Reserve(static_cast<std::size_t>(colours));
        // Assembled aside, so that a failure leaves the caller's pixels alone.
        std::uint8_t* const decoded = kept.pixels.Reserve(4 * pixels);
        SPIHT coder;

        const std::uint8_t* const in = packedBuffer + headerSize;
        std::uint8_t* const areas[3] = {scratch, scratch + lum_size, scratch + lum_size + cb_size};
        std::int32_t counts[3] = {0, 0, 0};
        SplitChannels(in, areas[0], areas[1], areas[2], static_cast<std::int32_t>(merged), lum_size, cb_size, cr_size,
                      counts[0], counts[1], counts[2]);

        // Plane `channel` from the grid; the grid is decoded from `length`
        // bytes, or zeros when a colour channel has fewer than 2.
        const auto decodePlane = [&](int channel, const std::uint8_t* data, std::int32_t length,
                                     bool zerosWhenShort) -> std::int32_t {
            if (zerosWhenShort && length < kMinChannelBytes) {
                std::fill_n(grid, g.nodes(), 0.0);
            } else if (const CodingStatus status = coder.SPIHTDecodeDWT(grid, g.rows, g.cols, g.levels, data, length);
                       status != core::Ok) {
                return status;
            }
            if (const std::int32_t status = g.Inverse(grid); status != kOk) return status;
            ExtractImage(grid, plane, static_cast<std::uint32_t>(g.rows), static_cast<std::uint32_t>(g.cols),
                         rgba_height, rgba_width);
            ScatterChannel(plane, pixels, channel, decoded);
            return kOk;
        };

        for (int channel = 0; channel < 3; ++channel) {
            if (const std::int32_t status = decodePlane(channel, areas[channel], counts[channel], true);
                status != kOk) {
                return status;
            }
        }
        const std::int64_t alphaStart = std::int64_t{counts[0]} + counts[1] + counts[2];
        if (alphaStart + a_size > payload) return kBadArgument;
        if (const std::int32_t status = decodePlane(3, in + alphaStart, a_size, false); status != kOk) return status;

        ImageRGBA().ConvertYCbCrToRGB(decoded, static_cast<std::int32_t>(4 * pixels));
        std::memcpy(rgba, decoded, 4 * pixels);
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}
