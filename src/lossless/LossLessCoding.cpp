#include "lossless/LossLessCoding.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "lossless/JpegLsScan.hpp"
#include "lossless/ZstdFrames.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

using lossless::AppendZstdFrame;
using lossless::DecodeJpegLsScan;
using lossless::JpegLsScan;
using lossless::ReadZstdFrames;

// zstd levels. Byte planes stay at the default level so that byte tiles
// encode above 20 MB/s; only very redundant planes, or planes of at most
// kFewValues values, get a second, stronger pass (EncodePlane). Float planes
// are coded at a middle level: the extra matches are worth it there.
constexpr int kByteLevel = 3;
constexpr int kStrongByteLevel = 15;
constexpr unsigned kFewValues = 16;
constexpr int kFloatLevel = 7;
constexpr unsigned kMaxFloatLayout = 3;  // predictor in bit 0, residual mapping in bit 1

std::vector<std::uint8_t> StoredPayload(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out(1 + n);
    out[0] = static_cast<std::uint8_t>(PayloadMethod::Stored);
    if (n != 0) std::memcpy(out.data() + 1, data, n);
    return out;
}

// Method byte and one zstd frame, or stored when that is not shorter.
std::vector<std::uint8_t> EncodeBytes(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::Zstd)};
    AppendZstdFrame(data, n, kByteLevel, out);
    return out.size() < 1 + n ? out : StoredPayload(data, n);
}

bool DecodeStoredOrZstd(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::size_t n) {
    if (size < 1) return false;
    switch (static_cast<PayloadMethod>(payload[0])) {
        case PayloadMethod::Stored:
            if (size - 1 != n) return false;
            if (n != 0) std::memcpy(out, payload + 1, n);
            return true;
        case PayloadMethod::Zstd:
            return ReadZstdFrames(payload + 1, size - 1, out, n, 1);
        default:
            return false;
    }
}

// ---------------------------------------------------------------- varints

void AppendVarint(std::uint32_t v, std::vector<std::uint8_t>& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads one LEB128 varint at `pos` (advanced past it). It must end within
// `size`, be at most five bytes, fit 32 bits and have no redundant trailing
// zero group, so that every value has exactly one coding.
bool ReadVarint(const std::uint8_t* p, std::size_t size, std::size_t& pos, std::uint32_t& value) {
    std::uint32_t v = 0;
    for (int shift = 0;; shift += 7) {
        if (pos >= size || shift > 28) return false;
        const std::uint8_t b = p[pos++];
        if (shift == 28 && (b & 0xF0) != 0) return false;
        if (shift != 0 && b == 0) return false;
        v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) break;
    }
    value = v;
    return true;
}

// log2(x) for x >= 1 in units of 2^-16, by integer squaring: the same
// result on every machine, unlike a library log2, so that layout choices
// (and with them the payload bytes) never depend on the platform.
std::uint64_t FixedLog2(std::uint32_t x) {
    const int whole = std::bit_width(x) - 1;
    std::uint64_t y = std::uint64_t{x} << (31 - whole);  // mantissa in [1, 2) times 2^31
    std::uint64_t result = static_cast<std::uint64_t>(whole) << 16;
    for (int bit = 15; bit >= 0; --bit) {
        y = (y * y) >> 31;
        if (y >= (std::uint64_t{1} << 32)) {
            y >>= 1;
            result |= std::uint64_t{1} << bit;
        }
    }
    return result;
}

// Order-0 entropy of a byte histogram of `total` entries, in units of 2^-16
// bits: the cost estimate used to choose layouts without compressing each.
std::uint64_t HistogramCost(const std::uint32_t* counts, std::uint32_t total) {
    const std::uint64_t logTotal = FixedLog2(total);
    std::uint64_t cost = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] != 0) cost += counts[s] * (logTotal - FixedLog2(counts[s]));
    }
    return cost;
}

// ---------------------------------------------------------------- floats

