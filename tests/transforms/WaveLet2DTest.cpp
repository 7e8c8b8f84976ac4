#include "transforms/WaveLet2D.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/TestHooks.hpp"
#include "support/LineByLineReference.hpp"
#include "support/TestGrids.hpp"
#include "transforms/KernelVariants.hpp"

namespace {

using namespace wavetile::testing;
using Velmora::Pontix::WaveletCompressorCore::Item;
using Velmora::Pontix::WaveletCompressorCore::WaveLet2D;
namespace alloc = Velmora::Pontix::WaveletCompressorCore::testing;

// A grid with the scratch lines the attribute pipeline gives the transform.
struct Fixture {
    // Scratch lines hold one element more than the longer side because lines are indexed from 1.
    // Tests that pass no values get a grid of zeros from the resize.
    Fixture(unsigned rows, unsigned cols, std::vector<double> values)
        : grid(std::move(values)), tmp1(std::max(rows, cols) + 1), tmp2(tmp1.size()) {
        // Must come before grid.data() is taken below, since growing the vector can move its
        // storage.
        grid.resize(static_cast<std::size_t>(rows) * cols);
        t = std::make_unique<WaveLet2D>(grid.data(), rows, cols, 0.01, tmp1.data(), tmp2.data());
    }
    // The order of declaration matters: tmp2 takes its size from tmp1, and the transform, declared
    // last, is destroyed before the buffers it was given.
    std::vector<double> grid, tmp1, tmp2;
    std::unique_ptr<WaveLet2D> t;
};

TEST(WaveLet2D, HighPassIsTheMirroredLowPassWithAlternatingSigns) {
    Fixture f(4, 4, {});
    const WaveLet2D& t = *f.t;
    EXPECT_EQ(t.LowPass[1], 0.0163873);
    EXPECT_EQ(t.LowPass[12], -0.000720549);
    // For k = 1 this asks HighPass[12] to be -0.0163873, and for k = 12 it asks HighPass[1] to be
    // +LowPass[12], which is -0.000720549.
    for (int k = 1; k <= 12; ++k) EXPECT_EQ(t.HighPass[13 - k], (k % 2 == 1 ? -1.0 : 1.0) * t.LowPass[k]) << k;
    EXPECT_EQ(t.LowOffset, -6);
    EXPECT_EQ(t.HighOffset, -6);
}

// One step in the 0-based form: low[j] = sum_k LowPass[k] * x[(2j + k - 5) mod n],
// and the inverse scatters the same taps back, low-pass term first.
TEST(WaveLet2D, OneStepFollowsThePeriodicTaps) {
    // At n = 4 the 12 taps wrap round the line three times, and at n = 8 one and a half times, so
    // the short lengths test the wrapping hardest.
    for (unsigned n : {4u, 8u, 16u, 32u}) {
        Fixture f(n, 1, {});
        WaveLet2D& t = *f.t;
        const std::vector<double> x = RandomValues(n, -10.0, 10.0, n);
        std::vector<double> line(n + 1);
        std::copy(x.begin(), x.end(), line.begin() + 1);
        // The step works in place on line[1] to line[n]; line[0] is only padding.
        t.OneStepTransform_1D(line.data(), n, 1);
        const unsigned h = n / 2;
        for (unsigned j = 0; j < h; ++j) {
            double low = 0.0, high = 0.0;
            for (unsigned k = 1; k <= 12; ++k) {
                // Adding 5 * n keeps the unsigned index from going below zero without changing the
                // remainder. With n = 8, j = 0 and k = 1 it is 36 % 8 = 4, the wrapped form of
                // index -4.
                const double v = x[(2 * j + k + 5 * n - 5) % n];
                low = low + t.LowPass[k] * v;
                high = high + t.HighPass[k] * v;
            }
            // Low values fill the first half of the line and high values the second. Equality is
            // exact, so the sums above must add their terms in the order of k.
            EXPECT_EQ(line[j + 1], low) << n << " " << j;
            EXPECT_EQ(line[j + h + 1], high) << n << " " << j;
        }

        // Built from the forward output, so it has to be complete before the inverse step
        // overwrites the line.
        std::vector<double> expected(n, 0.0);
        for (unsigned j = 0; j < h; ++j) {
            for (unsigned k = 1; k <= 12; ++k) {
                double& out = expected[(2 * j + k + 5 * n - 5) % n];
                out = out + t.LowPass[k] * line[j + 1];
                out = out + t.HighPass[k] * line[j + h + 1];
            }
        }
        t.OneStepTransform_1D(line.data(), n, -1);
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(line[i + 1], expected[i]) << n << " " << i;
    }
}

// Each step multiplies a constant by about the square root of 2 and halves the low part: eight
// values of 1 become four of 1.414, then two of 2. A low part of two is not split further.
TEST(WaveLet2D, ConstantLineOfEightLeavesTwoLowValues) {
    Fixture f(1, 8, std::vector<double>(8, 1.0));
    f.t->Analysis2D(f.grid.data(), false);
    EXPECT_NEAR(f.grid[0], 2.0, 1e-4);
    EXPECT_NEAR(f.grid[1], 2.0, 1e-4);
    bool anyNonZero = false;
    for (int i = 2; i < 8; ++i) {
        EXPECT_NEAR(f.grid[i], 0.0, 1e-4);
        anyNonZero = anyNonZero || f.grid[i] != 0.0;
    }
    // The rounded taps leave small residues in the high values, and these must stay rather than be
    // cleared to zero.
    EXPECT_TRUE(anyNonZero);
}

TEST(WaveLet2D, SidesOfOneAndTwoAreLeftUnchanged) {
    const unsigned shapes[][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    for (const auto& s : shapes) {
        const std::vector<double> orig = RandomValues(s[0] * s[1], -5.0, 5.0, s[0] * 3 + s[1]);
        Fixture f(s[0], s[1], orig);
        f.t->Analysis2D(f.grid.data(), false);
        EXPECT_TRUE(SameBits(f.grid, orig));
        f.t->Synthesis2D(f.grid.data());
        EXPECT_TRUE(SameBits(f.grid, orig));
    }
}

// Lines go eight at a time through the lane kernels (each variant), or one
// by one through the caller's scratch lines when the object's blocks cannot
// be had; all must give the bits of the plain line-by-line order, rows
// before columns.
TEST(WaveLet2D, BlockedAndLineByLineTransformsAgree) {
    // The 32 x 4 and 4 x 2 grids have fewer than eight columns, so their column pass cannot fill a
    // block of eight lines.
    const unsigned shapes[][2] = {{64, 64}, {16, 128}, {32, 4}, {4, 2}};
    ForEachKernelIsa([&](auto) {
        for (const auto& s : shapes) {
            const std::vector<double> orig = RandomValues(s[0] * s[1], -100.0, 100.0, s[0] + s[1]);
            Fixture blocked(s[0], s[1], orig);
            // Armed for the construction of lineByLine alone; the call with 0 ends it before the
            // reference is built.
            alloc::FailAllocationAfter(1);
            Fixture lineByLine(s[0], s[1], orig);
            alloc::FailAllocationAfter(0);
            Fixture reference(s[0], s[1], orig);
            // The inverse runs on each grid's own forward output, so a difference in the first
            // direction carries into the second.
            for (int dir : {1, -1}) {
                blocked.t->Transform_2D(dir, blocked.grid.data());
                lineByLine.t->Transform_2D(dir, lineByLine.grid.data());
                wavetile::testing::WaveLet2DTransform(*reference.t, dir, reference.grid.data());
                EXPECT_TRUE(SameBits(blocked.grid, reference.grid)) << s[0] << "x" << s[1] << " dir " << dir;
                EXPECT_TRUE(SameBits(lineByLine.grid, reference.grid)) << s[0] << "x" << s[1] << " dir " << dir;
            }
        }
    });
}

// Grids that are mostly zero (as trials of short stream prefixes are): whole
// zero rows and columns, and -0.0 entries, which are not +0.0 and must go
// through the filters.
TEST(WaveLet2D, MostlyZeroGridsKeepTheBitsOfTheLineByLineOrder) {
    ForEachKernelIsa([](auto) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<double> orig(64 * 64, 0.0);
            const std::vector<double> values = RandomValues(64 * 64, -50.0, 50.0, 7 + pattern);
            for (std::size_t r = 0; r < 64; ++r) {
                for (std::size_t c = 0; c < 64; ++c) {
                    // Pattern 0 keeps a 3 x 5 corner, pattern 1 the full rows 0, 17, 34 and 51,
                    // pattern 2 a single column, and pattern 3 nothing.
                    const bool keep = pattern == 0   ? (r < 3 && c < 5)
                                      : pattern == 1 ? (r % 17 == 0)
                                      : pattern == 2 ? (c == 40)
                                                     : false;
                    if (keep) orig[r * 64 + c] = values[r * 64 + c];
                }
            }
            if (pattern == 3) {
                orig[5 * 64 + 9] = -0.0;  // a single negative zero in an otherwise +0.0 grid
                orig[63 * 64 + 63] = -0.0;
            }
            for (int dir : {1, -1}) {
                // Fresh fixtures for each direction give the inverse the sparse grid itself, not a
                // forward result in which the values have spread.
                Fixture blocked(64, 64, orig);
                Fixture reference(64, 64, orig);
                blocked.t->Transform_2D(dir, blocked.grid.data());
                wavetile::testing::WaveLet2DTransform(*reference.t, dir, reference.grid.data());
                EXPECT_TRUE(SameBits(blocked.grid, reference.grid)) << "pattern " << pattern << " dir " << dir;
            }
        }
    });
}

