// The lane kernels behind the two-dimensional transforms (TransformKernels.hpp)
// against the plain line-by-line order, bit for bit, in every variant the
// processor can run: every line length and block shape the kernels treat
// differently, sparse grids that take the shortcuts for zero bands and zero
// blocks, and values that overflow; the element-wise and plane error kernels
// against their scalar loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/LineByLineReference.hpp"
#include "support/TestGrids.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/GridPasses.hpp"
#include "transforms/KernelVariants.hpp"
#include "transforms/Rounding.hpp"
#include "transforms/TransformKernels.hpp"
#include "transforms/WaveLet2D.hpp"

namespace {

using namespace wavetile::testing;
namespace core = Velmora::Pontix::WaveletCompressorCore;
using core::WaveLet2D;

constexpr double kHuge = 1e300;
constexpr double kTiny = 4.9e-322;  // a subnormal

// Kinds of input grids.
enum class Fill { Bytes, Wide, Sparse, Extreme };

std::string FillName(Fill f) {
    switch (f) {
        case Fill::Bytes:
            return "bytes";
        case Fill::Wide:
            return "wide";
        case Fill::Sparse:
            return "sparse";
        case Fill::Extreme:
            return "extreme";
    }
    return "?";
}

// Sparse: mostly +0.0, some -0.0 and some values. Extreme: values near the
// ends of the double range mixed in (sums overflow to infinities and NaN).
std::vector<double> MakeGrid(std::size_t count, Fill fill, unsigned seed) {
    switch (fill) {
        case Fill::Bytes:
            return RandomBytes(count, seed);
        case Fill::Wide:
            return RandomValues(count, -1e4, 1e4, seed);
        case Fill::Sparse: {
            std::vector<double> v(count, 0.0);
            std::mt19937 gen(seed);
            for (double& x : v) {
                const unsigned r = gen() % 16;
                if (r == 0) x = -0.0;
                if (r == 1) x = static_cast<double>(static_cast<int>(gen() % 2001) - 1000) / 8.0;
            }
            return v;
        }
        case Fill::Extreme: {
            std::vector<double> v = RandomValues(count, -300.0, 300.0, seed);
            std::mt19937 gen(seed + 1);
            const double specials[] = {kHuge, -kHuge, kTiny, -kTiny, 0.0, -0.0, 1.7e308};
            for (double& x : v) {
                if (gen() % 5 == 0) x = specials[gen() % 7];
            }
            return v;
        }
    }
    return {};
}

// --- dispatch ---------------------------------------------------------------------

TEST(LaneKernels, BaselineIsAlwaysThereAndAvx2WhereTheProcessorHasIt) {
    EXPECT_TRUE(kernels::KernelIsaAvailable(kernels::KernelIsa::Baseline));
#if defined(__x86_64__)
    // The build compiles the AVX2 variant on x86-64.
    EXPECT_NE(kernels::Avx2Kernels(), nullptr);
    __builtin_cpu_init();
    EXPECT_EQ(kernels::KernelIsaAvailable(kernels::KernelIsa::Avx2), __builtin_cpu_supports("avx2") != 0);
#endif
    const kernels::KernelIsa previous = kernels::ActiveKernelIsa();
    ASSERT_TRUE(kernels::SelectKernelIsa(kernels::KernelIsa::Baseline));
    EXPECT_EQ(kernels::ActiveKernelIsa(), kernels::KernelIsa::Baseline);
    EXPECT_EQ(&kernels::ActiveKernels(), &kernels::BaselineKernels());
    if (kernels::SelectKernelIsa(kernels::KernelIsa::Avx2)) {
        EXPECT_EQ(kernels::ActiveKernelIsa(), kernels::KernelIsa::Avx2);
        EXPECT_EQ(&kernels::ActiveKernels(), kernels::Avx2Kernels());
    } else {
        EXPECT_EQ(kernels::ActiveKernelIsa(), kernels::KernelIsa::Baseline);
    }
    kernels::SelectKernelIsa(previous);
    const int ran = ForEachKernelIsa([](kernels::KernelIsa) {});
    EXPECT_EQ(ran, kernels::KernelIsaAvailable(kernels::KernelIsa::Avx2) ? 2 : 1);
}

TEST(LaneKernels, AlignToCacheLineFindsTheNextBoundary) {
    alignas(64) double storage[32];
    for (int offset = 0; offset < 8; ++offset) {
        double* aligned = kernels::AlignToCacheLine(storage + offset);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0u);
        EXPECT_GE(aligned, storage + offset);
        EXPECT_LT(aligned, storage + offset + kernels::kAlignmentSlack);
    }
}

