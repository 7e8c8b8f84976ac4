// Finding, filling and restoring the no-value nodes of attribute tiles, and
// the error measures of the search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/TestEngine.hpp"

namespace {

using wavetile::testing::TestEngine;
constexpr float kNV = -10000.0f;

struct Tile {
    TestEngine engine;
    std::vector<float> values;

    Tile(std::uint32_t rows, std::uint32_t cols, std::vector<float> v, float noValue = kNV) : values(std::move(v)) {
        engine.Configure(rows, cols, noValue);
        EXPECT_TRUE(engine.CreateBuffer());
    }
    std::uint8_t Clean() { return engine.CleanNoValue(values.data()); }
    std::vector<std::uint32_t> Markers() const {
        return {engine.ptrNoValueIndex.get(), engine.ptrNoValueIndex.get() + engine.NumNoValue};
    }
};

TEST(CleanNoValue, TileWithoutMarkersIsUnchanged) {
    const std::vector<float> v = {1, 2, 3, 4, 5, 6};
    Tile t(2, 3, v);
    EXPECT_EQ(t.Clean(), 1);
    EXPECT_EQ(t.engine.NumNoValue, 0u);
    EXPECT_EQ(t.values, v);
    t.engine.RestoreNoValue(t.values.data());
    EXPECT_EQ(t.values, v);
}

TEST(CleanNoValue, TileOfMarkersOnlyListsEveryNode) {
    Tile t(2, 3, std::vector<float>(6, kNV));
    EXPECT_EQ(t.Clean(), 2);
    EXPECT_EQ(t.values, std::vector<float>(6, kNV));
    EXPECT_EQ(t.Markers(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(CleanNoValue, MarkerRowsTakeTheNearestUsableRowMeans) {
    const float M = kNV;
    // Row 0 all markers, row 1 valid (mean 2); middle row 3 of markers with
    // valid rows 2 above (row 1, mean 2) and 3 below (row 6, mean 20).
    std::vector<float> v = {M,  M,  M,   // row 0
                            1,  3,  2,   // row 1: mean 2
                            M,  M,  M,   // row 2
                            M,  M,  M,   // row 3
                            M,  M,  M,   // row 4
                            M,  M,  M,   // row 5
                            19, 21, 20,  // row 6: mean 20
                            M,  M,  M};  // row 7 (last): nearest above
    Tile t(8, 3, v);
    ASSERT_EQ(t.Clean(), 1);
    auto row = [&](int r) { return std::vector<float>(t.values.begin() + 3 * r, t.values.begin() + 3 * r + 3); };
    EXPECT_EQ(row(0), std::vector<float>(3, 2.0f));
    EXPECT_EQ(row(2), std::vector<float>(3, 2.0f));   // row 1 at distance 1
    EXPECT_EQ(row(3), std::vector<float>(3, 2.0f));   // row 1 at distance 2, row 6 at 3
    EXPECT_EQ(row(4), std::vector<float>(3, 20.0f));  // row 6 at distance 2
    EXPECT_EQ(row(5), std::vector<float>(3, 20.0f));
    EXPECT_EQ(row(7), std::vector<float>(3, 20.0f));
    EXPECT_EQ(t.engine.NumNoValue, 18u);
}

TEST(CleanNoValue, EqualDistancesAverageTheTwoMeans) {
    const float M = kNV;
    std::vector<float> v = {2, 2, M, M, 6, 6};
    Tile t(3, 2, v);
    ASSERT_EQ(t.Clean(), 1);
    EXPECT_EQ(t.values[2], 4.0f);
    EXPECT_EQ(t.values[3], 4.0f);
}

TEST(CleanNoValue, PartlyValidRowTakesNearestValidNeighbourLeftFirst) {
    const float M = kNV;
    std::vector<float> v = {M, 7, M, 9, M};
    Tile t(1, 5, v);
    ASSERT_EQ(t.Clean(), 1);
    EXPECT_EQ(t.values, (std::vector<float>{7, 7, 7, 9, 9}));
    EXPECT_EQ(t.Markers(), (std::vector<std::uint32_t>{0, 2, 4}));
    t.engine.RestoreNoValue(t.values.data());
    EXPECT_EQ(t.values, v);
}

TEST(CleanNoValue, ZeroMarkerMatchesOnlyExactZerosAndFinalPassChangesNothing) {
    std::vector<float> v = {0.0f, 1e-30f, 5.0f, 0.0f};
    Tile t(1, 4, v, 0.0f);
    ASSERT_EQ(t.Clean(), 1);
    EXPECT_EQ(t.Markers(), (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(t.values, (std::vector<float>{1e-30f, 1e-30f, 5.0f, 5.0f}));
}

TEST(CleanNoValue, NaNCountsAsMarkerForClassification) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> v = {1.0f, nan, 3.0f};
    Tile t(1, 3, v);
    ASSERT_EQ(t.Clean(), 1);
    EXPECT_EQ(t.Markers(), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(t.values[1], 1.0f);
}

TEST(AllNodeIsNoValue, ToleranceBoundaryCountsAsMarker) {
    TestEngine e;
    e.Configure(1, 4, kNV);  // tolerance 100
    const std::vector<float> inside = {kNV, kNV + 100.0f, kNV - 100.0f, kNV + 50.0f};
    EXPECT_TRUE(e.AllNodeIsNoValue(inside.data()));
    EXPECT_EQ(e.NumNoValue, 4u);
    const std::vector<float> outside = {kNV, kNV + 100.5f, kNV, kNV};
    EXPECT_FALSE(e.AllNodeIsNoValue(outside.data()));
    EXPECT_EQ(e.NumNoValue, 3u);
    const std::vector<float> withNaN = {kNV, std::numeric_limits<float>::quiet_NaN(), kNV, kNV};
    EXPECT_FALSE(e.AllNodeIsNoValue(withNaN.data()));

    const std::vector<std::uint8_t> bytes = {7, 7, 7, 7};
    TestEngine b;
    b.Configure(1, 4, 7.0f, VLSystem::ObjectsEnum::SemanticByte);
    EXPECT_TRUE(b.AllNodeIsNoValue(bytes.data(), 7));
    EXPECT_FALSE(b.AllNodeIsNoValue(bytes.data(), 8));
}

TEST(ErrorMeasures, MeanRelativeErrorSkipsZeroReferences) {
    TestEngine e;
    e.Configure(2, 2, kNV);
    e.AlignNumNodes = 4;
    const std::vector<double> zeros(4, 0.0);
    const std::vector<double> ref = {1.0, -2.0, 0.0, 4.0};
    const std::vector<double> out = {1.1, -2.0, 5.0, 3.0};
    double err = -1;
    e.CalcMeanRelativeError(zeros.data(), out.data(), err);
    EXPECT_EQ(err, 1.0);
    e.CalcMeanRelativeError(ref.data(), ref.data(), err);
    EXPECT_EQ(err, 0.0);
    e.CalcMeanRelativeError(ref.data(), out.data(), err);
    EXPECT_DOUBLE_EQ(err, (std::fabs(1.1 - 1.0) / 1.0 + 0.0 + 0.25) / 3);

    const std::vector<float> fref = {1.0f, kNV, 0.0f, 4.0f};  // the marker is skipped too
    e.CalcMeanRelativeError(fref.data(), out.data(), err);
    EXPECT_DOUBLE_EQ(err, (std::fabs(1.1 - 1.0) + 0.25) / 2);

    e.CalcUniformError(ref.data(), out.data(), 4, err);
    EXPECT_DOUBLE_EQ(err, 0.25);
    e.CalcUniformError(zeros.data(), out.data(), 4, err);
    EXPECT_EQ(err, 0.0);
}

// The valid-node measure looks only at the tile's own nodes of the aligned
// grids, leaves the markers out (at a row's start and end, and adjacent ones
// across a row boundary) and gives the float decoder's largest error.
TEST(ErrorMeasures, ValidNodeErrorCoversTheTilesOwnValidNodesOnly) {
    TestEngine e;
    e.Configure(3, 5, kNV);
    ASSERT_TRUE(e.CreateBuffer());
    e.NumTileRow = 3;
    e.NumTileColumn = 5;
    e.AlignNumTileRow = e.AlignNumTileColumn = 8;
    e.AlignNumNodes = 64;
    const std::vector<std::uint32_t> markers = {0, 4, 5, 12};
    std::copy(markers.begin(), markers.end(), e.ptrNoValueIndex.get());
    e.NumNoValue = static_cast<std::uint32_t>(markers.size());
    std::vector<double> ref(64), out(64);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < 64; ++i) {
        ref[i] = static_cast<float>(1.0 + rng() % 1000);
        // Padding and marker nodes are far off; the tile's own nodes are near.
        out[i] = ref[i] + 1000.0;
    }
    ref[8 * 1 + 3] = 0.0;  // a reference of 0: no relative term, but an absolute one
    double sum = 0.0;
    int count = 0;
    double worst = 0.0;
    for (std::uint32_t r = 0; r < 3; ++r) {
        for (std::uint32_t c = 0; c < 5; ++c) {
            const std::size_t g = r * 8 + c;
            if (std::find(markers.begin(), markers.end(), r * 5 + c) != markers.end()) continue;
            out[g] = ref[g] + 0.1 * static_cast<double>(g % 3) - 0.05;
            worst = std::max(worst, std::fabs(static_cast<double>(static_cast<float>(out[g])) - ref[g]));
            if (ref[g] == 0.0) continue;
            sum += std::fabs(out[g] - ref[g]) / std::fabs(ref[g]);
            ++count;
        }
    }
    const auto measured = e.CalcValidNodeError(ref.data(), out.data(), true);
    EXPECT_DOUBLE_EQ(measured.meanRelative, sum / count);
    EXPECT_EQ(measured.maxAbsolute, worst);
    EXPECT_EQ(e.CalcValidNodeError(ref.data(), out.data(), false).meanRelative, measured.meanRelative);

    // Only markers and zeros: no node counts.
    e.NumTileRow = 1;
    e.NumTileColumn = 5;
    e.NumNoValue = 2;  // positions 0 and 4
    std::fill(ref.begin(), ref.begin() + 5, 0.0);
    EXPECT_EQ(e.CalcValidNodeError(ref.data(), out.data(), false).meanRelative, 1.0);
}

// On a tile that fills its aligned square and has no markers the measure is
// the aligned grid's measure to the bit.
TEST(ErrorMeasures, ValidNodeErrorOfAFullSquareIsTheAlignedGridMeasure) {
    TestEngine e;
    e.Configure(32, 32, kNV);
    ASSERT_TRUE(e.CreateBuffer());
    e.NumTileRow = e.NumTileColumn = e.AlignNumTileRow = e.AlignNumTileColumn = 32;
    e.AlignNumNodes = 32 * 32;
    e.NumNoValue = 0;
    std::vector<double> ref(1024), out(1024);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-500.0, 500.0);
    for (std::size_t i = 0; i < 1024; ++i) {
        ref[i] = i % 97 == 0 ? 0.0 : u(rng);
        out[i] = ref[i] * (1.0 + 1e-3 * u(rng));
    }
    double aligned = -1.0;
    e.CalcMeanRelativeError(ref.data(), out.data(), aligned);
    const double valid = e.CalcValidNodeError(ref.data(), out.data(), false).meanRelative;
    EXPECT_EQ(std::memcmp(&aligned, &valid, sizeof(double)), 0) << aligned << " vs " << valid;
}

}  // namespace