// Residual mappings. Zigzag suits residuals with random low bits; sign and
// magnitude keeps the trailing zero bits of whole-number heights zero in the
// low planes for negative residuals too (zigzag would turn them into ones).
std::uint32_t ZigZag(std::uint32_t d) { return (d << 1) ^ (0u - (d >> 31)); }
std::uint32_t UnZigZag(std::uint32_t z) { return (z >> 1) ^ (0u - (z & 1u)); }
constexpr std::uint32_t kSignBit = 0x80000000u;
// -2^31 has no magnitude in 31 bits; it maps to the sign bit alone, which no
// other residual uses (0 maps to 0).
std::uint32_t SignMagnitude(std::uint32_t d) { return (d & kSignBit) ? ((0u - d) | kSignBit) : d; }
std::uint32_t UnSignMagnitude(std::uint32_t m) {
    if ((m & kSignBit) == 0) return m;
    const std::uint32_t magnitude = m & ~kSignBit;
    return magnitude == 0 ? kSignBit : 0u - magnitude;
}

struct FloatLayout {
    FloatPredictor predictor;
    bool signMagnitude;
    std::uint8_t code() const {
        return static_cast<std::uint8_t>(static_cast<unsigned>(predictor) | (signMagnitude ? 2u : 0u));
    }
};

// Prediction of node (r, c) from already known bit patterns; the same
// expression serves encoder and decoder. Wrap-around arithmetic keeps every
// step reversible.
inline std::uint32_t PredictFloat(const std::uint32_t* u, std::size_t i, std::uint32_t r, std::uint32_t c,
                                  std::size_t cols, FloatPredictor p) {
    if (c == 0) return r == 0 ? 0u : u[i - cols];
    if (r == 0 || p == FloatPredictor::Left) return u[i - 1];
    return u[i - 1] + u[i - cols] - u[i - cols - 1];
}

// Mapped residuals of the whole tile.
void FloatResiduals(const std::uint32_t* u, std::uint32_t rows, std::uint32_t cols, FloatLayout layout,
                    std::uint32_t* res) {
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            const std::uint32_t d = u[i] - PredictFloat(u, i, r, c, cols, layout.predictor);
            res[i] = layout.signMagnitude ? SignMagnitude(d) : ZigZag(d);
        }
    }
}

// Tiles have at most 8192 x 8192 nodes, so counts fit 32 bits and the cost
// (at most 2^26 nodes x 4 planes x 26 x 2^16) fits 64 bits.
std::uint64_t FloatPlaneCost(const std::uint32_t* res, std::size_t n) {
    std::array<std::uint32_t, 4 * 256> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        for (unsigned k = 0; k < 4; ++k) ++counts[k * 256 + ((res[i] >> (8 * k)) & 0xFF)];
    }
    std::uint64_t cost = 0;
    for (unsigned k = 0; k < 4; ++k) cost += HistogramCost(&counts[k * 256], static_cast<std::uint32_t>(n));
    return cost;
}

std::vector<std::uint32_t> FloatBits(const float* tile, std::size_t n) {
    std::vector<std::uint32_t> u(n);
    if (n != 0) std::memcpy(u.data(), tile, n * 4);
    return u;
}

std::vector<std::uint8_t> FloatPlanesPayload(const std::uint32_t* res, std::size_t n, FloatLayout layout) {
    std::vector<std::uint8_t> planes(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < 4; ++k) planes[k * n + i] = static_cast<std::uint8_t>(res[i] >> (24 - 8 * k));
    }
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::FloatPlanes), layout.code()};
    for (std::size_t k = 0; k < 4; ++k) AppendZstdFrame(planes.data() + k * n, n, kFloatLevel, out);
    return out;
}