// --- element-wise passes ------------------------------------------------------------

std::vector<double> RoundingInputs() {
    std::vector<double> v = {0.0,
                             -0.0,
                             0.49,
                             0.5,
                             -0.5,
                             2.5,
                             -2.5,
                             -0.49,
                             0.49999999999999994,
                             127.5,
                             254.5,
                             255.49,
                             255.5,
                             -128.0,
                             -128.5,
                             -127.5,
                             300.0,
                             2147483646.5,
                             2147483647.4,
                             2147483647.5,
                             -2147483648.4,
                             -2147483648.5,
                             1e300,
                             -1e300,
                             kTiny,
                             -kTiny,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::nan(""),
                             -std::nan(""),
                             1.7976931348623157e308,
                             -1.7976931348623157e308};
    const std::vector<double> random = RandomValues(200, -400.0, 400.0, 3);
    v.insert(v.end(), random.begin(), random.end());
    for (int i = -300; i <= 300; ++i) v.push_back(i * 0.5);
    return v;
}

TEST(LaneKernels, RoundingPassesGiveTheScalarValuesForEveryValueAndLength) {
    const std::vector<double> inputs = RoundingInputs();
    ForEachKernelIsa([&](kernels::KernelIsa) {
        // Every length up to 9 (tails of every size), then everything.
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                  std::size_t{7}, std::size_t{9}, inputs.size()}) {
            for (std::size_t start = 0; start + count <= inputs.size(); start += count == 0 ? 1 : count) {
                std::vector<double> whole(inputs.begin() + static_cast<std::ptrdiff_t>(start),
                                          inputs.begin() + static_cast<std::ptrdiff_t>(start + count));
                std::vector<double> bytes = whole, expectedWhole(count), expectedBytes(count);
                for (std::size_t i = 0; i < count; ++i) {
                    expectedWhole[i] = core::RoundToWhole(whole[i]);
                    expectedBytes[i] = core::RoundToByte(bytes[i] + 128.0);
                }
                std::vector<std::uint8_t> lowBytes(count + 1, 0xA5), expectedLowBytes(count + 1, 0xA5);
                for (std::size_t i = 0; i < count; ++i) {
                    expectedLowBytes[i] = static_cast<std::uint8_t>(core::RoundToInt32(whole[i]));
                }
                core::RoundToLowBytes(whole.data(), count, lowBytes.data());
                core::RoundToWholeValues(whole.data(), count);
                core::RestoreByteSamples(bytes.data(), count);
                ASSERT_TRUE(SameBits(whole, expectedWhole)) << "count " << count << " start " << start;
                ASSERT_TRUE(SameBits(bytes, expectedBytes)) << "count " << count << " start " << start;
                // The byte past the end stays as it was.
                ASSERT_EQ(lowBytes, expectedLowBytes) << "count " << count << " start " << start;
            }
        }
    });
}

// --- plane error --------------------------------------------------------------------

// The plain loop: every pixel whose reference is not 0 adds its term, equal
// pixels included.
kernels::PlaneErrorSum PlainPlaneError(const std::uint8_t* trial, const std::uint8_t* reference, std::size_t count,
                                       kernels::PlaneErrorSum total) {
    for (std::size_t i = 0; i < count; ++i) {
        if (reference[i] == 0) continue;
        const double o = static_cast<double>(reference[i]);
        total.sum += std::fabs(static_cast<double>(trial[i]) - o) / o;
        ++total.count;
    }
    return total;
}

