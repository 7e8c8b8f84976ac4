// Prefix grids rebuilt from the events recorded while encoding, against the
// decoder run on the same prefix: identical stream bytes, and grids equal to
// the last bit for prefix lengths visited in bisection order, in rising and
// falling order and at random, on random, cut and real coefficient grids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "coding/SPIHT.hpp"
#include "coding/SPIHTPrefixDecoder.hpp"
#include "support/IntegerWavelet.hpp"
#include "support/SampleData.hpp"
#include "transforms/WaveLet2D.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
namespace data = wavetile::testing;

namespace {

struct Grid {
    int rows, cols, levels;
    std::vector<double> values;
};

Grid RandomGrid(int rows, int cols, int levels, std::uint32_t seed, int style) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Grid g{rows, cols, levels, std::vector<double>(static_cast<std::size_t>(rows * cols))};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int level = 0;
            while (level < levels && r < (rows >> (level + 1)) && c < (cols >> (level + 1))) ++level;
            double v;
            switch (style) {
                case 0:
                    v = gauss(rng) * std::ldexp(1.0, 2 * level + 1);
                    break;
                case 1:
                    v = unit(rng) < 0.03 ? gauss(rng) * 5000.0 : 0.0;
                    break;
                case 2:
                    v = unit(rng) < 0.5 ? 0.25 : -0.75;
                    break;  // every magnitude below 1
                default:
                    v = std::floor(unit(rng) * 2001.0) - 1000.0;
                    break;
            }
            g.values[static_cast<std::size_t>(r * cols + c)] = v;
        }
    }
    return g;
}

// A 256 x 256 elevation window through the attribute transform.
std::vector<Grid> ElevationGrids() {
    std::vector<Grid> grids;
    for (const std::string& name : data::ElevationRasters()) {
        const auto raster = data::ReadFloatBand(data::SharedRaster(name));
        if (!raster || raster->width < 256 || raster->height < 256) continue;
        const auto tile = data::CutTile(*raster, raster->width / 2 - 128, raster->height / 2 - 128, 256, 256);
        Grid g{256, 256, 8, std::vector<double>(tile.begin(), tile.end())};
        for (double& v : g.values) {
            if (raster->hasNoData && v == raster->noData) v = 0.0;
        }
        std::vector<double> tmp1(600), tmp2(600);
        wc::WaveLet2D wavelet(g.values.data(), 256, 256, 0.0, tmp1.data(), tmp2.data());
        wavelet.Analysis2D(g.values.data(), false);
        grids.push_back(std::move(g));
    }
    return grids;
}

std::vector<Grid> ImageGrids() {
    std::vector<Grid> grids;
    for (const std::string& name : data::ImageRasters()) {
        if (auto g = wavetile::testing::ImageGrid(name, 128, 5, 40, 24)) grids.push_back(Grid{128, 128, 5, *g});
    }
    return grids;
}

// The lengths a bisection between 10 and the stream length visits, then
// runs up, down and at random, with the corner lengths 0 to 3.
std::vector<std::int32_t> Lengths(std::int32_t size, std::uint32_t seed) {
    std::vector<std::int32_t> out;
    std::int32_t lo = 10, hi = size;
    for (int k = 0; k < 40 && std::abs(hi - lo) > 10; ++k) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        out.push_back(mid);
        ((k * 7 + static_cast<int>(seed)) % 3 == 0 ? hi : lo) = mid;
    }
    for (std::int32_t m : {0, 1, 2, 3, 4, 17, size - 1, size, size + 5, 2, size / 3}) out.push_back(m);
    const std::int32_t step = std::max(1, size / 23);
    for (std::int32_t m = 0; m <= size; m += step) out.push_back(m);
    for (std::int32_t m = size; m >= 0; m -= step) out.push_back(m);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> any(0, size + 3);
    for (int k = 0; k < 30; ++k) out.push_back(any(rng));
    return out;
}

