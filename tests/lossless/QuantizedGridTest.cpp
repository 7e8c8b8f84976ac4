#include "lossless/QuantizedGrid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lossless/FloatPlanes.hpp"
#include "lossless/LossLessCoding.hpp"
#include "support/NodeErrors.hpp"
#include "support/SampleData.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {
namespace {

using Bytes = std::vector<std::uint8_t>;
using lossless::QuantizedTile;

// A smooth surface with noise, in units of `unit`, plus `offset`.
std::vector<float> Surface(std::uint32_t rows, std::uint32_t cols, double unit, double offset, unsigned seed,
                           bool onGrid) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<float> v(std::size_t{rows} * cols);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            const double x = 400.0 * std::sin(0.031 * r) * std::cos(0.017 * c) + 2.0 * c + noise(rng);
            v[std::size_t{r} * cols + c] =
                onGrid ? static_cast<float>(std::nearbyint(x) * unit + offset) : static_cast<float>(x * unit + offset);
        }
    }
    return v;
}

// Decodes a whole payload; the output has a guard word after the tile that
// must survive.
bool Decode(const Bytes& payload, std::vector<float>& out, std::uint32_t rows, std::uint32_t cols) {
    std::vector<float> buf(std::size_t{rows} * cols + 16, 1234.5f);
    const bool ok = DecodeFloatPayload(payload.data(), payload.size(), buf.data(), rows, cols);
    for (std::size_t i = std::size_t{rows} * cols; i < buf.size(); ++i) EXPECT_EQ(buf[i], 1234.5f);
    buf.resize(std::size_t{rows} * cols);
    out = buf;
    return ok;
}

bool BitsEqual(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(QuantizedPayload, EveryPredictorRoundTripsLevelsAndExceptions) {
    struct Case {
        std::uint32_t rows, cols;
        bool exceptions;
    };
    const Case cases[] = {{1, 1, false}, {1, 300, true}, {300, 1, false}, {17, 33, true}, {64, 64, false}};
    for (const Case& k : cases) {
        std::mt19937 rng(k.rows * 31 + k.cols);
        QuantizedTile t;
        t.base = -17.25;
        t.step = 0.125;
        t.exceptionValue = -9999.0f;
        const std::size_t n = std::size_t{k.rows} * k.cols;
        t.levels.resize(n);
        for (std::size_t i = 0; i < n; ++i) t.levels[i] = static_cast<std::uint32_t>(1000 + (i % 97) * 13 + rng() % 7);
        t.levels[n / 2] = lossless::kMaxLevel;
        t.levels[0] = 0;
        if (k.exceptions) {
            t.exceptions.assign(n, 0);
            for (std::size_t i = 3; i < n; i += 5) t.exceptions[i] = 1;
        }
        for (unsigned p = 0; p < 5; ++p) {
            SCOPED_TRACE(testing::Message() << k.rows << "x" << k.cols << " predictor " << p);
            const Bytes payload = lossless::EncodeQuantized(t, k.rows, k.cols, static_cast<LevelPredictor>(p));
            std::vector<float> out;
            ASSERT_TRUE(Decode(payload, out, k.rows, k.cols));
            for (std::size_t i = 0; i < n; ++i) {
                const float want = !t.exceptions.empty() && t.exceptions[i] != 0
                                       ? t.exceptionValue
                                       : lossless::QuantizedValue(t.base, t.step, t.levels[i]);
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want)) << i;
            }
        }
    }
}

// QuantizedValue is the one expression of the format: double operations in
// order, rounded once to float32.
TEST(QuantizedPayload, ValueIsTheDoubleExpressionRoundedOnce) {
    volatile double base = 0.1;
    volatile double step = 0.01;
    for (std::uint32_t q : {0u, 1u, 7u, 12345u, lossless::kMaxLevel}) {
        const double product = static_cast<double>(q) * step;
        const double sum = base + product;
        EXPECT_EQ(lossless::QuantizedValue(base, step, q), static_cast<float>(sum));
    }
}