// Pixels of every kind the kernel tells apart (reference 0; trial equal,
// near, far, at the ends of the byte range), at starts and lengths on both
// sides of the vector widths and the 64-pixel mask words, from sums that are
// +0.0, ordinary and huge.
TEST(LaneKernels, PlaneErrorAddsThePlainLoopsTermsForEveryLengthAndStart) {
    constexpr std::size_t kPixels = 300;
    std::mt19937 gen(5);
    std::vector<std::uint8_t> reference(kPixels), trial(kPixels);
    for (std::size_t i = 0; i < kPixels; ++i) {
        const std::uint8_t ends[] = {0, 1, 255, static_cast<std::uint8_t>(gen())};
        const std::uint8_t o = ends[gen() % 4];
        const std::uint8_t near[] = {
            o,  static_cast<std::uint8_t>(o + 1), static_cast<std::uint8_t>(o - 1), static_cast<std::uint8_t>(gen()), 0,
            255};
        reference[i] = o;
        trial[i] = near[gen() % 6];
    }
    const kernels::PlaneErrorSum starts[] = {{0.0, 0}, {0.375, 12345}, {1e300, 7}};
    const int ran = ForEachKernelIsa([&](kernels::KernelIsa) {
        const kernels::TransformKernels& k = kernels::ActiveKernels();
        for (std::size_t start : {0, 1, 7, 15, 16, 17, 31, 33, 63}) {
            for (std::size_t count = 0; start + count <= kPixels && count <= 200; ++count) {
                for (const kernels::PlaneErrorSum& from : starts) {
                    const kernels::PlaneErrorSum expected =
                        PlainPlaneError(trial.data() + start, reference.data() + start, count, from);
                    kernels::PlaneErrorSum total = from;
                    k.addPlaneError(trial.data() + start, reference.data() + start, count, total);
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(total.sum), std::bit_cast<std::uint64_t>(expected.sum))
                        << "start " << start << " count " << count << ": " << total.sum << " vs " << expected.sum;
                    ASSERT_EQ(total.count, expected.count) << "start " << start << " count " << count;
                }
            }
        }
        // A trial equal to its reference leaves a +0.0 sum as it is, and
        // references of 0 are not counted.
        kernels::PlaneErrorSum total{0.0, 0};
        k.addPlaneError(reference.data(), reference.data(), kPixels, total);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(total.sum), 0u);
        EXPECT_EQ(total.count, PlainPlaneError(reference.data(), reference.data(), kPixels, {0.0, 0}).count);
        EXPECT_LT(total.count, kPixels);
    });
    EXPECT_GE(ran, 1);
}

// --- Daub97 ------------------------------------------------------------------------

struct Daub97Shape {
    int rows, cols, levels;
};

void ExpectDaub97MatchesLineByLine(const Daub97Shape& s, Fill fill, bool useShift) {
    const Daub97 t;
    const std::size_t count = static_cast<std::size_t>(s.rows) * s.cols;
    std::vector<double> grid = MakeGrid(count, fill, static_cast<unsigned>(s.rows * 977 + s.cols * 13 + s.levels));
    std::vector<double> expected = grid;
    const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols) + " levels " +
                             std::to_string(s.levels) + " " + FillName(fill) + (useShift ? " shifted" : "");
    ASSERT_EQ(t.Analysis2D(grid.data(), s.rows, s.cols, s.levels, useShift), 0) << what;
    wavetile::testing::Daub97Analysis(expected.data(), s.rows, s.cols, s.levels, useShift);
    ASSERT_TRUE(SameBits(grid, expected)) << "analysis " << what;
    // Synthesis of the coefficients, and of the raw grid (not rounded, with
    // the signs of zero and the extremes the fill has).
    for (int source = 0; source < 2; ++source) {
        if (source == 1) grid = expected = MakeGrid(count, fill, static_cast<unsigned>(s.rows + s.cols));
        ASSERT_EQ(t.Synthesis2D(grid.data(), s.rows, s.cols, s.levels, useShift), 0) << what;
        wavetile::testing::Daub97Synthesis(expected.data(), s.rows, s.cols, s.levels, useShift);
        ASSERT_TRUE(SameBits(grid, expected)) << "synthesis " << source << " " << what;
    }
}

