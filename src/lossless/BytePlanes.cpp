#include "lossless/BytePlanes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "lossless/JpegLsScan.hpp"
#include "lossless/PayloadMethod.hpp"
#include "lossless/Varint.hpp"
#include "lossless/ZstdFrames.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

namespace {

// Byte planes are coded at kByteLevel; only very redundant planes, or planes
// of at most kFewValues values, get a second, stronger pass (EncodePlane).
constexpr int kStrongByteLevel = 15;
constexpr unsigned kFewValues = 16;

// ---------------------------------------------------------------- colour transforms

// Colour transforms of the BytePlanes payload (its second byte), applied to
// the first three channels when there are at least three.
enum class ColourTransform : std::uint8_t {
    None = 0,
    // Red and blue minus green, offset by 128 so that small differences stay
    // away from the wrap at 0 / 255.
    SubtractGreen = 1,
    // The reversible colour transform of JPEG 2000 in lifting form modulo 256:
    // V = R - G + 128, U = B - G + 128, Y = G + floor((U + V - 256) / 4).
    Reversible = 2,
};
constexpr std::uint8_t kMaxColourTransform = 2;

inline int Centred(std::uint8_t v) { return static_cast<int>(v) - 128; }

// The colour planes of pixels of `channels` bytes (at least 3); Channels is
// that count when known at compile time (0: read `channels`), so that the
// loop over the pixels has no inner loop.
template <std::uint32_t Channels, bool Reversible>
void SplitColourPlanes(const std::uint8_t* tile, std::size_t n, std::uint32_t channels, std::uint8_t* planes) {
    const std::uint32_t stride = Channels != 0 ? Channels : channels;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* px = tile + i * stride;
        const auto v = static_cast<std::uint8_t>(px[0] - px[1] + 128);
        const auto u = static_cast<std::uint8_t>(px[2] - px[1] + 128);
        planes[i] = v;
        planes[n + i] = Reversible ? static_cast<std::uint8_t>(px[1] + ((Centred(u) + Centred(v)) >> 2)) : px[1];
        planes[2 * n + i] = u;
        for (std::uint32_t k = 3; k < stride; ++k) planes[k * n + i] = px[k];
    }
}

void SplitPlanes(const std::uint8_t* tile, std::size_t n, std::uint32_t channels, ColourTransform t,
                 std::uint8_t* planes) {
    if (n == 0) return;
    if (channels == 1) {
        std::memcpy(planes, tile, n);
        return;
    }
    if (t == ColourTransform::None || channels < 3) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::uint32_t k = 0; k < channels; ++k) planes[k * n + i] = tile[i * channels + k];
        }
        return;
    }
    const bool reversible = t == ColourTransform::Reversible;
    if (channels == 4) {
        return reversible ? SplitColourPlanes<4, true>(tile, n, channels, planes)
                          : SplitColourPlanes<4, false>(tile, n, channels, planes);
    }
    return reversible ? SplitColourPlanes<0, true>(tile, n, channels, planes)
                      : SplitColourPlanes<0, false>(tile, n, channels, planes);
}

void JoinPlanes(const std::uint8_t* planes, std::size_t n, std::uint32_t channels, ColourTransform t,
                std::uint8_t* tile) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* px = tile + i * channels;
        for (std::uint32_t k = 0; k < channels; ++k) px[k] = planes[k * n + i];
        if (t == ColourTransform::None || channels < 3) continue;
        const std::uint8_t v = planes[i];
        const std::uint8_t u = planes[2 * n + i];
        const std::uint8_t g = t == ColourTransform::Reversible
                                   ? static_cast<std::uint8_t>(planes[n + i] - ((Centred(u) + Centred(v)) >> 2))
                                   : planes[n + i];
        px[0] = static_cast<std::uint8_t>(v + g - 128);
        px[1] = g;
        px[2] = static_cast<std::uint8_t>(u + g - 128);
    }
}

// ---------------------------------------------------------------- byte predictors

// The median edge detector: min(a, b) when c >= max(a, b), max(a, b) when
// c <= min(a, b), else a + b - c; that is a + b - c clamped to [min, max],
// which has no branch.
inline std::uint8_t MedianEdge(int a, int b, int c) {
    return static_cast<std::uint8_t>(std::clamp(a + b - c, std::min(a, b), std::max(a, b)));
}

// Prediction of plane byte (r, c) from known bytes of the same plane: left or
// above on the borders.
inline std::uint8_t PredictByte(const std::uint8_t* v, std::size_t i, std::uint32_t r, std::uint32_t c,
                                std::size_t cols, BytePredictor p) {
    if (p == BytePredictor::None) return 0;
    if (c == 0) return r == 0 ? 0 : v[i - cols];
    if (r == 0 || p == BytePredictor::Left) return v[i - 1];
    return MedianEdge(v[i - 1], v[i - cols], v[i - cols - 1]);
}