TEST(QuantizedPayload, GridsComeBackExactlyAndSmallerThanFloatPlanes) {
    struct Case {
        const char* name;
        double unit, offset;
        float noData;  // NaN: none
    };
    const float none = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"metres", 1.0, 300.0, none},
        {"negative metres", 1.0, -2000.0, -9999.0f},
        {"even metres", 2.0, 0.0, none},
        {"centimetres", 0.01, 150.0, std::numeric_limits<float>::quiet_NaN()},
        {"decimetres, no-data", 0.1, 20.0, -3.4028235e38f},
        {"near 2^24", 1.0, 16777216.0 - 4000.0, none},
    };
    const std::uint32_t rows = 96, cols = 80;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<float> tile = Surface(rows, cols, k.unit, k.offset, 7, true);
        if (!std::isnan(k.noData) || std::string(k.name) == "centimetres") {
            for (std::size_t i = 11; i < tile.size(); i += 23) tile[i] = k.noData;
        }
        const Bytes onGrid = lossless::EncodeOnGrid(tile.data(), rows, cols);
        ASSERT_FALSE(onGrid.empty());
        EXPECT_EQ(onGrid[0], static_cast<std::uint8_t>(PayloadMethod::Quantized));
        std::vector<float> out;
        ASSERT_TRUE(Decode(onGrid, out, rows, cols));
        EXPECT_TRUE(BitsEqual(out, tile));
        const Bytes planes = lossless::EncodeFloatPlanes(tile.data(), rows, cols);
        EXPECT_LT(onGrid.size(), planes.size());
        // The loss-less payload takes the smaller one and gives the tile back.
        const Bytes chosen = EncodeFloatPayload(tile.data(), rows, cols);
        EXPECT_EQ(chosen, onGrid);
        ASSERT_TRUE(Decode(chosen, out, rows, cols));
        EXPECT_TRUE(BitsEqual(out, tile));
    }
}

TEST(QuantizedPayload, TilesOffEveryGridAreNotOnGrid) {
    const std::uint32_t rows = 40, cols = 40;
    std::vector<float> tile = Surface(rows, cols, 0.01, 10.0, 3, false);
    EXPECT_TRUE(lossless::EncodeOnGrid(tile.data(), rows, cols).empty());
    // Whole numbers but for -0.0, which the grid would give back as +0.0.
    tile = Surface(rows, cols, 1.0, 0.0, 3, true);
    tile[5] = -0.0f;
    tile[6] = 0.0f;
    EXPECT_TRUE(lossless::EncodeOnGrid(tile.data(), rows, cols).empty());
    // Two different NaN patterns cannot both be the exception.
    tile = Surface(rows, cols, 1.0, 0.0, 3, true);
    tile[1] = std::bit_cast<float>(0x7FC00000u);
    tile[2] = std::bit_cast<float>(0x7FC00001u);
    EXPECT_TRUE(lossless::EncodeOnGrid(tile.data(), rows, cols).empty());
    // A range beyond the largest level.
    tile = Surface(rows, cols, 1.0, 0.0, 3, true);
    tile[9] = 3.0e9f;
    tile[10] = -3.0e9f;
    EXPECT_TRUE(lossless::EncodeOnGrid(tile.data(), rows, cols).empty());
}

TEST(QuantizedPayload, DamagedPayloadsAreRefusedWithinTheirBytes) {
    const std::uint32_t rows = 48, cols = 40;
    std::vector<float> tile = Surface(rows, cols, 1.0, 100.0, 5, true);
    for (std::size_t i = 0; i < tile.size(); i += 19) tile[i] = -9999.0f;
    const Bytes good = lossless::EncodeOnGrid(tile.data(), rows, cols);
    ASSERT_FALSE(good.empty());
    std::vector<float> out;
    for (std::size_t len = 0; len < good.size(); ++len) {
        const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_FALSE(Decode(prefix, out, rows, cols)) << len;
    }
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(Decode(longer, out, rows, cols));
    // Fields out of range.
    const auto withByte = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    EXPECT_FALSE(Decode(withByte(1, 5), out, rows, cols));      // predictor
    EXPECT_FALSE(Decode(withByte(2, 4), out, rows, cols));      // flags
    EXPECT_FALSE(Decode(withByte(18, 0xFF), out, rows, cols));  // step NaN
    EXPECT_FALSE(Decode(withByte(22, 0x08), out, rows, cols));  // largest level 2^27 and more
    // Any byte flipped: refused, or some tile, never out of bounds.
    for (std::size_t at = 0; at < good.size(); ++at) {
        Bytes b = good;
        b[at] ^= 0x5A;
        Decode(b, out, rows, cols);
    }
}

// The cheapest tile there is (one value) still holds more stream than the
// decoder's floor for its size, and a stream far below it is refused.
TEST(QuantizedPayload, ConstantTilesPassTheStreamFloorAndShortStreamsDoNot) {
    const std::uint32_t side = 1024;
    const std::vector<float> tile(std::size_t{side} * side, 42.0f);
    const Bytes payload = lossless::EncodeOnGrid(tile.data(), side, side);
    ASSERT_FALSE(payload.empty());
    std::vector<float> out;
    ASSERT_TRUE(Decode(payload, out, side, side));
    EXPECT_TRUE(BitsEqual(out, tile));
    EXPECT_FALSE(Decode(payload, out, 4 * side, 4 * side));
}

