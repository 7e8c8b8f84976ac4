// The production coder (index arrays, per-node maxima) against the plain
// list-based passes with rescanning set tests: identical streams and grids on
// random and real coefficient grids, and the cut property.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "coding/SPIHT.hpp"
#include "coding/SPIHTArrayPasses.hpp"
#include "coding/SPIHTVariants.hpp"
#include "support/IntegerWavelet.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::SPIHTVariant;

namespace {

// Compares the variants of the coder on generated and real grids. A shape and a style give a grid;
// Encode and Decode run one variant on it and return plain vectors, so that equality covers
// lengths as well as contents. One test goes below the streams and checks the set tests node by
// node, the others compare whole streams, decoded prefixes and cut budgets. The tests on real
// rasters take what is there and skip when nothing is.
struct Shape {
    int rows, cols, levels;
};

const std::vector<Shape> kShapes = {{2, 2, 1},  {4, 4, 1},   {4, 4, 2},   {8, 8, 3},   {16, 8, 3},
                                    {8, 32, 2}, {32, 32, 5}, {64, 16, 4}, {12, 20, 2}, {48, 48, 4},
                                    {6, 10, 1}, {16, 16, 2}, {64, 64, 6}, {40, 24, 3}};

// Magnitudes that shrink from the coarse bands to the fine ones, as in a
// wavelet pyramid, with fractions, zeros and occasional large outliers.
std::vector<double> RandomGrid(const Shape& s, std::uint32_t seed, int style) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> g(static_cast<std::size_t>(s.rows * s.cols));
    for (int r = 0; r < s.rows; ++r) {
        for (int c = 0; c < s.cols; ++c) {
            int level = 0;  // 0 = finest detail
            while (level < s.levels && r < (s.rows >> (level + 1)) && c < (s.cols >> (level + 1))) ++level;
            double v;
            switch (style) {
                case 0:
                    v = gauss(rng) * std::ldexp(1.0, 2 * level + 1);
                    break;
                case 1:
                    v = unit(rng) < 0.03 ? gauss(rng) * 5000.0 : 0.0;
                    break;
                default:
                    v = std::floor(unit(rng) * 2001.0) - 1000.0;
                    break;
            }
            g[static_cast<std::size_t>(r * s.cols + c)] = v;
        }
    }
    return g;
}

std::vector<std::uint8_t> Encode(SPIHTVariant v, const std::vector<double>& grid, const Shape& s, int budget) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(budget));
    std::int32_t size = 0;
    EXPECT_EQ(wc::SPIHTEncodeWith(v, grid.data(), s.rows, s.cols, s.levels, buffer.data(), budget, size), wc::Ok);
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
}

std::vector<double> Decode(SPIHTVariant v, const std::vector<std::uint8_t>& stream, std::size_t bytes, const Shape& s) {
    std::vector<double> grid(static_cast<std::size_t>(s.rows * s.cols), -1.0);
    EXPECT_EQ(
        wc::SPIHTDecodeWith(v, grid.data(), s.rows, s.cols, s.levels, stream.data(), static_cast<std::int32_t>(bytes)),
        wc::Ok);
    return grid;
}

TEST(SPIHTEquivalence, FastSetTestsAnswerAsTheSubtreeScan) {
    for (const Shape& s : kShapes) {
        for (int style = 0; style < 3; ++style) {
            const auto grid = RandomGrid(s, 7u + static_cast<std::uint32_t>(style), style);
            std::vector<const double*> rows;
            for (int r = 0; r < s.rows; ++r) rows.push_back(grid.data() + r * s.cols);
            const wc::SPIHTGeometry g(s.rows, s.cols, s.levels);
            wc::ArraySPIHTEncoder fast(grid.data(), g, true, nullptr);
            ASSERT_EQ(fast.Create(), wc::Ok);
            for (int r = 0; r < s.rows; ++r) {
                for (int c = 0; c < s.cols; ++c) {
                    const wc::Node a{static_cast<std::int16_t>(r), static_cast<std::int16_t>(c), nullptr, nullptr};
                    if (wc::SPIHT::IsValidNodeA(s.rows, s.cols, s.levels, &a) != wc::Yes) continue;
                    const bool hasB = wc::SPIHT::IsValidNodeB(s.rows, s.cols, s.levels, &a) == wc::Yes;
                    for (std::int32_t t = 1; t <= (1 << 16); t <<= 1) {
                        EXPECT_EQ(fast.SetA(r, c, t), wc::SPIHT::IsNodeSignificant(rows.data(), s.rows, s.cols,
                                                                                   s.levels, t, 1, &a) == wc::Yes)
                            << s.rows << "x" << s.cols << "/" << s.levels << " (" << r << "," << c << ") t=" << t;
                        if (hasB) {
                            EXPECT_EQ(fast.SetB(r, c, t), wc::SPIHT::IsNodeSignificant(rows.data(), s.rows, s.cols,
                                                                                       s.levels, t, 2, &a) == wc::Yes);
                        }
                    }
                }
            }
        }
    }
}

