#include "lossless/FloatPlanes.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "lossless/PayloadMethod.hpp"
#include "lossless/ZstdFrames.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

namespace {

// Float planes are coded at a middle zstd level: the extra matches are worth
// it there.
constexpr int kFloatLevel = 7;
constexpr unsigned kMaxFloatLayout = 3;  // predictor in bit 0, residual mapping in bit 1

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

}  // namespace

std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::vector<std::uint32_t> u = FloatBits(tile, n);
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
    return FloatPlanesPayload(bestRes.data(), n, best);
}

std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols,
                                            FloatPredictor predictor, bool signMagnitude) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::vector<std::uint32_t> u = FloatBits(tile, n);
    std::vector<std::uint32_t> res(n);
    const FloatLayout layout{predictor, signMagnitude};
    FloatResiduals(u.data(), rows, cols, layout, res.data());
    return FloatPlanesPayload(res.data(), n, layout);
}

bool DecodeFloatPlanes(ByteReader& in, float* out, std::uint32_t rows, std::uint32_t cols) {
    const std::uint8_t code = in.U8();
    if (!in.ok() || code > kMaxFloatLayout) return false;
    const FloatLayout layout{static_cast<FloatPredictor>(code & 1u), (code & 2u) != 0};
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> planes(n * 4);
    for (std::size_t k = 0; k < 4; ++k) {
        if (!ReadZstdFrame(in, planes.data() + k * n, n)) return false;
    }
    if (!in.AtEnd()) return false;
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

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