// Encodes with both coders under `budget` and compares the streams and the
// prefix grids. The stream buffer is zero past the stream, as in the
// pipelines' searches. `reused`, when given, encodes instead of a fresh object.
void ExpectSameAsTheDecoder(const Grid& g, std::int32_t budget, std::uint32_t seed,
                            wc::SPIHTPrefixDecoder* reused = nullptr) {
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(budget) + 16, 0), recorded(plain.size(), 0);
    std::int32_t plainSize = 0, recordedSize = 0;
    ASSERT_EQ(wc::SPIHT::SPIHTEncodeDWT(g.values.data(), g.rows, g.cols, g.levels, plain.data(), budget, plainSize),
              wc::Ok);
    wc::SPIHTPrefixDecoder fresh;
    wc::SPIHTPrefixDecoder& prefixes = reused != nullptr ? *reused : fresh;
    ASSERT_EQ(prefixes.Encode(g.values.data(), g.rows, g.cols, g.levels, recorded.data(), budget, recordedSize),
              wc::Ok);
    ASSERT_EQ(recordedSize, plainSize);
    ASSERT_EQ(recorded, plain);

    const std::size_t n = g.values.size();
    std::vector<double> expected(n), actual(n);
    for (const std::int32_t m : Lengths(plainSize, seed)) {
        // A stream cut by its budget is only defined up to its length.
        if (plainSize == budget && m > plainSize) continue;
        std::fill(expected.begin(), expected.end(), -7.0);
        std::fill(actual.begin(), actual.end(), -7.0);
        const auto want = wc::SPIHT::SPIHTDecodeDWT(expected.data(), g.rows, g.cols, g.levels, plain.data(), m);
        const auto got = prefixes.DecodePrefix(actual.data(), m);
        ASSERT_EQ(got, want) << "length " << m;
        ASSERT_EQ(std::memcmp(actual.data(), expected.data(), n * sizeof(double)), 0)
            << g.rows << " x " << g.cols << ", length " << m << " of " << plainSize;
    }
}

TEST(SPIHTPrefixDecoder, RandomGridsAllPrefixOrders) {
    const struct {
        int rows, cols, levels;
    } shapes[] = {{2, 2, 1},   {4, 4, 2},   {8, 8, 3},   {16, 8, 3},  {8, 32, 2},
                  {32, 32, 5}, {64, 16, 4}, {48, 48, 4}, {12, 20, 2}, {64, 64, 6}};
    std::uint32_t seed = 1;
    for (const auto& s : shapes) {
        for (int style = 0; style < 4; ++style) {
            const Grid g = RandomGrid(s.rows, s.cols, s.levels, ++seed, style);
            ExpectSameAsTheDecoder(g, 8 * s.rows * s.cols + 64, seed);
        }
    }
}

// One object through grids of every shape, larger and smaller in turn, and
// cut streams: each encoding works in the memory of the one before and gives
// what a fresh object gives. Release gives the memory back.
TEST(SPIHTPrefixDecoder, OneObjectEncodesOneGridAfterAnother) {
    const struct {
        int rows, cols, levels;
        std::int32_t budget;
    } runs[] = {{64, 64, 6, 8 * 64 * 64}, {8, 8, 3, 1000},         {48, 48, 4, 8 * 48 * 48},
                {64, 64, 6, 333},         {2, 2, 1, 64},           {64, 16, 4, 9000},
                {32, 32, 5, 8 * 32 * 32}, {64, 64, 6, 8 * 64 * 64}};
    wc::SPIHTPrefixDecoder prefixes;
    std::uint32_t seed = 40;
    for (const auto& r : runs) {
        for (int style = 0; style < 4; ++style) {
            const Grid g = RandomGrid(r.rows, r.cols, r.levels, ++seed, style);
            SCOPED_TRACE(std::to_string(r.rows) + " x " + std::to_string(r.cols) + ", budget " +
                         std::to_string(r.budget) + ", style " + std::to_string(style));
            ExpectSameAsTheDecoder(g, r.budget, seed, &prefixes);
        }
    }
    EXPECT_GT(prefixes.bytes(), 0u);
    prefixes.Release();
    EXPECT_EQ(prefixes.bytes(), 0u);
    std::vector<double> out(64 * 64, 1.0);
    EXPECT_EQ(prefixes.DecodePrefix(out.data(), 100), wc::BadArgument);
    ExpectSameAsTheDecoder(RandomGrid(64, 64, 6, 7, 0), 8 * 64 * 64, 7, &prefixes);
}