TEST(SPIHTEquivalence, AllVariantsGiveTheSameStreamsAndGridsOnRandomGrids) {
    for (const Shape& s : kShapes) {
        for (int style = 0; style < 3; ++style) {
            const auto grid = RandomGrid(s, 100u + static_cast<std::uint32_t>(s.rows * 7 + s.cols + style), style);
            const int big = s.rows * s.cols * 8 + 64;
            const auto fast = Encode(SPIHTVariant::Fast, grid, s, big);
            EXPECT_EQ(fast, Encode(SPIHTVariant::RescanSets, grid, s, big))
                << s.rows << "x" << s.cols << "/" << s.levels;
            EXPECT_EQ(fast, Encode(SPIHTVariant::LinkedLists, grid, s, big))
                << s.rows << "x" << s.cols << "/" << s.levels;
            for (std::size_t bytes :
                 {std::size_t{2}, std::size_t{3}, fast.size() / 3, fast.size() / 2, fast.size() - 1, fast.size()}) {
                if (bytes < 2) continue;
                EXPECT_EQ(Decode(SPIHTVariant::Fast, fast, bytes, s), Decode(SPIHTVariant::LinkedLists, fast, bytes, s))
                    << s.rows << "x" << s.cols << "/" << s.levels << " prefix " << bytes;
            }
        }
    }
}

// The bytes of the coder are a cut: a budget of B gives the first B bytes
// of the unlimited stream, and any prefix decodes.
void CheckCutProperty(const std::vector<double>& grid, const Shape& s) {
    const auto full = Encode(SPIHTVariant::Fast, grid, s, s.rows * s.cols * 8 + 64);
    ASSERT_GT(full.size(), 100u);
    std::vector<std::size_t> budgets = {2, 3, 4, 5, 6, 7, 9, 16, 31, 64, 100, 255, 1000};
    // From 1500 on the budgets grow by half, 1500, 2250, 3375, so a long stream needs few runs.
    for (std::size_t b = 1500; b < full.size(); b = b * 3 / 2) budgets.push_back(b);
    for (std::size_t d = 0; d < 3; ++d) budgets.push_back(full.size() - d);
    budgets.push_back(full.size() + 1);
    for (std::size_t b : budgets) {
        const auto cut = Encode(SPIHTVariant::Fast, grid, s, static_cast<int>(b));
        // Fixed budgets such as 1000 can exceed a short stream; the size then stays that of the
        // full one. Asserting it first also keeps the comparison below within the full stream.
        const std::size_t expect = std::min(b, full.size());
        ASSERT_EQ(cut.size(), expect) << "budget " << b;
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin())) << "budget " << b;
        std::vector<double> out(grid.size());
        EXPECT_EQ(wc::SPIHT::SPIHTDecodeDWT(out.data(), s.rows, s.cols, s.levels, full.data(),
                                            static_cast<std::int32_t>(expect)),
                  wc::Ok);
    }
}

TEST(SPIHTRealData, CutPropertyAndVariantsOnImageGrids) {
    struct Image {
        const char* file;
        Shape shape;
        int x0 = 0, y0 = 0;
    };
    const std::vector<Image> images = {{"camera_gray.png", {256, 256, 5}},
                                       {"gravel_gray.png", {128, 128, 4}},
                                       {"hillshade_gray_byte.tif", {128, 128, 7}},
                                       {"landsat_rgb_byte.tif", {64, 64, 3}, 300, 300}};
    int found = 0;
    for (const Image& im : images) {
        // The row count is passed as the one side length, so the shapes in the table have to be
        // square.
        const auto grid = wavetile::testing::ImageGrid(im.file, im.shape.rows, im.shape.levels, im.x0, im.y0);
        if (!grid) continue;
        ++found;
        SCOPED_TRACE(im.file);
        CheckCutProperty(*grid, im.shape);
        const int big = im.shape.rows * im.shape.cols * 8;
        const auto fast = Encode(SPIHTVariant::Fast, *grid, im.shape, big);
        EXPECT_EQ(fast, Encode(SPIHTVariant::RescanSets, *grid, im.shape, big));
        EXPECT_EQ(fast, Encode(SPIHTVariant::LinkedLists, *grid, im.shape, big));
        for (std::size_t bytes : {fast.size() / 10, fast.size() / 2, fast.size()}) {
            EXPECT_EQ(Decode(SPIHTVariant::Fast, fast, bytes, im.shape),
                      Decode(SPIHTVariant::LinkedLists, fast, bytes, im.shape));
        }
    }
    // One image is enough for the test to count; it is skipped only when none was found.
    if (found == 0) GTEST_SKIP() << "shared rasters not available";
}

TEST(SPIHTRealData, LargerGridsOfSeveralLevelCounts) {
    bool any = false;
    // 512 is 2^9, so 9 levels take the coarsest band down to one cell.
    for (int levels : {1, 3, 6, 9}) {
        const Shape s{512, 512, levels};
        const auto grid = wavetile::testing::ImageGrid("camera_gray.png", 512, levels);
        // Each round reads the same file, so if it is missing once the rest need not be tried.
        if (!grid) break;
        any = true;
        const int big = 512 * 512 * 8;
        const auto fast = Encode(SPIHTVariant::Fast, *grid, s, big);
        EXPECT_EQ(fast, Encode(SPIHTVariant::RescanSets, *grid, s, big)) << "levels " << levels;
        EXPECT_EQ(Decode(SPIHTVariant::Fast, fast, fast.size() / 4, s),
                  Decode(SPIHTVariant::LinkedLists, fast, fast.size() / 4, s));
    }
    if (!any) GTEST_SKIP() << "camera_gray.png not available";
}

}  // namespace