bool DecodeFloatPlanes(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                       std::uint32_t cols) {
    if (size < 2 || payload[1] > kMaxFloatLayout) return false;
    const FloatLayout layout{static_cast<FloatPredictor>(payload[1] & 1u), (payload[1] & 2u) != 0};
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> planes(n * 4);
    if (!ReadZstdFrames(payload + 2, size - 2, planes.data(), n, 4)) return false;
    std::vector<std::uint32_t> u(n);
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            const std::uint32_t m = std::uint32_t{planes[i]} << 24 | std::uint32_t{planes[n + i]} << 16 |
                                    std::uint32_t{planes[2 * n + i]} << 8 | planes[3 * n + i];
            const std::uint32_t d = layout.signMagnitude ? UnSignMagnitude(m) : UnZigZag(m);
            u[i] = PredictFloat(u.data(), i, r, c, cols, layout.predictor) + d;
        }
    }
    if (n != 0) std::memcpy(out, u.data(), n * 4);
    return true;
}

// ---------------------------------------------------------------- byte planes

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

void SplitPlanes(const std::uint8_t* tile, std::size_t n, std::uint32_t channels, ColourTransform t,
                 std::uint8_t* planes) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* px = tile + i * channels;
        for (std::uint32_t k = 0; k < channels; ++k) planes[k * n + i] = px[k];
        if (t == ColourTransform::None || channels < 3) continue;
        const auto v = static_cast<std::uint8_t>(px[0] - px[1] + 128);
        const auto u = static_cast<std::uint8_t>(px[2] - px[1] + 128);
        planes[i] = v;
        planes[2 * n + i] = u;
        if (t == ColourTransform::Reversible) {
            planes[n + i] = static_cast<std::uint8_t>(px[1] + ((Centred(u) + Centred(v)) >> 2));
        }
    }
}

void JoinPlanes(const std::uint8_t* planes, std::size_t n, std::uint32_t channels, ColourTransform t,
                std::uint8_t* tile) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* px = tile + i * channels;
        for (std::uint32_t k = 0; k < channels; ++k) px[k] = planes[k * n + i];
        if (t == ColourTransform::None || channels < 3) continue;
        const std::uint8_t v = planes[i];
        const std::uint8_t u = planes[2 * n + i];
        const std::uint8_t g =
            t == ColourTransform::Reversible ? static_cast<std::uint8_t>(planes[n + i] - ((Centred(u) + Centred(v)) >> 2))
                                             : planes[n + i];
        px[0] = static_cast<std::uint8_t>(v + g - 128);
        px[1] = g;
        px[2] = static_cast<std::uint8_t>(u + g - 128);
    }
}

// How one plane is coded (the byte before its length).
enum class PlaneCoder : std::uint8_t {
    Zstd = 0,        // zstd of the plane bytes
    LeftZstd = 1,    // zstd of the residuals of the left predictor
    MedianZstd = 2,  // zstd of the residuals of the median edge detector
    JpegLs = 3,      // the JPEG-LS scan of the plane (header and end marker implied)
    Constant = 4,    // one byte, the value of every pixel (empty and opaque areas)
};
constexpr std::uint8_t kMaxPlaneCoder = 4;

