#include "transforms/Daub97.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/TestHooks.hpp"
#include "support/LineByLineReference.hpp"
#include "support/TestGrids.hpp"
#include "transforms/KernelVariants.hpp"

namespace {

using namespace wavetile::testing;
namespace alloc = Velmora::Pontix::WaveletCompressorCore::testing;

constexpr double A = Daub97::ALPHA, B = Daub97::BETA, G = Daub97::GAMMA, D = Daub97::DELTA, E = Daub97::EPSILON;

TEST(Daub97, LineOfTwoFollowsTheEndTerms) {
    const Daub97 t;
    double in[2] = {21.0, 3.0}, out[2];
    t.Analysis1D(in, out, 2);
    double x0 = 21.0, x1 = 3.0;
    // Each sample has just one neighbour, and the mirrored line supplies the same one on the other
    // side, so A * (x0 + x0) becomes (2 * A) * x0. The other three steps double for the same
    // reason.
    x1 = x1 + (2 * A) * x0;
    x0 = x0 + (2 * B) * x1;
    x1 = x1 + (2 * G) * x0;
    x0 = E * (x0 + (2 * D) * x1);
    x1 = x1 / (-E);
    EXPECT_EQ(out[0], x0);
    EXPECT_EQ(out[1], x1);

    double back[2];
    t.Synthesis1D(out, back, 2);
    double y0 = out[0], y1 = out[1];
    // The steps run in reverse with opposite signs. The high value loses its scale first, because
    // the next line needs it unscaled to take the D term out of the low one.
    y1 = y1 * (-E);
    y0 = y0 / E - (2 * D) * y1;
    y1 = y1 - (2 * G) * y0;
    y0 = y0 - (2 * B) * y1;
    y1 = y1 - (2 * A) * y0;
    EXPECT_EQ(back[0], y0);
    EXPECT_EQ(back[1], y1);
    EXPECT_NEAR(back[0], 21.0, 1e-12);
    EXPECT_NEAR(back[1], 3.0, 1e-12);
}

TEST(Daub97, LineOfFourUsesInteriorAndMirroredTerms) {
    const Daub97 t;
    double in[4] = {5.0, -2.0, 7.5, 1.25}, out[4];
    double x[4] = {5.0, -2.0, 7.5, 1.25};
    t.Analysis1D(in, out, 4);
    x[1] = x[1] + A * (x[0] + x[2]);
    // The last odd sample has no right neighbour and the first even one no left neighbour, so
    // these use the doubled term, while x[1] and x[2] use both real neighbours.
    x[3] = x[3] + (2 * A) * x[2];
    x[0] = x[0] + (2 * B) * x[1];
    x[2] = x[2] + B * (x[3] + x[1]);
    x[1] = x[1] + G * (x[0] + x[2]);
    x[3] = x[3] + (2 * G) * x[2];
    x[0] = E * (x[0] + (2 * D) * x[1]);
    x[2] = E * (x[2] + D * (x[3] + x[1]));
    x[1] = x[1] / (-E);
    x[3] = x[3] / (-E);
    EXPECT_EQ(out[0], x[0]);
    // The output is split into halves, lows first: the even positions 0 and 2 go to slots 0 and 1,
    // the odd positions 1 and 3 to slots 2 and 3.
    EXPECT_EQ(out[1], x[2]);
    EXPECT_EQ(out[2], x[1]);
    EXPECT_EQ(out[3], x[3]);
}

// The library is built without contraction into fused multiply-add: the
// result must be the separately rounded one, which for these inputs differs
// from the fused one in the last bits.
TEST(Daub97, ProductsAndSumsAreRoundedSeparately) {
    const double x0 = 21.0, x1 = 3.0;
    double s1 = x1 + (2 * A) * x0, s0 = x0 + (2 * B) * s1;
    s1 = s1 + (2 * G) * s0;
    s0 = E * (s0 + (2 * D) * s1);
    s1 = s1 / (-E);
    // f0 is built from the f1 declared just before it, so the fused path carries its own rounding
    // through all the steps.
    double f1 = std::fma(2 * A, x0, x1), f0 = std::fma(2 * B, f1, x0);
    f1 = std::fma(2 * G, f0, f1);
    f0 = E * std::fma(2 * D, f1, f0);
    f1 = f1 / (-E);
    // These guards show that the inputs tell the two ways of rounding apart; if they agreed, the
    // comparison with the library would prove nothing.
    ASSERT_NE(x1 + (2 * A) * x0, std::fma(2 * A, x0, x1));
    ASSERT_NE(s0, f0);
    ASSERT_NE(s1, f1);

    const Daub97 t;
    double in[2] = {x0, x1}, out[2];
    t.Analysis1D(in, out, 2);
    EXPECT_EQ(out[0], s0);
    EXPECT_EQ(out[1], s1);
}

TEST(Daub97, ConstantLineHasEqualLowsAndTinyNonZeroHighs) {
    const Daub97 t;
    std::vector<double> in(8, 100.0), out(8);
    t.Analysis1D(in.data(), out.data(), 8);
    for (int k = 1; k < 4; ++k) EXPECT_NEAR(out[k], out[0], 1e-12 * std::abs(out[0]));
    EXPECT_GT(std::abs(out[0]), 100.0);
    bool anyNonZero = false;
    for (int k = 4; k < 8; ++k) {
        // For a line of 100 the limit is 0.001: the highs nearly cancel, yet the check after the
        // loop requires at least one that is not exactly 0.
        EXPECT_LT(std::abs(out[k]), 1e-5 * 100.0);
        anyNonZero = anyNonZero || out[k] != 0.0;
    }
    EXPECT_TRUE(anyNonZero);
}

TEST(Daub97, LineRoundTripIsExactUpToRounding) {
    const Daub97 t;
    // The length also serves as the seed. A line of 6 splits into halves of three, an odd count,
    // and 1000 is not a power of two.
    for (int n : {2, 6, 64, 1000}) {
        const std::vector<double> orig = RandomValues(n, -300.0, 300.0, n);
        std::vector<double> work = orig, coef(n), back(n);
        t.Analysis1D(work.data(), coef.data(), n);
        t.Synthesis1D(coef.data(), back.data(), n);
        EXPECT_LT(MaxAbsDifference(orig, back), 1e-10) << n;
    }
}

// Rows come before columns here, in the order the Daub97 grid calls take them; the Butterwort grid
// calls take width before height.
struct Shape {
    int rows, cols, levels;
    bool useShift;
};

// Blocks of eight lines, partial last blocks (6, 10, 12 and 20 lines) and
// non-square grids all give the bits of the line-by-line transform, with
// every variant of the kernels (LaneKernelsTest.cpp has many more shapes).
TEST(Daub97, GridTransformsMatchTheLineByLineOrder) {
    const Shape shapes[] = {{64, 96, 5, true}, {40, 24, 3, false}, {8, 8, 3, true}, {2, 2, 1, false}};
    const Daub97 t;
    ForEachKernelIsa([&](auto) {
        for (const Shape& s : shapes) {
            const std::size_t count = static_cast<std::size_t>(s.rows) * s.cols;
            // The grid is rebuilt from the same seed inside the callback, so each kernel variant
            // starts from identical input, not from what the previous one left.
            std::vector<double> grid = RandomBytes(count, s.rows * 131 + s.cols), expected = grid;
            ASSERT_EQ(t.Analysis2D(grid.data(), s.rows, s.cols, s.levels, s.useShift), 0);
            wavetile::testing::Daub97Analysis(expected.data(), s.rows, s.cols, s.levels, s.useShift);
            EXPECT_TRUE(SameBits(grid, expected)) << s.rows << "x" << s.cols;

            ASSERT_EQ(t.Synthesis2D(grid.data(), s.rows, s.cols, s.levels, s.useShift), 0);
            wavetile::testing::Daub97Synthesis(expected.data(), s.rows, s.cols, s.levels, s.useShift);
            EXPECT_TRUE(SameBits(grid, expected)) << s.rows << "x" << s.cols;
        }
    });
}

TEST(Daub97, AnalysisRoundsEvenWithoutShiftAndSynthesisThenKeepsFractions) {
    const Daub97 t;
    std::vector<double> grid = RandomValues(32 * 32, -50.0, 50.0, 7);
    ASSERT_EQ(t.Analysis2D(grid.data(), 32, 32, 5, false), 0);
    for (double v : grid) ASSERT_EQ(v, std::trunc(v));
    ASSERT_EQ(t.Synthesis2D(grid.data(), 32, 32, 5, false), 0);
    // Without the shift the synthesis output is not rounded to whole numbers, so at least one
    // value with a fraction must remain.
    int fractional = 0;
    for (double v : grid) fractional += v != std::trunc(v);
    EXPECT_GT(fractional, 0);
}

TEST(Daub97, FlatMidGrayAnalysesToZerosAndComesBack) {
    const Daub97 t;
    std::vector<double> grid(16 * 32, 128.0);
    ASSERT_EQ(t.Analysis2D(grid.data(), 16, 32, 4, true), 0);
    for (double v : grid) ASSERT_EQ(v, 0.0);
    ASSERT_EQ(t.Synthesis2D(grid.data(), 16, 32, 4, true), 0);
    for (double v : grid) ASSERT_EQ(v, 128.0);
}

TEST(Daub97, ShiftedSynthesisAlwaysGivesBytes) {
    const Daub97 t;
    // Coefficients up to 2000 in size push results well past both ends of the byte range, so the
    // test can demand that 0 and 255 both occur.
    std::vector<double> grid = RandomValues(32 * 32, -2000.0, 2000.0, 11);
    ASSERT_EQ(t.Synthesis2D(grid.data(), 32, 32, 2, true), 0);
    bool saw0 = false, saw255 = false;
    for (double v : grid) {
        ASSERT_TRUE(v >= 0.0 && v <= 255.0 && v == std::trunc(v)) << v;
        saw0 = saw0 || v == 0.0;
        saw255 = saw255 || v == 255.0;
    }
    EXPECT_TRUE(saw0 && saw255);
}

TEST(Daub97, ByteRoundTripIsCloseButNotExact) {
    const Daub97 t;
    const std::vector<double> orig = RandomBytes(64 * 64, 3);
    std::vector<double> grid = orig;
    // Six levels take 64 samples down to a single one, the deepest split this side allows.
    ASSERT_EQ(t.Analysis2D(grid.data(), 64, 64, 6, true), 0);
    ASSERT_EQ(t.Synthesis2D(grid.data(), 64, 64, 6, true), 0);
    EXPECT_LE(MaxAbsDifference(orig, grid), 2.0);
    EXPECT_FALSE(SameBits(orig, grid));
}

TEST(Daub97, FailedBufferLeavesTheGridUntouched) {
    const Daub97 t;
    const std::vector<double> orig = RandomBytes(16 * 16, 5);
    // Either setting must end in the return value 1 with no partial result written back, in both
    // directions.
    for (int failing : {1, 2}) {
        std::vector<double> grid = orig;
        alloc::FailAllocationAfter(failing);
        EXPECT_EQ(t.Analysis2D(grid.data(), 16, 16, 2, true), 1);
        alloc::FailAllocationAfter(failing);
        EXPECT_EQ(t.Synthesis2D(grid.data(), 16, 16, 2, true), 1);
        alloc::FailAllocationAfter(0);
        EXPECT_TRUE(SameBits(grid, orig));
    }
}

TEST(Daub97, SidesThatDoNotFitTheLevelsAreRefused) {
    const Daub97 t;
    const std::vector<double> orig = RandomBytes(24 * 20, 9);
    // In turn: 20 is not divisible by 8, no levels, no rows, a negative side, and a level count
    // whose power of two, 2^31, no longer fits a signed 32-bit integer.
    const Shape bad[] = {{24, 20, 3, true}, {24, 20, 0, true}, {0, 20, 1, true}, {24, -4, 1, true}, {24, 20, 31, true}};
    for (const Shape& s : bad) {
        std::vector<double> grid = orig;
        EXPECT_EQ(t.Analysis2D(grid.data(), s.rows, s.cols, s.levels, s.useShift), 1);
        EXPECT_EQ(t.Synthesis2D(grid.data(), s.rows, s.cols, s.levels, s.useShift), 1);
        EXPECT_TRUE(SameBits(grid, orig));
    }
}

}  // namespace