TEST(WaveLet2D, RoundTripIsCloseButNotExact) {
    const std::vector<double> orig = RandomValues(64 * 64, -100.0, 100.0, 17);
    Fixture f(64, 64, orig);
    f.t->Analysis2D(f.grid.data(), false);
    f.t->Transform_2D(-1, f.grid.data());
    const double err = MaxAbsDifference(orig, f.grid);
    EXPECT_LT(err, 1e-2);
    EXPECT_GT(err, 1e-8);  // the six-digit taps are not exactly orthonormal
}

TEST(WaveLet2D, SortListsEveryCoefficientPlusOneByDecreasingMagnitude) {
    Fixture f(2, 2, {3.0, -5.0, 0.0, 1.0});
    f.t->Analysis2D(f.grid.data(), true);  // sides of 2: the values stay
    // The first pass checks the list Analysis2D made because its flag was true, the second the
    // list Sort rebuilt.
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<Item>& items = f.t->Items;
        ASSERT_EQ(items.size(), 5u);
        const Item head[] = {{-5.0, 0, 1}, {3.0, 0, 0}, {1.0, 1, 1}};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(items[i].value, head[i].value);
            EXPECT_EQ(items[i].row, head[i].row);
            EXPECT_EQ(items[i].column, head[i].column);
        }
        // The zero of the grid, at row 1, and the extra entry, at row 0, tie in magnitude, so
        // either may come first.
        const bool gridZeroFirst = items[3].row == 1;
        const Item& fromGrid = gridZeroFirst ? items[3] : items[4];
        const Item& extra = gridZeroFirst ? items[4] : items[3];
        EXPECT_EQ(fromGrid.value, 0.0);
        EXPECT_EQ(fromGrid.column, 0u);
        EXPECT_EQ(fromGrid.row, 1u);
        EXPECT_EQ(extra.value, 0.0);
        EXPECT_EQ(extra.row, 0u);
        EXPECT_EQ(extra.column, 0u);
        f.t->Sort();  // a repeated sort lists the same entries
    }
}