inline std::uint8_t MedianEdge(int a, int b, int c) {
    const int lo = std::min(a, b);
    const int hi = std::max(a, b);
    if (c >= hi) return static_cast<std::uint8_t>(lo);
    if (c <= lo) return static_cast<std::uint8_t>(hi);
    return static_cast<std::uint8_t>(a + b - c);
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

void ByteResiduals(const std::uint8_t* v, std::uint32_t rows, std::uint32_t cols, BytePredictor p,
                   std::uint8_t* res) {
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            res[i] = static_cast<std::uint8_t>(v[i] - PredictByte(v, i, r, c, cols, p));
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

// ---------------------------------------------------------------- plane coding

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

bool DecodePlane(const std::uint8_t* payload, std::size_t size, std::size_t& pos, std::uint8_t* plane,
                 std::uint32_t rows, std::uint32_t cols) {
    if (pos >= size || payload[pos] > kMaxPlaneCoder) return false;
    const auto coder = static_cast<PlaneCoder>(payload[pos++]);
    std::uint32_t length = 0;
    if (!ReadVarint(payload, size, pos, length) || length > size - pos) return false;
    const std::uint8_t* data = payload + pos;
    pos += length;
    const std::size_t n = std::size_t{rows} * cols;
    switch (coder) {
        case PlaneCoder::Zstd:
            return ReadZstdFrames(data, length, plane, n, 1);
        case PlaneCoder::LeftZstd:
        case PlaneCoder::MedianZstd:
            if (!ReadZstdFrames(data, length, plane, n, 1)) return false;
            RestoreBytes(plane, rows, cols,
                         coder == PlaneCoder::LeftZstd ? BytePredictor::Left : BytePredictor::Median);
            return true;
        case PlaneCoder::JpegLs:
            return DecodeJpegLsScan(data, length, plane, rows, cols);
        case PlaneCoder::Constant:
            if (length != 1) return false;
            std::memset(plane, data[0], n);
            return true;
    }
    return false;
}

std::vector<std::uint8_t> BytePlanesHeader(ColourTransform t) {
    return {static_cast<std::uint8_t>(PayloadMethod::BytePlanes), static_cast<std::uint8_t>(t)};
}

std::vector<std::uint8_t> SplitTile(const std::uint8_t* tile, std::size_t n, std::uint32_t channels,
                                    ColourTransform t) {
    std::vector<std::uint8_t> planes(n * channels);
    SplitPlanes(tile, n, channels, t, planes.data());
    return planes;
}

bool DecodeBytePlanes(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                      std::uint32_t cols, std::uint32_t channels) {
    if (size < 2 || payload[1] > kMaxColourTransform) return false;
    const auto transform = static_cast<ColourTransform>(payload[1]);
    if (transform != ColourTransform::None && channels < 3) return false;
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> scratch;
    std::uint8_t* planes = out;
    if (channels != 1) {
        scratch.resize(n * channels);
        planes = scratch.data();
    }
    std::size_t pos = 2;
    for (std::uint32_t k = 0; k < channels; ++k) {
        if (!DecodePlane(payload, size, pos, planes + k * n, rows, cols)) return false;
    }
    if (pos != size) return false;
    if (channels != 1) JoinPlanes(planes, n, channels, transform, out);
    return true;
}

}  // namespace

namespace lossless {

std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols,
                                            FloatPredictor predictor, bool signMagnitude) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::vector<std::uint32_t> u = FloatBits(tile, n);
    std::vector<std::uint32_t> res(n);
    const FloatLayout layout{predictor, signMagnitude};
    FloatResiduals(u.data(), rows, cols, layout, res.data());
    return FloatPlanesPayload(res.data(), n, layout);
}

std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels, BytePredictor predictor) {
    const std::size_t n = std::size_t{rows} * cols;
    const ColourTransform t = channels >= 3 ? ColourTransform::SubtractGreen : ColourTransform::None;
    const std::vector<std::uint8_t> planes = SplitTile(tile, n, channels, t);
    std::vector<std::uint8_t> out = BytePlanesHeader(t);
    std::vector<std::uint8_t> res(n);
    const PlaneCoder coder = predictor == BytePredictor::None   ? PlaneCoder::Zstd
                             : predictor == BytePredictor::Left ? PlaneCoder::LeftZstd
                                                                : PlaneCoder::MedianZstd;
    for (std::uint32_t k = 0; k < channels; ++k) {
        ByteResiduals(planes.data() + k * n, rows, cols, predictor, res.data());
        AppendPlane(coder, ZstdOf(res.data(), n, kByteLevel), out);
    }
    return out;
}

std::vector<std::uint8_t> EncodeJpegLsPlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                             std::uint32_t channels) {
    const std::size_t n = std::size_t{rows} * cols;
    const ColourTransform t = channels >= 3 ? ColourTransform::Reversible : ColourTransform::None;
    const std::vector<std::uint8_t> planes = SplitTile(tile, n, channels, t);
    std::vector<std::uint8_t> out = BytePlanesHeader(t);
    for (std::uint32_t k = 0; k < channels; ++k) {
        std::vector<std::uint8_t> scan = JpegLsScan(planes.data() + k * n, rows, cols);
        if (scan.empty()) return {};
        AppendPlane(PlaneCoder::JpegLs, scan, out);
    }
    return out;
}

}  // namespace lossless

std::vector<std::uint8_t> EncodeFloatPayload(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::vector<std::uint32_t> u = FloatBits(tile, n);
    // Pick the layout whose byte planes have the lowest order-0 entropy.
    std::vector<std::uint32_t> res(n);
    std::vector<std::uint32_t> bestRes(n);
    FloatLayout best{FloatPredictor::Left, false};
    std::uint64_t bestCost = 0;
    bool first = true;
    for (const FloatPredictor p : {FloatPredictor::Left, FloatPredictor::Gradient}) {
        for (const bool signMagnitude : {false, true}) {
            const FloatLayout layout{p, signMagnitude};
            FloatResiduals(u.data(), rows, cols, layout, res.data());
            const std::uint64_t cost = FloatPlaneCost(res.data(), n);
            if (first || cost < bestCost) {
                first = false;
                bestCost = cost;
                best = layout;
                bestRes.swap(res);
            }
        }
    }
    std::vector<std::uint8_t> out = FloatPlanesPayload(bestRes.data(), n, best);
    return out.size() < 1 + 4 * n ? out : StoredPayload(reinterpret_cast<const std::uint8_t*>(u.data()), 4 * n);
}

bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                        std::uint32_t cols) {
    if (size >= 1 && payload[0] == static_cast<std::uint8_t>(PayloadMethod::FloatPlanes)) {
        return DecodeFloatPlanes(payload, size, out, rows, cols);
    }
    return DecodeStoredOrZstd(payload, size, reinterpret_cast<std::uint8_t*>(out), std::size_t{rows} * cols * 4);
}

std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t channels) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::size_t raw = n * channels;
    const ColourTransform t = channels >= 3 ? ColourTransform::Reversible : ColourTransform::None;
    const std::vector<std::uint8_t> planes = SplitTile(tile, n, channels, t);
    std::vector<std::uint8_t> out = BytePlanesHeader(t);
    for (std::uint32_t k = 0; k < channels; ++k) EncodePlane(planes.data() + k * n, rows, cols, out);
    return out.size() < 1 + raw ? out : StoredPayload(tile, raw);
}

bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t channels) {
    if (channels == 0) return false;
    if (size >= 1 && payload[0] == static_cast<std::uint8_t>(PayloadMethod::BytePlanes)) {
        return DecodeBytePlanes(payload, size, out, rows, cols, channels);
    }
    return DecodeStoredOrZstd(payload, size, out, std::size_t{rows} * cols * channels);
}

std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count) {
    std::vector<std::uint8_t> varints;
    varints.reserve(std::size_t{count} * 2);
    for (std::uint32_t i = 0; i < count; ++i) AppendVarint(deltas[i], varints);
    return EncodeBytes(varints.data(), varints.size());
}

namespace {

// `count` varints that must use all of `size` bytes.
bool ReadVarints(const std::uint8_t* p, std::size_t size, std::uint32_t* deltas, std::uint32_t count) {
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!ReadVarint(p, size, pos, deltas[i])) return false;
    }
    return pos == size;
}

}  // namespace

bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas, std::uint32_t count) {
    if (size < 1) return false;
    const auto method = static_cast<PayloadMethod>(block[0]);
    if (method == PayloadMethod::Stored) return ReadVarints(block + 1, size - 1, deltas, count);
    if (method != PayloadMethod::Zstd) return false;
    std::uint64_t content = 0;
    // Every delta takes one to five bytes, which bounds the allocation.
    if (!lossless::ZstdFrameContentSize(block + 1, size - 1, content) || content < count ||
        content > std::uint64_t{count} * 5) {
        return false;
    }
    std::vector<std::uint8_t> varints(static_cast<std::size_t>(content));
    if (!ReadZstdFrames(block + 1, size - 1, varints.data(), varints.size(), 1)) return false;
    return ReadVarints(varints.data(), varints.size(), deltas, count);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
