/*
 * Holds the Butterwort transform to exact results by recomputing them in the test, first for
 * single filters on a few samples, then for one lifting level, then for whole grids against a
 * line-by-line reference. Most expected values are compared with EXPECT_EQ or bit by bit, so the
 * order of operations in the expressions here is part of the check and must not be simplified. The
 * remaining tests cover how far a round trip can be relied on, overflowing lines and failed
 * buffers.
 */
#include "transforms/Butterwort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/TestHooks.hpp"
#include "support/LineByLineReference.hpp"
#include "support/TestGrids.hpp"

namespace {

using namespace wavetile::testing;
namespace alloc = Velmora::Pontix::WaveletCompressorCore::testing;

constexpr double kA = Butterwort::ALPHA, kG = Butterwort::GAMMA, kNorm = Butterwort::NORM_FACTOR;
// These enter expected values that are compared exactly, so even a change in the last digit can
// fail a test.
constexpr double k89 = 0.8888888888888888, k353 = 11.666666666666666;

TEST(Butterwort, RecursiveFiltersOnThreeSamples) {
    const Butterwort t;
    const double x[3] = {4.0, -1.5, 2.25};
    double y[3], w[3];

    t.filter_r2(x, y, w, 3);
    // Start value of the forward recursion, as if the line were mirrored before its first sample:
    // x0 - kG*x0 + kG^2*x1 - kG^3*x2. The first sample therefore counts twice, once plain and once
    // with the first power.
    double p = -kG, a = x[0];
    for (int i = 1; i <= 3; ++i, p = p * (-kG)) a = a + p * x[i - 1];
    double f0 = a, f1 = x[1] - kG * f0, f2 = x[2] - kG * f1;
    p = -kG;
    a = x[2];
    // The backward recursion starts the same way from the far end, so x[2] counts twice and x[0]
    // gets the highest power.
    for (int i = 1; i <= 3; ++i, p = p * (-kG)) a = a + p * x[3 - i];
    const double b2 = a, b1 = x[2] - kG * b2, b0 = x[1] - kG * b1;
    const double factor = (4.0 * kG) / (1.0 + kG);
    EXPECT_EQ(y[0], factor * (f0 + b0));
    EXPECT_EQ(y[1], factor * (f1 + b1));
    EXPECT_EQ(y[2], factor * (f2 + b2));

    t.filter_r3(x, y, w, 3);
    p = -kA;
    a = x[0];
    for (int i = 1; i <= 3; ++i, p = p * (-kA)) a = a + p * x[i - 1];
    f0 = a;
    f1 = x[0] - kA * f0;  // one-sample delay
    // The delay holds for the forward pass only: the backward values below pair c1 with x[1] and
    // c0 with x[0].
    f2 = x[1] - kA * f1;
    p = -kA;
    a = x[2];
    for (int i = 1; i <= 3; ++i, p = p * (-kA)) a = a + p * x[3 - i];
    const double c2 = a, c1 = x[1] - kA * c2, c0 = x[0] - kA * c1;
    EXPECT_EQ(y[0], ((((-8.0 * c0) - k89 * f0) + x[1]) + k353 * x[0]) / 6.0);
    EXPECT_EQ(y[1], ((((-8.0 * c1) - k89 * f1) + x[2]) + k353 * x[1]) / 6.0);
    EXPECT_EQ(y[2], ((((-8.0 * c2) - k89 * f2) + x[2]) + k353 * x[2]) / 6.0);  // x[3] taken as x[2]

    double z[3];
    t.PHI3(x, z, w, 3);
    // PHI3 is half of filter_r3 moved one sample later: the first output is repeated to fill the
    // gap, and y[2] drops out.
    EXPECT_EQ(z[0], y[0] * 0.5);
    EXPECT_EQ(z[1], 0.5 * y[0]);
    EXPECT_EQ(z[2], 0.5 * y[1]);
}

TEST(Butterwort, LineOfTwoRunsEveryFilterOnOneSample) {
    const Butterwort t;
    double x[2] = {9.0, -3.0}, y[2];
    t.decompose(x, y, 2);
    const double even = 9.0;
    // With one sample the start sum has a single extra term, and the forward and backward passes
    // give the same value, hence pr + pr below.
    const double pr = even + (-kG) * even;
    const double predict = ((4.0 * kG) / (1.0 + kG)) * (pr + pr);
    const double odd = -3.0 - predict;
    const double s = odd + (-kA) * odd;
    // Both passes again give the same s, and the next sample past the end is the sample itself, so
    // odd stands in for x[1] as well as x[0].
    const double update = (((((-8.0 * s) - k89 * s) + odd) + k353 * odd) / 6.0) * 0.5;
    EXPECT_EQ(y[0], (even + update) * kNorm);
    EXPECT_EQ(y[1], odd / kNorm);

    double back[2];
    t.reconstruct(y, back, 2);
    EXPECT_NEAR(back[0], 9.0, 1e-12);
    EXPECT_NEAR(back[1], -3.0, 1e-12);
}

// decompose and reconstruct are the lifting steps wired from the operators:
// split, predict the odd samples from the even ones, update the even ones
// from the high-pass, normalise; and back.
TEST(Butterwort, LevelsAreTheOperatorsInLiftingOrder) {
    // The comparison is bitwise, which works only because each step below repeats the library's
    // arithmetic in the same order.
    const Butterwort t;
    const int n = 8, h = 4;
    const std::vector<double> line = RandomValues(n, -128.0, 127.0, 8);
    std::vector<double> even(h), odd(h), p(h), w(h);
    for (int k = 0; k < h; ++k) {
        even[k] = line[2 * k];
        odd[k] = line[2 * k + 1];
    }
    t.F2(even.data(), p.data(), w.data(), h);
    for (int k = 0; k < h; ++k) odd[k] = odd[k] - p[k];
    // The update has to read the odd samples after the prediction was subtracted; taking the raw
    // ones would give other low-pass values.
    t.PHI3(odd.data(), p.data(), w.data(), h);
    for (int k = 0; k < h; ++k) even[k] = even[k] + p[k];
    std::vector<double> expected(n);
    for (int k = 0; k < h; ++k) {
        expected[k] = even[k] * kNorm;
        expected[h + k] = odd[k] / kNorm;
    }
    std::vector<double> x = line, y(n);
    t.decompose(x.data(), y.data(), n);
    EXPECT_TRUE(SameBits(y, expected));

    // The way back removes the scaling first, then undoes the update before the prediction,
    // because F2 must see the same even samples as it did in the forward pass, up to rounding.
    std::vector<double> lo(h), hi(h);
    for (int k = 0; k < h; ++k) {
        lo[k] = expected[k] / kNorm;
        hi[k] = expected[h + k] * kNorm;
    }
    t.PHI3(hi.data(), p.data(), w.data(), h);
    for (int k = 0; k < h; ++k) lo[k] = lo[k] - p[k];
    t.F2(lo.data(), p.data(), w.data(), h);
    for (int k = 0; k < h; ++k) hi[k] = hi[k] + p[k];
    std::vector<double> back(n);
    t.reconstruct(y.data(), back.data(), n);
    for (int k = 0; k < h; ++k) {
        EXPECT_EQ(back[2 * k], lo[k]);
        EXPECT_EQ(back[2 * k + 1], hi[k]);
    }
}

TEST(Butterwort, ShortLinesComeBackAndLongLinesDoNot) {
    const Butterwort t;
    struct Case {
        int length;
        double bound;  // max abs error after decompose + reconstruct
        bool restored;
    };
    // The allowed error loosens as lines grow, from 1e-12 at 4 samples to 1e-4 at 64. At 128 the
    // test demands an error of at least 0.5, so it pins the loss rather than tolerating it.
    const Case cases[] = {{4, 1e-12, true}, {32, 1e-6, true}, {64, 1e-4, true}, {128, 0.5, false}};
    for (const Case& c : cases) {
        std::vector<double> orig = RandomValues(c.length, -128.0, 127.0, c.length);
        if (c.length == 4) orig = {1.0, 2.0, 3.0, 4.0};
        std::vector<double> x = orig, coef(c.length), back(c.length);
        t.decompose(x.data(), coef.data(), c.length);
        t.reconstruct(coef.data(), back.data(), c.length);
        if (c.restored) {
            EXPECT_LT(MaxAbsDifference(orig, back), c.bound) << c.length;
        } else {
            EXPECT_FALSE(MaxAbsDifference(orig, back) < c.bound) << c.length;
        }
    }
}

struct Shape {
    int width, height, levels;
};

TEST(Butterwort, GridTransformsMatchTheLineByLineOrder) {
    // Each side divides by 2 to the power of levels: 96x64 at 5 levels ends at 3x2, and 24x40 at 3
    // levels ends at 3x5, so odd sizes occur in the last band.
    const Shape shapes[] = {{96, 64, 5}, {24, 40, 3}, {2, 2, 1}};
    const Butterwort t;
    for (const Shape& s : shapes) {
        const std::size_t count = static_cast<std::size_t>(s.width) * s.height;
        std::vector<double> grid = RandomBytes(count, s.width * 7 + s.height), expected = grid;
        ASSERT_EQ(t.Analysis2D(grid.data(), s.width, s.height, s.levels), 0);
        wavetile::testing::ButterwortAnalysis(expected.data(), s.width, s.height, s.levels);
        EXPECT_TRUE(SameBits(grid, expected)) << s.width << "x" << s.height;

        // Synthesis continues from the coefficients just compared, so a mismatch in the analysis
        // can also show up as a failure here.
        ASSERT_EQ(t.Synthesis2D(grid.data(), s.width, s.height, s.levels), 0);
        wavetile::testing::ButterwortSynthesis(expected.data(), s.width, s.height, s.levels);
        EXPECT_TRUE(SameBits(grid, expected)) << s.width << "x" << s.height;
    }
}

// The operators grow fast along a line, so the rounding of the coefficients
// is not undone by synthesis; a flat mid-gray grid is (all coefficients 0).
TEST(Butterwort, FlatMidGrayAnalysesToZerosAndComesBack) {
    const Butterwort t;
    std::vector<double> grid(32 * 64, 128.0);
    ASSERT_EQ(t.Analysis2D(grid.data(), 64, 32, 5), 0);
    for (double v : grid) ASSERT_EQ(v, 0.0);
    ASSERT_EQ(t.Synthesis2D(grid.data(), 64, 32, 5), 0);
    for (double v : grid) ASSERT_EQ(v, 128.0);
}

// Rows of 4096 samples overflow the recursions: coefficients saturate or, when
// they stop being finite, become 0, and synthesis still yields bytes.
TEST(Butterwort, OverflowingLinesGiveDefinedValues) {
    const Butterwort t;
    const int width = 4096, height = 32;
    std::vector<double> grid = RandomBytes(static_cast<std::size_t>(width) * height, 4);
    ASSERT_EQ(t.Analysis2D(grid.data(), width, height, 1), 0);
    int saturated = 0;
    for (double v : grid) {
        // A NaN fails this test because it never equals itself; an infinity would pass it and is
        // caught by the range check that follows.
        ASSERT_EQ(v, std::trunc(v));
        ASSERT_TRUE(v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max());
        // The absolute value counts both ends, since the lowest 32-bit value has magnitude
        // 2147483648.
        saturated += std::abs(v) >= 2147483647.0;
    }
    // Proves that the input really reached the limit; without it the range checks could pass on
    // harmless data.
    EXPECT_GT(saturated, 0);
    ASSERT_EQ(t.Synthesis2D(grid.data(), width, height, 1), 0);
    for (double v : grid) ASSERT_TRUE(v >= 0.0 && v <= 255.0 && v == std::trunc(v)) << v;
}

TEST(Butterwort, FailedBufferLeavesTheGridUntouched) {
    const Butterwort t;
    const std::vector<double> orig = RandomBytes(16 * 16, 5);
    // Two settings are tried, and the hook is set anew before each call so that analysis and
    // synthesis both meet a failure. It returns to 0 before the round ends, to keep the setting
    // from reaching later tests.
    for (int failing : {1, 2}) {
        std::vector<double> grid = orig;
        alloc::FailAllocationAfter(failing);
        EXPECT_EQ(t.Analysis2D(grid.data(), 16, 16, 2), 1);
        alloc::FailAllocationAfter(failing);
        EXPECT_EQ(t.Synthesis2D(grid.data(), 16, 16, 2), 1);
        alloc::FailAllocationAfter(0);
        EXPECT_TRUE(SameBits(grid, orig));
    }
}

}  // namespace