void ByteResiduals(const std::uint8_t* v, std::uint32_t rows, std::uint32_t cols, BytePredictor p, std::uint8_t* res) {
    if (p != BytePredictor::Median) {
        std::size_t i = 0;
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::uint32_t c = 0; c < cols; ++c, ++i) {
                res[i] = static_cast<std::uint8_t>(v[i] - PredictByte(v, i, r, c, cols, p));
            }
        }
        return;
    }
    // PredictByte's cases for the median edge detector, row by row: the
    // first row from the left, the first column from above.
    if (rows == 0 || cols == 0) return;
    res[0] = v[0];
    for (std::uint32_t c = 1; c < cols; ++c) res[c] = static_cast<std::uint8_t>(v[c] - v[c - 1]);
    for (std::uint32_t r = 1; r < rows; ++r) {
        const std::uint8_t* row = v + std::size_t{r} * cols;
        const std::uint8_t* above = row - cols;
        std::uint8_t* out = res + std::size_t{r} * cols;
        out[0] = static_cast<std::uint8_t>(row[0] - above[0]);
        for (std::uint32_t c = 1; c < cols; ++c) {
            out[c] = static_cast<std::uint8_t>(row[c] - MedianEdge(row[c - 1], above[c], above[c - 1]));
        }
    }
}

// Undoes ByteResiduals in place: every prediction reads bytes already restored.
void RestoreBytes(std::uint8_t* v, std::uint32_t rows, std::uint32_t cols, BytePredictor p) {
    if (p == BytePredictor::None) return;
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            v[i] = static_cast<std::uint8_t>(v[i] + PredictByte(v, i, r, c, cols, p));
        }
    }
}

// ---------------------------------------------------------------- plane coders

// How one plane is coded (the byte before its length).
enum class PlaneCoder : std::uint8_t {
    Zstd = 0,        // zstd of the plane bytes
    LeftZstd = 1,    // zstd of the residuals of the left predictor
    MedianZstd = 2,  // zstd of the residuals of the median edge detector
    JpegLs = 3,      // the JPEG-LS scan of the plane (header and end marker implied)
    Constant = 4,    // one byte, the value of every pixel (empty and opaque areas)
};
constexpr std::uint8_t kMaxPlaneCoder = 4;

// The zstd coder of the residuals of `p`, and back.
PlaneCoder ZstdCoderOf(BytePredictor p) {
    return p == BytePredictor::None   ? PlaneCoder::Zstd
           : p == BytePredictor::Left ? PlaneCoder::LeftZstd
                                      : PlaneCoder::MedianZstd;
}
BytePredictor PredictorOf(PlaneCoder zstdCoder) {
    return zstdCoder == PlaneCoder::Zstd       ? BytePredictor::None
           : zstdCoder == PlaneCoder::LeftZstd ? BytePredictor::Left
                                               : BytePredictor::Median;
}

