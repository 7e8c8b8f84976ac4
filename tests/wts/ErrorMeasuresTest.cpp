// The measure every client judges a tile by: valid nodes of attribute and
// byte layers, the Y plane of RGBA layers with the colours and alpha beside
// it, no-data nodes that move; what a layer allows; the colour written back
// where alpha marks no-data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "wts/ErrorMeasures.hpp"
#include "wts/LayerModel.hpp"

namespace wavetile::testing {
namespace {

namespace wts = wavetile::wts;

std::vector<std::uint8_t> Floats(const std::vector<float>& v) {
    std::vector<std::uint8_t> out(4 * v.size());
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

wts::LayerInfo Layer(wts::LayerKind kind) {
    wts::LayerInfo l;
    l.kind = kind;
    l.noValue = -9999.0f;
    return l;
}

double Luma(double r, double g, double b) { return std::floor(0.299 * r + 0.587 * g + 0.114 * b + 0.5); }

TEST(TileMeasure, AttributeLayersCountValidNodesAndMovedMarkers) {
    const float M = -9999.0f;
    // Nodes: a marker kept, a valid node off by 2 of 100, a zero reference
    // off by 3 (in the maximum, not in the mean), a marker that became a
    // value, a value that became the marker, an exact node.
    const auto ref = Floats({M, 100.0f, 0.0f, M, 50.0f, 10.0f});
    const auto got = Floats({M, 102.0f, 3.0f, 7.0f, M, 10.0f});
    const wts::TileErrors e = wts::MeasureTile(Layer(wts::LayerKind::Attribute), ref.data(), got.data(), 6);
    EXPECT_EQ(e.judged.count, 3);
    EXPECT_DOUBLE_EQ(e.judged.MeanRelative(), (0.02 + 0.0) / 2);
    EXPECT_EQ(e.judged.maxAbsolute, 3.0);
    EXPECT_DOUBLE_EQ(e.judged.Rmse(), std::sqrt((4.0 + 9.0) / 3));
    EXPECT_EQ(e.judged.noDataMismatches, 2);
    EXPECT_EQ(e.judged.changed, 2);
    EXPECT_TRUE(std::isnan(e.Psnr(wts::LayerKind::Attribute)));
}

TEST(TileMeasure, ByteLayersLeaveTheirNoDataByteOutAndCountClassChanges) {
    const std::vector<std::uint8_t> ref = {0, 5, 5, 10, 200, 4}, got = {0, 5, 6, 10, 198, 0};
    wts::LayerInfo classes = Layer(wts::LayerKind::Semantic);
    const wts::TileErrors all = wts::MeasureTile(classes, ref.data(), got.data(), ref.size());
    EXPECT_EQ(all.judged.count, 6);
    EXPECT_DOUBLE_EQ(all.judged.MeanRelative(), (0.2 + 2.0 / 200 + 1.0) / 5);
    EXPECT_DOUBLE_EQ(all.judged.ChangedShare(), 3.0 / 6);
    EXPECT_DOUBLE_EQ(all.Psnr(wts::LayerKind::Semantic), 10 * std::log10(255.0 * 255 / ((1 + 4 + 16) / 6.0)));
    classes.nodata = 0;  // the last node turned into the no-data class
    const wts::TileErrors valid = wts::MeasureTile(classes, ref.data(), got.data(), ref.size());
    EXPECT_EQ(valid.judged.count, 4);
    EXPECT_EQ(valid.judged.noDataMismatches, 1);
    EXPECT_DOUBLE_EQ(valid.judged.MeanRelative(), (0.2 + 2.0 / 200) / 4);
}

// The Y plane is the one the codec searches: an error in red moves it by
// 0.299 of itself, the same error in blue by 0.114 (so R and B are told
// apart), and alpha does not enter it.
TEST(TileMeasure, RgbaLayersAreJudgedOnTheYPlane) {
    std::vector<std::uint8_t> ref, got;
    for (int i = 0; i < 5000; ++i) {  // more pixels than one chunk of the measure
        const std::uint8_t r = static_cast<std::uint8_t>(40 + i % 200), g = static_cast<std::uint8_t>(90 + i % 97),
                           b = static_cast<std::uint8_t>(10 + i % 61);
        ref.insert(ref.end(), {r, g, b, 255});
        const int k = i % 4;
        got.insert(got.end(),
                   {static_cast<std::uint8_t>(k == 0 ? r + 10 : r), g, static_cast<std::uint8_t>(k == 1 ? b + 10 : b),
                    static_cast<std::uint8_t>(k == 2 ? 240 : 255)});
    }
    const wts::TileErrors e = wts::MeasureTile(Layer(wts::LayerKind::Rgba), ref.data(), got.data(), 5000);
    double sum = 0, maxAbs = 0;
    for (std::size_t i = 0; i < 5000; ++i) {
        const double y = Luma(ref[4 * i], ref[4 * i + 1], ref[4 * i + 2]);
        const double d = std::fabs(Luma(got[4 * i], got[4 * i + 1], got[4 * i + 2]) - y);
        sum += d / y;
        maxAbs = std::max(maxAbs, d);
    }
    EXPECT_EQ(e.judged.count, 5000);
    EXPECT_DOUBLE_EQ(e.judged.MeanRelative(), sum / 5000);
    // The codec keeps its records to the same number, to the bit.
    EXPECT_EQ(e.judged.MeanRelative(),
              Velmora::Pontix::Core::SpatialAPI::LumaMeanRelativeError(ref.data(), got.data(), 5000));
    EXPECT_EQ(e.judged.maxAbsolute, maxAbs);
    EXPECT_EQ(e.judged.maxAbsolute, 3.0);  // round(2.99): the red error
    EXPECT_EQ(e.alphaMaxAbsolute, 15.0);
    EXPECT_DOUBLE_EQ(e.colour.Rmse(), std::sqrt(2500 * 100.0 / 15000));
    EXPECT_DOUBLE_EQ(e.Psnr(wts::LayerKind::Rgba), 10 * std::log10(255.0 * 255 / (2500 * 100.0 / 15000)));
    EXPECT_EQ(e.judged.noDataMismatches, 0);
}

// Pixels whose alpha came from a no-data value are no-data below alpha 128:
// a pixel that crosses that line has moved, one that stays on its side has
// not; alpha from a band is data and never moves.
TEST(TileMeasure, RgbaNoDataPixelsMoveAcrossAlphaHalf) {
    const std::vector<std::uint8_t> ref = {9, 9, 9, 0, 9, 9, 9, 0, 50, 60, 70, 255, 50, 60, 70, 255};
    const std::vector<std::uint8_t> got = {9, 9, 9, 127, 9, 9, 9, 128, 50, 60, 70, 128, 50, 60, 70, 127};
    wts::LayerInfo l = Layer(wts::LayerKind::Rgba);
    l.alpha = wts::AlphaSource::NoData;
    l.nodata = 9;
    EXPECT_EQ(wts::MeasureTile(l, ref.data(), got.data(), 4).judged.noDataMismatches, 2);
    l.alpha = wts::AlphaSource::Band;
    EXPECT_EQ(wts::MeasureTile(l, ref.data(), got.data(), 4).judged.noDataMismatches, 0);
}

TEST(LayerOutput, AlphaBelowHalfGetsTheNoDataColour) {
    std::vector<std::uint8_t> pixels = {1, 2, 3, 0, 1, 2, 3, 127, 1, 2, 3, 128, 1, 2, 3, 255};
    wts::LayerInfo l = Layer(wts::LayerKind::Rgba);
    l.alpha = wts::AlphaSource::NoData;
    l.nodata = 200;
    l.ToOutputValues(pixels.data(), 4);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{200, 200, 200, 0, 200, 200, 200, 127, 1, 2, 3, 128, 1, 2, 3, 255}));
    // Alpha of a band or a mask is written back as it is, colours untouched.
    std::vector<std::uint8_t> band = {1, 2, 3, 0, 1, 2, 3, 127};
    l.alpha = wts::AlphaSource::Band;
    l.ToOutputValues(band.data(), 2);
    EXPECT_EQ(band, (std::vector<std::uint8_t>{1, 2, 3, 0, 1, 2, 3, 127}));
}

// What a lossy tile may keep: 1.05 x the request without strict settings,
// the request itself with them, any error when only a bound was asked for;
// the bound, when set, at every node.
TEST(LayerAllows, TheRequestTheCodecsPromiseAndTheBound) {
    struct Case {
        double relErr, maxAbsErr;
        bool strict;
        double tileRelErr, tileMaxAbsErr;
        bool allowed;
    } cases[] = {
        {0.01, 0, false, 0.0104, 99, true},       {0.01, 0, false, 0.0106, 0, false},
        {0.01, 0, true, 0.0104, 0, false},        {0.01, 0, true, 0.01, 99, true},
        {0, 0.5, false, 0.9, 0.5, true},          {0, 0.5, false, 0.0, 0.51, false},
        {0.01, 0.5, false, 0.001, 0.6, false},    {0.01, 0.5, true, 0.0101, 0.1, false},
        {0.01, 0, false, std::nan(""), 0, false}, {0, 0.5, false, 0, std::nan(""), false},
    };
    for (const Case& c : cases) {
        wts::LayerInfo l;
        l.relErr = c.relErr;
        l.maxAbsErr = c.maxAbsErr;
        l.strict = c.strict;
        EXPECT_EQ(l.Allows(c.tileRelErr, c.tileMaxAbsErr), c.allowed)
            << "rel_err " << c.relErr << " bound " << c.maxAbsErr << " strict " << c.strict << ": tile " << c.tileRelErr
            << ", " << c.tileMaxAbsErr;
    }
}

}  // namespace
}  // namespace wavetile::testing