TEST(WaveLet2D, SortKeepsNaNCoefficientsInTheList) {
    std::vector<double> values = RandomValues(64, -9.0, 9.0, 2);
    values[5] = std::nan("");
    values[40] = std::nan("");
    Fixture f(8, 8, values);
    // Sorting without a transform keeps the two NaNs from spreading. The other 62 values and the
    // extra zero take places 0 to 62, and the NaNs the last two.
    f.t->Sort();
    ASSERT_EQ(f.t->Items.size(), 65u);
    for (std::size_t i = 1; i < 63; ++i) EXPECT_EQ(WaveLet2D::ByModulo(f.t->Items[i], f.t->Items[i - 1]), 0);
    EXPECT_TRUE(std::isnan(f.t->Items[63].value) && std::isnan(f.t->Items[64].value));
}

TEST(WaveLet2D, ByModuloComparesMagnitudesStrictly) {
    struct Case {
        double a, b;
        int expected;
    } cases[] = {{-5.0, 3.0, 1}, {3.0, -5.0, 0}, {2.0, -2.0, 0}, {-2.0, 2.0, 0}, {0.0, -0.0, 0}, {0.5, 0.0, 1}};
    // Equal magnitudes give 0 whichever comes first, as a sort's comparison needs; 1 means that
    // the first is strictly larger.
    for (const Case& c : cases) EXPECT_EQ(WaveLet2D::ByModulo(Item{c.a, 0, 0}, Item{c.b, 0, 0}), c.expected) << c.a;
}

}  // namespace