// Every even line length from 2 to 80, as rows and as columns, in whole
// blocks of eight lines and in partial ones.
TEST(LaneKernels, Daub97EveryLineLengthMatchesTheLineByLineOrder) {
    ForEachKernelIsa([](kernels::KernelIsa) {
        for (int n = 2; n <= 80; n += 2) {
            for (const Daub97Shape& s : {Daub97Shape{8, n, 1}, Daub97Shape{n, 8, 1}, Daub97Shape{6, n, 1},
                                         Daub97Shape{n, 10, 1}, Daub97Shape{16, n, 1}}) {
                ExpectDaub97MatchesLineByLine(s, Fill::Wide, false);
            }
        }
    });
}

TEST(LaneKernels, Daub97PyramidsMatchTheLineByLineOrder) {
    const Daub97Shape shapes[] = {{256, 256, 8}, {64, 96, 5}, {96, 160, 5}, {40, 24, 3}, {24, 8, 3},
                                  {8, 24, 3},    {48, 48, 4}, {8, 8, 3},    {2, 2, 1},   {6, 10, 1},
                                  {2, 16, 1},    {16, 2, 1},  {32, 32, 5},  {128, 64, 6}};
    ForEachKernelIsa([&](kernels::KernelIsa) {
        for (const Daub97Shape& s : shapes) {
            for (Fill fill : {Fill::Bytes, Fill::Wide, Fill::Sparse, Fill::Extreme}) {
                for (bool useShift : {true, false}) ExpectDaub97MatchesLineByLine(s, fill, useShift);
            }
        }
    });
}

// Lines of zeros, of either sign, synthesise to +0.0 (which lets the kernels
// pass blocks of such lines by); next to other values the signs of zeros
// matter, and the reference decides.
TEST(LaneKernels, Daub97ZeroLinesSynthesiseToPositiveZeros) {
    ForEachKernelIsa([](kernels::KernelIsa) {
        std::mt19937 gen(4);
        for (int pattern = 0; pattern < 3; ++pattern) {
            std::vector<double> grid(32 * 64);
            for (double& v : grid) v = pattern == 0 || gen() % 3 != 0 ? 0.0 : -0.0;
            if (pattern == 2) {
                // Some lines with values between the zero ones.
                for (std::size_t r = 0; r < 32; r += 5) grid[r * 64 + (r * 7) % 64] = 9.5;
                for (std::size_t c = 0; c < 64; c += 11) grid[(c % 32) * 64 + c] = -3.0;
            }
            std::vector<double> expected = grid, shifted = grid;
            ASSERT_EQ(Daub97().Synthesis2D(grid.data(), 32, 64, 5, false), 0);
            wavetile::testing::Daub97Synthesis(expected.data(), 32, 64, 5, false);
            EXPECT_TRUE(SameBits(grid, expected)) << "pattern " << pattern;
            if (pattern < 2) {
                for (double v : grid) ASSERT_EQ(std::bit_cast<std::uint64_t>(v), 0u) << "pattern " << pattern;
            }
            expected = shifted;
            ASSERT_EQ(Daub97().Synthesis2D(shifted.data(), 32, 64, 5, true), 0);
            wavetile::testing::Daub97Synthesis(expected.data(), 32, 64, 5, true);
            EXPECT_TRUE(SameBits(shifted, expected)) << "pattern " << pattern;
        }
    });
}

// --- WaveLet2D ---------------------------------------------------------------------

struct WaveletFixture {
    WaveletFixture(unsigned rows, unsigned cols)
        : home(static_cast<std::size_t>(rows) * cols), tmp1(std::max(rows, cols) + 1), tmp2(tmp1.size()) {
        t = std::make_unique<WaveLet2D>(home.data(), rows, cols, 0.0, tmp1.data(), tmp2.data());
    }
    std::vector<double> home, tmp1, tmp2;
    std::unique_ptr<WaveLet2D> t;
};

void ExpectWaveletMatchesLineByLine(unsigned rows, unsigned cols, const std::vector<double>& input,
                                    const std::string& what) {
    WaveletFixture blocked(rows, cols), reference(rows, cols);
    for (int dir : {1, -1}) {
        std::vector<double> grid = input, expected = input;
        blocked.t->Transform_2D(dir, grid.data());
        wavetile::testing::WaveLet2DTransform(*reference.t, dir, expected.data());
        ASSERT_TRUE(SameBits(grid, expected)) << what << " dir " << dir;
    }
    // The inverse from a separate grid of coefficients: every value of the
    // target written (it starts as NaN), the coefficients left alone.
    std::vector<double> expected = input, target(input.size(), std::nan(""));
    wavetile::testing::WaveLet2DTransform(*reference.t, -1, expected.data());
    const std::vector<double> coefficients = input;
    blocked.t->Synthesis2D(coefficients.data(), target.data());
    ASSERT_TRUE(SameBits(target, expected)) << what << " inverse into another grid";
    ASSERT_TRUE(SameBits(coefficients, input)) << what << " coefficients kept";
}

const unsigned kSides[] = {1, 2, 4, 8, 16, 32, 64};

TEST(LaneKernels, WaveLet2DEveryShapeMatchesTheLineByLineOrder) {
    ForEachKernelIsa([](kernels::KernelIsa) {
        for (unsigned rows : kSides) {
            for (unsigned cols : kSides) {
                for (Fill fill : {Fill::Wide, Fill::Sparse, Fill::Extreme}) {
                    const std::vector<double> input = MakeGrid(std::size_t{rows} * cols, fill, rows * 31 + cols);
                    const std::string what = std::to_string(rows) + "x" + std::to_string(cols) + " " + FillName(fill);
                    ExpectWaveletMatchesLineByLine(rows, cols, input, what);
                }
            }
        }
        const std::pair<unsigned, unsigned> larger[] = {{256, 256}, {128, 512}, {512, 8}, {4, 1024}};
        for (const auto& s : larger) {
            const std::vector<double> input = MakeGrid(std::size_t{s.first} * s.second, Fill::Wide, s.first + s.second);
            ExpectWaveletMatchesLineByLine(s.first, s.second, input,
                                           std::to_string(s.first) + "x" + std::to_string(s.second));
        }
    });
}

// Coefficient grids of short stream prefixes: values only in the top-left
// corner, so that whole blocks of lines are +0.0 and the high-pass bands of
// the finer levels are zeros, some of them -0.0; and zeros with single
// values placed in one band of one lane.
TEST(LaneKernels, WaveLet2DZeroBandsAndZeroBlocksMatchTheLineByLineOrder) {
    const unsigned side = 64;
    ForEachKernelIsa([&](kernels::KernelIsa) {
        const std::vector<double> values = RandomValues(side * side, -50.0, 50.0, 5);
        for (unsigned corner : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 33u}) {
            for (bool negativeZeros : {false, true}) {
                std::vector<double> input(side * side, 0.0);
                for (unsigned r = 0; r < side; ++r) {
                    for (unsigned c = 0; c < side; ++c) {
                        const std::size_t i = std::size_t{r} * side + c;
                        if (r < corner && c < corner) {
                            input[i] = values[i];
                        } else if (negativeZeros && (r * 7 + c * 3) % 5 == 0) {
                            input[i] = -0.0;
                        }
                    }
                }
                const std::string what = "corner " + std::to_string(corner) + (negativeZeros ? " with -0.0" : "");
                ExpectWaveletMatchesLineByLine(side, side, input, what);
            }
        }
        for (unsigned at : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 32u, 63u}) {
            for (unsigned lane : {0u, 3u, 7u, 8u, 61u}) {
                std::vector<double> input(side * side, 0.0);
                input[std::size_t{lane} * side + at] = 3.25;
                input[std::size_t{at} * side + lane] = -1.5;
                const std::string what = "single values at " + std::to_string(at) + " lane " + std::to_string(lane);
                ExpectWaveletMatchesLineByLine(side, side, input, what);
            }
        }
    });
}

// Settings the lane kernels do not cover leave the transform on the plain
// blocked steps, which must still give the line-by-line bits.
TEST(LaneKernels, WaveLet2DOtherSettingsKeepThePlainSteps) {
    ForEachKernelIsa([](kernels::KernelIsa) {
        const std::vector<double> input = RandomValues(32 * 16, -9.0, 9.0, 8);
        WaveletFixture blocked(32, 16), reference(32, 16);
        blocked.t->MinStepLength = 8;
        reference.t->MinStepLength = 8;
        for (int dir : {1, -1}) {
            std::vector<double> grid = input, expected = input;
            blocked.t->Transform_2D(dir, grid.data());
            // The reference runs lengths from 4; shorter steps than 8 do nothing.
            wavetile::testing::WaveLet2DTransform(*reference.t, dir, expected.data());
            EXPECT_TRUE(SameBits(grid, expected)) << "dir " << dir;
        }
    });
}

// Column strips start on 64-byte boundaries of the grid rows, and the
// columns before the first and after the last go through a set of their own:
// every placement of the grid relative to a cache line, for grids whose rows
// keep that placement (columns a multiple of 8) and grids whose rows do not.
TEST(LaneKernels, GridsAtEveryOffsetFromACacheLineMatchTheLineByLineOrder) {
    ForEachKernelIsa([](kernels::KernelIsa) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            const std::string where = "offset " + std::to_string(offset);
            for (const Daub97Shape& s :
                 {Daub97Shape{64, 64, 6}, Daub97Shape{32, 96, 5}, Daub97Shape{24, 20, 2}, Daub97Shape{16, 36, 2}}) {
                const std::size_t count = static_cast<std::size_t>(s.rows) * s.cols;
                std::vector<double> storage(count + 16);
                double* grid = kernels::AlignToCacheLine(storage.data()) + offset;
                const std::vector<double> input = MakeGrid(count, Fill::Wide, static_cast<unsigned>(offset + s.cols));
                std::vector<double> expected = input;
                std::copy(input.begin(), input.end(), grid);
                ASSERT_EQ(Daub97().Analysis2D(grid, s.rows, s.cols, s.levels, false), 0);
                wavetile::testing::Daub97Analysis(expected.data(), s.rows, s.cols, s.levels, false);
                ASSERT_TRUE(SameBits(std::vector<double>(grid, grid + count), expected))
                    << "Daub97 analysis " << s.rows << "x" << s.cols << " " << where;
                ASSERT_EQ(Daub97().Synthesis2D(grid, s.rows, s.cols, s.levels, true), 0);
                wavetile::testing::Daub97Synthesis(expected.data(), s.rows, s.cols, s.levels, true);
                ASSERT_TRUE(SameBits(std::vector<double>(grid, grid + count), expected))
                    << "Daub97 synthesis " << s.rows << "x" << s.cols << " " << where;
            }
            for (const auto& s : {std::pair{64u, 64u}, std::pair{32u, 16u}, std::pair{16u, 4u}, std::pair{8u, 128u}}) {
                const std::size_t count = std::size_t{s.first} * s.second;
                std::vector<double> storage(count + 16);
                double* grid = kernels::AlignToCacheLine(storage.data()) + offset;
                const std::vector<double> input =
                    MakeGrid(count, Fill::Sparse, static_cast<unsigned>(offset + s.first));
                WaveletFixture blocked(s.first, s.second), reference(s.first, s.second);
                std::vector<double> expected = input;
                std::copy(input.begin(), input.end(), grid);
                for (int dir : {1, -1}) {
                    blocked.t->Transform_2D(dir, grid);
                    wavetile::testing::WaveLet2DTransform(*reference.t, dir, expected.data());
                    ASSERT_TRUE(SameBits(std::vector<double>(grid, grid + count), expected))
                        << "WaveLet2D " << s.first << "x" << s.second << " dir " << dir << " " << where;
                }
            }
        }
    });
}

}  // namespace
