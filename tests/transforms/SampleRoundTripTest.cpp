// Round trips of the transforms on the real rasters beside the project;
// skipped when they are absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/LineByLineReference.hpp"
#include "support/SampleData.hpp"
#include "support/TestGrids.hpp"
#include "transforms/Butterwort.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/ImageRGBA.hpp"
#include "transforms/WaveLet2D.hpp"

namespace {

using namespace wavetile::testing;
using namespace wavetile::testing;

// Band 1 of a byte raster, cut to `side` x `side` from the top left, as doubles.
std::vector<double> GrayPlane(const ByteRaster& r, int side) {
    std::vector<double> plane(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            plane[static_cast<std::size_t>(y) * side + x] =
                r.pixels[(static_cast<std::size_t>(y) * r.width + x) * r.bands];
    return plane;
}

// Needs a non-empty a, because the sum is divided by its size, and a b at least as long.
double MeanAbsDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

TEST(SampleRoundTrip, Daub97RestoresImagePlanesWithinRounding) {
    // 512 is 2 to the 9th and 256 is 2 to the 8th, so the first two cases halve the side down to
    // 1; the third stops at 16 after five halvings.
    struct Case {
        const char* file;
        int side, levels;
    } cases[] = {{"camera_gray.png", 512, 9}, {"hillshade_gray_byte.tif", 256, 8}, {"gravel_gray.png", 512, 5}};
    int used = 0;
    for (const Case& c : cases) {
        const auto raster = ReadByteRaster(SharedRaster(c.file));
        // An absent or too small raster drops only its own case; the test counts as skipped when
        // no case at all could run.
        if (!raster || raster->width < c.side || raster->height < c.side) continue;
        ++used;
        const std::vector<double> orig = GrayPlane(*raster, c.side);
        std::vector<double> grid = orig, expected = orig;
        const Daub97 t;
        ASSERT_EQ(t.Analysis2D(grid.data(), c.side, c.side, c.levels, true), 0);
        wavetile::testing::Daub97Analysis(expected.data(), c.side, c.side, c.levels, true);
        // The coefficients have to be compared here, before the synthesis overwrites them in the
        // same grid.
        EXPECT_TRUE(SameBits(grid, expected)) << c.file;
        ASSERT_EQ(t.Synthesis2D(grid.data(), c.side, c.side, c.levels, true), 0);
        EXPECT_LE(MaxAbsDifference(orig, grid), 2.0) << c.file;
        // The mean catches what the maximum lets through: a plane with every pixel off by 1 passes
        // the limit of 2.0 but fails this one.
        EXPECT_LE(MeanAbsDifference(orig, grid), 0.15) << c.file;
    }
    if (used == 0) GTEST_SKIP() << "no shared gray rasters";
}

// decompose and reconstruct restore real rows of up to 64 samples; the
// blocked grid transforms give the line-by-line bits on real tiles.
TEST(SampleRoundTrip, ButterwortOnImageRows) {
    const auto raster = ReadByteRaster(SharedRaster("camera_gray.png"));
    if (!raster || raster->width < 64 || raster->height < 64) GTEST_SKIP() << "camera_gray.png absent";
    const std::vector<double> plane = GrayPlane(*raster, 64);
    const Butterwort t;
    for (int len : {32, 64}) {
        for (int row = 0; row < 64; row += 9) {
            std::vector<double> line(len), coef(len), back(len);
            // Taking off 128 centres the byte samples on zero, in the range -128 to 127.
            for (int i = 0; i < len; ++i) line[i] = plane[static_cast<std::size_t>(row) * 64 + i] - 128.0;
            // Copied before the call, so the check does not depend on decompose leaving its input
            // alone.
            const std::vector<double> orig = line;
            t.decompose(line.data(), coef.data(), len);
            t.reconstruct(coef.data(), back.data(), len);
            EXPECT_LT(MaxAbsDifference(orig, back), 1e-4) << len << " row " << row;
        }
    }
    std::vector<double> grid = plane, expected = plane;
    ASSERT_EQ(t.Analysis2D(grid.data(), 64, 64, 6), 0);
    wavetile::testing::ButterwortAnalysis(expected.data(), 64, 64, 6);
    EXPECT_TRUE(SameBits(grid, expected));
    // Each side goes on from its own coefficients, so a mismatch in the analysis, which does not
    // stop the test, can show up again after the synthesis.
    ASSERT_EQ(t.Synthesis2D(grid.data(), 64, 64, 6), 0);
    wavetile::testing::ButterwortSynthesis(expected.data(), 64, 64, 6);
    EXPECT_TRUE(SameBits(grid, expected));
}

TEST(SampleRoundTrip, WaveLet2DRestoresElevationsClosely) {
    const auto dem = ReadFloatBand(SharedRaster("dem_pysheds_bilinear_float32.tif"));
    if (!dem || dem->width < 256 || dem->height < 256) GTEST_SKIP() << "float elevation raster absent";
    for (int side : {64, 256}) {
        const std::vector<float> tile = CutTile(*dem, 100, 100, side, side);
        const std::vector<double> orig(tile.begin(), tile.end());
        // The scratch lines hold one element more than the side. All three vectors are handed over
        // as raw pointers, so they are declared before the transform and outlive it.
        std::vector<double> grid = orig, tmp1(side + 1), tmp2(side + 1);
        Velmora::Pontix::WaveletCompressorCore::WaveLet2D t(grid.data(), side, side, 0.0, tmp1.data(), tmp2.data());
        t.Analysis2D(grid.data(), false);
        t.Synthesis2D(grid.data());
        double worst = 0.0;
        // The error is relative, with a divisor of at least 1 so that elevations near zero do not
        // inflate it: 0.02 off at 2000 counts as 1e-5, while at 0.25 the plain difference is used.
        for (std::size_t i = 0; i < orig.size(); ++i)
            worst = std::max(worst, std::abs(grid[i] - orig[i]) / std::max(1.0, std::abs(orig[i])));
        EXPECT_LT(worst, 2e-5) << side;
    }
}

TEST(SampleRoundTrip, ColourConversionKeepsPixelsClose) {
    const auto image = ReadRGBA(SharedRaster("landsat_rgb_byte.tif"));
    if (!image) GTEST_SKIP() << "landsat_rgb_byte.tif absent";
    std::vector<std::uint8_t> px = image->pixels;
    const ImageRGBA conv;
    // The length passed is the number of bytes, four for each pixel, and both conversions work in
    // place on the copy, leaving the image's own pixels for the comparison.
    conv.ConvertRGBToYCbCr(px.data(), static_cast<std::int32_t>(px.size()));
    conv.ConvertYCbCrToRGB(px.data(), static_cast<std::int32_t>(px.size()));
    int worst = 0;
    for (std::size_t i = 0; i < px.size(); ++i) {
        const int d = std::abs(int(px[i]) - int(image->pixels[i]));
        // Every fourth byte is alpha and must come back exactly; the colour bytes may move by up
        // to 2 through the two conversions.
        if (i % 4 == 3) {
            ASSERT_EQ(d, 0) << "alpha at " << i;
        } else {
            worst = std::max(worst, d);
        }
    }
    EXPECT_LE(worst, 2);
}

}  // namespace