// Bounds and mean relative errors on generated and real tiles, judged by the
// test's own measure; markers come back exactly.
TEST(QuantizedPayload, LossyQuantizationKeepsTheRequest) {
    struct Source {
        std::vector<float> tile;
        std::uint32_t rows, cols;
        float noValue;
    };
    std::vector<Source> sources;
    {
        std::vector<float> t = Surface(64, 70, 0.37, 1000.0, 9, false);
        for (std::size_t i = 0; i < t.size(); i += 13) t[i] = -9999.0f;
        sources.push_back({t, 64, 70, -9999.0f});
        sources.push_back({Surface(20, 9, 1.0, 50.0, 4, true), 20, 9, -9999.0f});
    }
    for (const char* name : {"dem_pysheds_bilinear_float32.tif", "wave_height_masked_float32.tif"}) {
        const std::string path = wavetile::testing::SharedRaster(name);
        if (path.empty()) continue;
        const auto raster = wavetile::testing::ReadFloatBand(path);
        if (!raster) continue;
        const float nv = raster->hasNoData ? static_cast<float>(raster->noData) : -9999.0f;
        const int rows = std::min(raster->height, 256);
        const int cols = std::min(raster->width, 256);
        sources.push_back({wavetile::testing::CutTile(*raster, 0, 0, cols, rows), static_cast<std::uint32_t>(rows),
                           static_cast<std::uint32_t>(cols), nv});
    }
    for (const Source& s : sources) {
        std::vector<std::uint8_t> mask(s.tile.size());
        for (std::size_t i = 0; i < s.tile.size(); ++i) mask[i] = s.tile[i] == s.noValue;
        for (const lossless::QuantizationRequest request :
             {lossless::QuantizationRequest{0.1, 0.0}, lossless::QuantizationRequest{0.003, 0.0},
              lossless::QuantizationRequest{0.0, 1e-2}, lossless::QuantizationRequest{0.0, 1e-4},
              lossless::QuantizationRequest{0.05, 1e-3}}) {
            SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " bound " << request.maxAbsError << " error "
                                            << request.meanRelativeError);
            const lossless::Quantized q =
                lossless::QuantizeTile(s.tile.data(), mask.data(), s.noValue, s.rows, s.cols, request);
            ASSERT_FALSE(q.payload.empty());
            std::vector<float> out;
            ASSERT_TRUE(Decode(q.payload, out, s.rows, s.cols));
            const auto e = wavetile::testing::ErrorsOverValidNodes(s.tile, out, s.noValue);
            EXPECT_TRUE(e.markersExact);
            if (request.maxAbsError > 0.0) {
                EXPECT_LE(e.maxAbsolute, request.maxAbsError);
            }
            if (request.meanRelativeError > 0.0) {
                EXPECT_LE(e.meanRelative, 1.05 * request.meanRelativeError);
                // Not needlessly fine: a few refinements land within a factor of the target.
                if (!q.exact && request.maxAbsError == 0.0) {
                    EXPECT_GE(e.meanRelative, 0.3 * request.meanRelativeError);
                }
            }
        }
    }
}

// Data on a grid of d with a bound of at least d: the step is an odd
// multiple of d, so the levels stay on the grid; below d it is d, exact.
TEST(QuantizedPayload, BoundsOnGridDataKeepTheGrid) {
    const std::uint32_t rows = 50, cols = 60;
    const std::vector<float> tile = Surface(rows, cols, 1.0, -300.0, 2, true);
    for (const double bound : {0.4, 1.0, 2.5}) {
        SCOPED_TRACE(bound);
        const lossless::Quantized q =
            lossless::QuantizeTile(tile.data(), nullptr, -9999.0f, rows, cols, lossless::QuantizationRequest{bound, 0});
        ASSERT_FALSE(q.payload.empty());
        std::vector<float> out;
        ASSERT_TRUE(Decode(q.payload, out, rows, cols));
        for (std::size_t i = 0; i < tile.size(); ++i) {
            ASSERT_EQ(out[i], std::nearbyint(out[i])) << i;
            ASSERT_LE(std::fabs(out[i] - tile[i]), bound) << i;
        }
        EXPECT_EQ(q.exact, bound < 1.0);
    }
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore
