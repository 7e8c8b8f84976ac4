// Lossy attribute tiles at any tolerance: real and generated grids (a DEM
// whose sea is no-data, temperatures around 0 degrees Celsius, edge tiles)
// come back through Decode within 1.05 x the target on their valid nodes,
// with every marker exact, from 1e-2 down to 1e-6; tiles below the whole
// stream's floor get records with scaled coefficients, read through the
// reader's own scaling; tiles at the coder's limits still meet the target
// or come back exactly. With a maximum-error bound every valid node lies
// within it, with or without a mean relative target beside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pipelines/WaveletCompressor2D.hpp"
#include "store/RecordHeader.hpp"
#include "support/NodeErrors.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
namespace core = Velmora::Pontix::WaveletCompressorCore;

constexpr double kTargets[] = {1e-2, 1e-3, 1e-4, 1e-5, 1e-6};
constexpr float kSea = -9999.0f;

struct Grid {
    std::string name;
    data::FloatRaster raster;
    float noValue;
};

// Smooth relief with a fine texture, values at centimetre steps.
float Relief(int x, int y, std::mt19937& rng) {
    const double h =
        40.0 * std::sin(0.021 * x) * std::cos(0.017 * y) + 25.0 * std::sin(0.063 * (x + y)) + 0.002 * x * y;
    return static_cast<float>(std::round((h + static_cast<double>(rng() % 100) * 0.01) * 100.0) / 100.0);
}

// A coastal DEM: heights from 0 to about 120 m, the sea (below 0) no-data.
Grid CoastalDem() {
    Grid g{"coastal dem", {}, kSea};
    auto& r = g.raster;
    r.width = 300;
    r.height = 270;
    r.hasNoData = true;
    r.noData = kSea;
    std::mt19937 rng(3);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const float h = Relief(x, y, rng) + 0.2f * static_cast<float>(x) - 20.0f;
            r.values.push_back(h < 0.0f ? kSea : h);
        }
    }
    return g;
}

// Air temperatures in degrees Celsius around 0 (most values within a few
// degrees of it), at 0.01 degree steps.
Grid Temperatures() {
    Grid g{"temperatures", {}, kSea};
    auto& r = g.raster;
    r.width = 256;
    r.height = 294;  // the last row of tiles is 38 high
    std::mt19937 rng(5);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) r.values.push_back(0.08f * Relief(x, y, rng) - 0.5f);
    }
    return g;
}

std::vector<Grid> Grids() {
    std::vector<Grid> grids = {CoastalDem(), Temperatures()};
    for (const std::string& name : data::ElevationRasters()) {
        const std::string path = data::SharedRaster(name);
        if (path.empty()) continue;
        auto raster = data::ReadFloatBand(path);
        if (!raster) continue;
        const float noValue = raster->hasNoData ? static_cast<float>(raster->noData) : kSea;
        grids.push_back({name, std::move(*raster), noValue});
    }
    return grids;
}

struct Coded {
    std::vector<std::uint8_t> record;
    std::vector<float> back;
};

// With quantizedRecords false the tile takes a wavelet or loss-less record.
Coded CodeAndDecode(const std::vector<float>& tile, int rows, int cols, float noValue, double relErr,
                    double maxAbsError = 0.0, bool quantizedRecords = true) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 256, 256, noValue, relErr));
    EXPECT_EQ(codec.SetMaxAbsError(maxAbsError), 0);
    codec.Engine()->QuantizedRecords = quantizedRecords;
    Coded c;
    c.record = Pack(codec, tile.data(), tile.size() * 4, rows, cols);
    EXPECT_FALSE(c.record.empty());
    c.back.assign(tile.size(), 12345.0f);
    Codec reader = MakeCodec(MakeParams(ObjectsEnum::Attribute));
    EXPECT_EQ(reader.Decode(c.record.data(), static_cast<std::int32_t>(c.record.size()), nullptr, c.back.data()), 0);
    return c;
}

// Every 256 x 256 tile of the grid, edge tiles smaller.
template <class Visit>
void ForEachTile(const data::FloatRaster& r, Visit&& visit) {
    for (int y = 0; y < r.height; y += 256) {
        for (int x = 0; x < r.width; x += 256) {
            const int w = std::min(256, r.width - x), h = std::min(256, r.height - y);
            visit(data::CutTile(r, x, y, w, h), h, w);
        }
    }
}

TEST(AttributeTolerance, RealAndGeneratedGridsMeetEveryTarget) {
    for (const Grid& g : Grids()) {
        for (double target : kTargets) {
            double worst = 0.0;
            int tiles = 0, scaled = 0, lossLess = 0;
            ForEachTile(g.raster, [&](const std::vector<float>& tile, int rows, int cols) {
                SCOPED_TRACE(g.name + " " + std::to_string(rows) + "x" + std::to_string(cols) + " at " +
                             std::to_string(target));
                const Coded c = CodeAndDecode(tile, rows, cols, g.noValue, target);
                const NodeErrors e = ErrorsOverValidNodes(tile, c.back, g.noValue);
                EXPECT_TRUE(e.markersExact);
                EXPECT_LE(e.meanRelative, 1.05 * target);
                worst = std::max(worst, e.meanRelative / target);
                ++tiles;
                if (c.record[13] == 2 && c.record[54] != 0) ++scaled;
                if (c.record[13] == 3) ++lossLess;
            });
            std::printf("%-34s target %-6g tiles %3d scaled %3d loss-less %3d worst %.3f x target\n", g.name.c_str(),
                        target, tiles, scaled, lossLess, worst);
        }
    }
}

// A tile below the floor of its whole stream: the record scales its
// coefficients by an exact power of two, which only the reader's scaling
// undoes (the same record read as unscaled misses the target by far).
TEST(AttributeTolerance, ScaledRecordsDecodeThroughTheReadersScaling) {
    const Grid g = Temperatures();
    const std::vector<float> tile = data::CutTile(g.raster, 0, 0, 256, 256);
    const Coded c = CodeAndDecode(tile, 256, 256, g.noValue, 1e-5, 0.0, false);
    ASSERT_EQ(c.record[13], 2);
    ASSERT_EQ(c.record[54], 1);
    double min = 0.0, max = 0.0;
    std::int32_t N = 0;
    std::memcpy(&min, &c.record[34], 8);
    std::memcpy(&max, &c.record[42], 8);
    std::memcpy(&N, &c.record[50], 4);
    EXPECT_EQ(N, 65535);
    EXPECT_EQ(min, -max);
    int exponent = 0;
    EXPECT_EQ(std::frexp((max - min) / N, &exponent), 0.5) << "the step is a power of two";
    EXPECT_LT(exponent, 0);
    EXPECT_LE(ErrorsOverValidNodes(tile, c.back, g.noValue).meanRelative, 1.05e-5);

    auto unscaled = c.record;
    unscaled[54] = 0;
    Reseal(unscaled);
    std::vector<float> back(tile.size());
    Codec reader = MakeCodec(MakeParams(ObjectsEnum::Attribute));
    ASSERT_EQ(reader.Decode(unscaled.data(), static_cast<std::int32_t>(unscaled.size()), nullptr, back.data()), 0);
    EXPECT_GT(ErrorsOverValidNodes(tile, back, g.noValue).meanRelative, 1.0);
}

// Tiles at the limits of the scaling: values so small that the shift is
// large, values so large that scaled magnitudes would pass the coder's 2^31
// (or unscaled ones already do). Each meets the target, or comes back
// exactly from a loss-less record.
TEST(AttributeTolerance, TilesAtTheScalingLimitsMeetTheTargetOrComeBackExactly) {
    const struct {
        const char* name;
        double scale;  // the relief's metres times this
    } cases[] = {{"1e-30", 1e-30}, {"1e-12", 1e-12}, {"3e6", 3e4}, {"5e7", 5e5}, {"1e9", 1e7}};
    for (const auto& k : cases) {
        std::mt19937 rng(9);
        std::vector<float> tile(128 * 128);
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 128; ++x) {
                tile[static_cast<std::size_t>(y) * 128 + x] =
                    static_cast<float>(k.scale * (static_cast<double>(Relief(x, y, rng)) + 100.0));
            }
        }
        for (double target : {1e-3, 1e-6}) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(target));
            const Coded c = CodeAndDecode(tile, 128, 128, kSea, target);
            const bool quantized = core::record::IsQuantizedRecord(c.record.data(), c.record.size());
            if ((c.record[13] == 3 && !quantized) || c.record[13] == 0) {
                EXPECT_EQ(std::memcmp(c.back.data(), tile.data(), tile.size() * 4), 0);
                continue;
            }
            EXPECT_LE(ErrorsOverValidNodes(tile, c.back, kSea).meanRelative, 1.05 * target);
        }
    }
}

// The bound alone (rel_err 0) and together with a target: no valid node is
// further off than the bound, corners and edges of a tile included, and the
// target holds as well. A looser bound keeps a shorter record.
TEST(AttributeTolerance, ABoundHoldsAtEveryValidNode) {
    for (const Grid& g : Grids()) {
        for (double target : {0.0, 1e-3}) {
            for (double bound : {0.5, 0.05, 0.005}) {
                std::size_t bytes = 0;
                double worst = 0.0;
                ForEachTile(g.raster, [&](const std::vector<float>& tile, int rows, int cols) {
                    SCOPED_TRACE(g.name + " " + std::to_string(rows) + "x" + std::to_string(cols) + " target " +
                                 std::to_string(target) + " bound " + std::to_string(bound));
                    const Coded c = CodeAndDecode(tile, rows, cols, g.noValue, target, bound);
                    const NodeErrors e = ErrorsOverValidNodes(tile, c.back, g.noValue);
                    EXPECT_TRUE(e.markersExact);
                    EXPECT_LE(e.maxAbsolute, bound);
                    if (target > 0.0) {
                        EXPECT_LE(e.meanRelative, 1.05 * target);
                    }
                    worst = std::max(worst, e.maxAbsolute / bound);
                    bytes += c.record.size();
                });
                std::printf("%-34s target %-6g bound %-6g bytes %8zu worst %.3f x bound\n", g.name.c_str(), target,
                            bound, bytes, worst);
            }
        }
    }
}

TEST(AttributeTolerance, ALooserBoundKeepsAShorterRecord) {
    const Grid g = CoastalDem();
    const std::vector<float> tile = data::CutTile(g.raster, 0, 0, 256, 256);
    std::size_t previous = 0;
    for (double bound : {0.001, 0.01, 0.1, 1.0, 10.0}) {
        const Coded c = CodeAndDecode(tile, 256, 256, g.noValue, 0.0, bound);
        ASSERT_TRUE(c.record[13] == 2 || core::record::IsQuantizedRecord(c.record.data(), c.record.size())) << bound;
        if (previous != 0) {
            EXPECT_LT(c.record.size(), previous) << bound;
        }
        previous = c.record.size();
    }
}

}  // namespace