void AppendPlane(PlaneCoder coder, const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(coder));
    AppendVarint(static_cast<std::uint32_t>(data.size()), out);
    out.insert(out.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> ZstdOf(const std::uint8_t* data, std::size_t n, int level) {
    std::vector<std::uint8_t> out;
    AppendZstdFrame(data, n, level, out);
    return out;
}

// Number of distinct byte values in a plane.
unsigned DistinctValues(const std::uint8_t* plane, std::size_t n) {
    std::array<bool, 256> seen{};
    unsigned distinct = 0;
    for (std::size_t i = 0; i < n && distinct < 256; ++i) {
        distinct += seen[plane[i]] ? 0u : 1u;
        seen[plane[i]] = true;
    }
    return distinct;
}

// Codes one plane with the smallest of the candidates. JPEG-LS first: on
// photographic planes it beats zstd by far and nothing else is tried, which
// keeps encoding at the speed of JPEG-LS alone. Planes it shrinks to a third
// or less (classes, alpha, empty areas) are where zstd can find long matches;
// there zstd of the bytes and of median residuals are tried too. Planes of
// few values (class maps) or that shrink sixteen-fold (masks, empty areas) get
// a stronger zstd pass as well: their matches are long, so even that pass
// stays fast.
void EncodePlane(const std::uint8_t* plane, std::uint32_t rows, std::uint32_t cols, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::size_t{rows} * cols;
    if (n != 0 && std::all_of(plane, plane + n, [v = plane[0]](std::uint8_t b) { return b == v; })) {
        AppendPlane(PlaneCoder::Constant, {plane[0]}, out);
        return;
    }
    PlaneCoder bestCoder = PlaneCoder::JpegLs;
    std::vector<std::uint8_t> best = JpegLsScan(plane, rows, cols);
    const auto consider = [&](PlaneCoder coder, std::vector<std::uint8_t> candidate) {
        if (best.empty() || candidate.size() < best.size()) {
            best = std::move(candidate);
            bestCoder = coder;
        }
    };
    if (best.empty() || best.size() <= n / 3) {
        std::vector<std::uint8_t> res(n);
        ByteResiduals(plane, rows, cols, BytePredictor::Median, res.data());
        std::vector<std::uint8_t> plain = ZstdOf(plane, n, kByteLevel);
        std::vector<std::uint8_t> median = ZstdOf(res.data(), n, kByteLevel);
        const bool medianBetter = median.size() < plain.size();
        consider(PlaneCoder::Zstd, std::move(plain));
        consider(PlaneCoder::MedianZstd, std::move(median));
        // The stronger pass runs on the better of the two only.
        if (best.size() <= n / 16 || DistinctValues(plane, n) <= kFewValues) {
            if (medianBetter) {
                consider(PlaneCoder::MedianZstd, ZstdOf(res.data(), n, kStrongByteLevel));
            } else {
                consider(PlaneCoder::Zstd, ZstdOf(plane, n, kStrongByteLevel));
            }
        }
    }
    AppendPlane(bestCoder, best, out);
}

bool DecodePlane(ByteReader& in, std::uint8_t* plane, std::uint32_t rows, std::uint32_t cols) {
    const std::uint8_t code = in.U8();
    if (!in.ok() || code > kMaxPlaneCoder) return false;
    const auto coder = static_cast<PlaneCoder>(code);
    std::uint32_t length = 0;
    if (!ReadVarint(in, length)) return false;
    ByteReader data = in.TakeReader(length);
    if (!data.ok()) return false;
    const std::size_t n = std::size_t{rows} * cols;
    switch (coder) {
        case PlaneCoder::Zstd:
        case PlaneCoder::LeftZstd:
        case PlaneCoder::MedianZstd:
            if (!ReadWholeZstdFrame(data, plane, n)) return false;
            RestoreBytes(plane, rows, cols, PredictorOf(coder));
            return true;
        case PlaneCoder::JpegLs:
            return DecodeJpegLsScan(data.current(), data.remaining(), plane, rows, cols);
        case PlaneCoder::Constant: {
            const std::uint8_t value = data.U8();
            if (!data.AtEnd()) return false;
            std::memset(plane, value, n);
            return true;
        }
    }
    return false;
}

// The payload of a tile split into planes under `colour` (with three or more
// channels; no transform otherwise), each plane appended by
// `codePlane(plane, out)`. Empty when codePlane returns false for a plane it
// cannot code.
template <class CodePlane>
std::vector<std::uint8_t> PlanesPayload(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                        std::uint32_t channels, ColourTransform colour, CodePlane codePlane) {
    const std::size_t n = std::size_t{rows} * cols;
    const ColourTransform t = channels >= 3 ? colour : ColourTransform::None;
    std::vector<std::uint8_t> planes(n * channels);
    SplitPlanes(tile, n, channels, t, planes.data());
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::BytePlanes), static_cast<std::uint8_t>(t)};
    for (std::uint32_t k = 0; k < channels; ++k) {
        if (!codePlane(planes.data() + k * n, out)) return {};
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels) {
    return PlanesPayload(tile, rows, cols, channels, ColourTransform::Reversible,
                         [&](const std::uint8_t* plane, std::vector<std::uint8_t>& out) {
                             EncodePlane(plane, rows, cols, out);
                             return true;
                         });
}

std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels, BytePredictor predictor) {
    std::vector<std::uint8_t> res(std::size_t{rows} * cols);
    return PlanesPayload(tile, rows, cols, channels, ColourTransform::SubtractGreen,
                         [&](const std::uint8_t* plane, std::vector<std::uint8_t>& out) {
                             ByteResiduals(plane, rows, cols, predictor, res.data());
                             AppendPlane(ZstdCoderOf(predictor), ZstdOf(res.data(), res.size(), kByteLevel), out);
                             return true;
                         });
}

std::vector<std::uint8_t> EncodeJpegLsPlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                             std::uint32_t channels) {
    return PlanesPayload(tile, rows, cols, channels, ColourTransform::Reversible,
                         [&](const std::uint8_t* plane, std::vector<std::uint8_t>& out) {
                             const std::vector<std::uint8_t> scan = JpegLsScan(plane, rows, cols);
                             if (scan.empty()) return false;
                             AppendPlane(PlaneCoder::JpegLs, scan, out);
                             return true;
                         });
}

bool DecodeBytePlanes(ByteReader& in, std::uint8_t* out, std::uint32_t rows, std::uint32_t cols,
                      std::uint32_t channels) {
    const std::uint8_t code = in.U8();
    if (!in.ok() || code > kMaxColourTransform) return false;
    const auto transform = static_cast<ColourTransform>(code);
    if (transform != ColourTransform::None && channels < 3) return false;
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> scratch;
    std::uint8_t* planes = out;
    if (channels != 1) {
        scratch.resize(n * channels);
        planes = scratch.data();
    }
    for (std::uint32_t k = 0; k < channels; ++k) {
        if (!DecodePlane(in, planes + k * n, rows, cols)) return false;
    }
    if (!in.AtEnd()) return false;
    if (channels != 1) JoinPlanes(planes, n, channels, transform, out);
    return true;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