TEST(SPIHTPrefixDecoder, StreamsCutByTheirBudget) {
    const Grid g = RandomGrid(64, 64, 6, 99, 0);
    for (std::int32_t budget : {2, 3, 4, 5, 9, 40, 333, 1000}) ExpectSameAsTheDecoder(g, budget, 5);
}

TEST(SPIHTPrefixDecoder, RealAttributeAndImageGrids) {
    auto grids = ElevationGrids();
    const auto images = ImageGrids();
    grids.insert(grids.end(), images.begin(), images.end());
    if (grids.empty()) GTEST_SKIP() << "shared rasters not available";
    std::uint32_t seed = 11;
    for (const Grid& g : grids) {
        ExpectSameAsTheDecoder(g, 8 * g.rows * g.cols, ++seed);
        ExpectSameAsTheDecoder(g, g.rows * g.cols / 7, ++seed);
    }
}

TEST(SPIHTPrefixDecoder, RefusesWhatTheDecoderRefuses) {
    const Grid g = RandomGrid(16, 16, 3, 3, 0);
    wc::SPIHTPrefixDecoder prefixes;
    std::vector<double> out(g.values.size(), 5.0);
    EXPECT_EQ(prefixes.DecodePrefix(out.data(), 100), wc::BadArgument);  // nothing encoded yet
    std::vector<std::uint8_t> buffer(4096);
    std::int32_t size = 0;
    EXPECT_EQ(prefixes.Encode(g.values.data(), 16, 16, 3, buffer.data(), 1, size), wc::BadArgument);
    EXPECT_EQ(size, 0);
    Grid huge = g;
    huge.values[7] = 3e9;
    EXPECT_EQ(prefixes.Encode(huge.values.data(), 16, 16, 3, buffer.data(), 4096, size), wc::BadArgument);
    ASSERT_EQ(prefixes.Encode(g.values.data(), 16, 16, 3, buffer.data(), 4096, size), wc::Ok);
    for (std::int32_t m : {-3, 0, 1}) {
        EXPECT_EQ(prefixes.DecodePrefix(out.data(), m), wc::BadArgument);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 5.0; }));
    }
}

}  // namespace

namespace {

// Running out of memory while recording: NoMemory, nothing to decode, and
// the bytes written so far still those of the plain encoder.
TEST(SPIHTPrefixDecoder, RunningOutOfMemoryLeavesThePlainStream) {
    namespace alloc = Velmora::Pontix::WaveletCompressorCore::testing;
    const Grid g = RandomGrid(64, 64, 6, 21, 0);
    const std::int32_t budget = 8 * 64 * 64;
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(budget), 0);
    std::int32_t plainSize = 0;
    ASSERT_EQ(wc::SPIHT::SPIHTEncodeDWT(g.values.data(), 64, 64, 6, plain.data(), budget, plainSize), wc::Ok);
    int failures = 0;
    for (std::uint64_t n = 1;; ++n) {
        std::vector<std::uint8_t> buffer(plain.size(), 0);
        std::int32_t size = -1;
        wc::SPIHTPrefixDecoder prefixes;
        alloc::FailAllocationAfter(n);
        const auto status = prefixes.Encode(g.values.data(), 64, 64, 6, buffer.data(), budget, size);
        alloc::FailAllocationAfter(0);
        std::vector<double> out(g.values.size(), 3.0);
        if (status == wc::Ok) {
            EXPECT_EQ(size, plainSize);
            EXPECT_EQ(buffer, plain);
            break;
        }
        ++failures;
        ASSERT_EQ(status, wc::NoMemory) << n;
        EXPECT_EQ(size, 0);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (buffer[i] != 0) {
                ASSERT_EQ(buffer[i], plain[i]) << "allocation " << n << ", byte " << i;
            }
        }
        EXPECT_EQ(prefixes.DecodePrefix(out.data(), 100), wc::BadArgument);
    }
    EXPECT_GT(failures, 3);
}

}  // namespace
