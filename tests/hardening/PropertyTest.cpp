// Seeded random tiles of every layer type, both modes and any rel_err, with
// random no-value patterns and extreme float values. For each: Code succeeds
// and stays within GetBufferSize, the record decodes, loss-less is exact, the
// attribute markers come back exactly, and packing and unpacking are
// deterministic. WAVETILE_PROPERTY_CASES sets the number of cases (a few
// hundred by default; thousands for the full run), WAVETILE_PROPERTY_SEED the
// first seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "HardeningTiles.hpp"

namespace {

using namespace wavetile::testing;
using wavetile::testing::AllLayers;

// An unset or empty variable gives the fallback. Text that does not start with a number reads as
// 0, which as a case count means that no case runs.
int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// One test case. CheckCase relies on tile holding rows * cols * bytesPerNode bytes, row by row, so
// whoever changes the type or the sides must rebuild the tile too. Mode 0 is loss-less.
struct Drawn {
    ObjectsEnum type;
    int bytesPerNode;
    std::uint8_t mode;
    int rows, cols;
    float noValue;
    double relErr;
    std::vector<std::uint8_t> tile;
    std::string what;  // description for failure messages
};

// Side 1 .. 600, most of them small so that the run stays short.
int DrawSide(std::mt19937& g) {
    // Cubing u pulls the sides towards 1: u = 0.5 gives 599 * 0.125 = 74.875, so side 75, and half
    // of all sides are no longer than that.
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(g);
    return 1 + static_cast<int>(599.0 * u * u * u);
}

// Patterns 0 and 2 take nothing from g, the others one or more numbers per node. The base is
// ignored by the default pattern, whose values stay finite because their magnitude is at most
// 2^120.
float DrawValue(std::mt19937& g, int pattern, int r, int c, float base) {
    static const float extremes[] = {std::numeric_limits<float>::max(),
                                     -std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::denorm_min(),
                                     -std::numeric_limits<float>::min(),
                                     0.0f,
                                     -0.0f,
                                     2147483648.0f,
                                     -2147483648.0f,
                                     1e30f,
                                     1e-30f};
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    switch (pattern) {
        case 0:  // smooth surface
            return base + 50.0f * std::sin(0.07f * static_cast<float>(r)) * std::cos(0.05f * static_cast<float>(c));
        case 1:  // noise around the base
            return base + 1000.0f * u(g);
        case 2:  // constant
            return base;
        case 3:  // extreme values among ordinary ones
            // About one node in four is an extreme, so infinities and both zeros end up beside
            // ordinary heights.
            return std::uniform_int_distribution<int>(0, 3)(g) == 0
                       ? extremes[std::uniform_int_distribution<std::size_t>(0, std::size(extremes) - 1)(g)]
                       : base + u(g);
        default:  // huge dynamic range
            return std::ldexp(u(g), std::uniform_int_distribution<int>(-120, 120)(g));
    }
}

Drawn Draw(unsigned seed) {
    std::mt19937 g(seed);
    const auto& layer = AllLayers()[std::uniform_int_distribution<std::size_t>(0, 3)(g)];
    Drawn d{layer.type, layer.bytesPerNode, static_cast<std::uint8_t>(g() % 2), DrawSide(g), DrawSide(g), 0, 0, {}, {}};
    static const float noValues[] = {-10000.0f, 0.0f, -9999.5f, 255.0f, 3.0e38f, -1.0f};
    d.noValue = noValues[g() % std::size(noValues)];
    const int relPick = static_cast<int>(g() % 8);
    d.relErr = relPick == 0 ? 0.0 : relPick == 1 ? 1.0 : std::uniform_real_distribution<double>(0.0, 1.0)(g);
    const int pattern = static_cast<int>(g() % 5);
    // Markers: none, sparse, dense, a block, or all of them.
    const int markers = static_cast<int>(g() % 5);
    const double markerShare = markers == 1 ? 0.01 : markers == 2 ? 0.5 : 0.0;
    const int blockR = static_cast<int>(g() % static_cast<unsigned>(d.rows));
    const int blockC = static_cast<int>(g() % static_cast<unsigned>(d.cols));
    const float base = std::uniform_real_distribution<float>(-5000.0f, 5000.0f)(g);
    const std::size_t n = static_cast<std::size_t>(d.rows) * static_cast<std::size_t>(d.cols);
    d.tile.resize(n * static_cast<std::size_t>(d.bytesPerNode));
    std::bernoulli_distribution isMarker(markerShare);
    for (int r = 0; r < d.rows; ++r) {
        for (int c = 0; c < d.cols; ++c) {
            const std::size_t i =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(d.cols) + static_cast<std::size_t>(c);
            const bool marker = markers == 4 || isMarker(g) || (markers == 3 && r >= blockR && c >= blockC);
            if (d.type == ObjectsEnum::Attribute) {
                float v = marker ? d.noValue : DrawValue(g, pattern, r, c, base);
                if (std::isnan(v)) v = base;
                std::memcpy(&d.tile[i * 4], &v, 4);
            } else {
                const std::uint8_t noByte = static_cast<std::uint8_t>(static_cast<int>(d.noValue) & 0xFF);
                for (int ch = 0; ch < d.bytesPerNode; ++ch) {
                    const float v = DrawValue(g, pattern % 3, r + 17 * ch, c, 128.0f) * (pattern == 1 ? 0.1f : 1.0f);
                    const float clamped = std::isfinite(v) ? std::fmin(255.0f, std::fmax(0.0f, v)) : 0.0f;
                    d.tile[i * static_cast<std::size_t>(d.bytesPerNode) + static_cast<std::size_t>(ch)] =
                        marker && d.type == ObjectsEnum::SemanticByte ? noByte : static_cast<std::uint8_t>(clamped);
                }
            }
        }
    }
    d.what = std::string(layer.name) + " " + std::to_string(d.rows) + "x" + std::to_string(d.cols) + " mode " +
             std::to_string(d.mode) + " rel_err " + std::to_string(d.relErr) + " NoValue " + std::to_string(d.noValue) +
             " pattern " + std::to_string(pattern) + " markers " + std::to_string(markers) + " seed " +
             std::to_string(seed);
    return d;
}

// A failed ASSERT leaves only this function, so callers must look at HasFatalFailure afterwards.
void CheckCase(const Drawn& d) {
    SCOPED_TRACE(d.what);
    const Params p = MakeParams(d.type, d.mode, static_cast<std::uint32_t>(d.rows), static_cast<std::uint32_t>(d.cols),
                                d.noValue, d.relErr);
    Codec codec = MakeCodec(p);
    // Columns come first here, whereas MakeParams and Pack take rows first.
    Dimension2D dim{d.cols, d.rows};
    const std::int32_t bufferSize = codec.GetBufferSize(&dim);
    ASSERT_GT(bufferSize, 0);
    // A guard zone behind the buffer: no writer may touch it.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bufferSize) + 64, 0xA5);
    // Starts at -1, so a Code that reports success without setting the size fails the check below.
    std::int32_t packed = -1;
    ASSERT_EQ(codec.Code(d.tile.data(), static_cast<std::int32_t>(d.tile.size()), &dim, out.data(), packed), 0);
    ASSERT_GE(packed, 22);
    ASSERT_LE(packed, bufferSize);
    for (std::size_t i = static_cast<std::size_t>(bufferSize); i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << i;
    // Cuts off the guard zone, which must have been checked by now, and leaves just the record for
    // the comparisons.
    out.resize(static_cast<std::size_t>(packed));

    Codec again = MakeCodec(p);
    EXPECT_EQ(Pack(again, d.tile.data(), d.tile.size(), d.rows, d.cols), out) << "packing is not deterministic";

    // The two buffers start with different bytes, so a byte that Decode leaves unwritten shows up
    // as a difference between them.
    std::vector<std::uint8_t> back(d.tile.size(), 0x5A), back2(d.tile.size(), 0xC3);
    ASSERT_EQ(codec.Decode(out.data(), packed, &dim, back.data()), 0);
    ASSERT_EQ(again.Decode(out.data(), packed, &dim, back2.data()), 0);
    EXPECT_EQ(back, back2) << "decoding is not deterministic";

    // Bytes are compared, not floats, so the sign of a zero counts. Lossy tiles of the other three
    // types match neither branch: for them the checks above are the whole test.
    if (d.mode == 0) {
        EXPECT_EQ(back, d.tile) << "loss-less is not exact";
    } else if (d.type == ObjectsEnum::Attribute) {
        // Counts one direction only: an ordinary value that comes back as the marker is not
        // counted.
        std::size_t lost = 0;
        for (std::size_t i = 0; i < d.tile.size(); i += 4) {
            float in = 0, res = 0;
            std::memcpy(&in, &d.tile[i], 4);
            std::memcpy(&res, &back[i], 4);
            // Bit for bit: -0.0 is no marker 0.0 (lossy records may give it back as 0.0).
            if (std::memcmp(&in, &d.noValue, 4) == 0 && std::memcmp(&res, &d.noValue, 4) != 0) ++lost;
        }
        EXPECT_EQ(lost, 0u) << "markers did not come back";
    }
}

TEST(Properties, RandomTilesPackWithinTheBufferAndDecode) {
    const int cases = EnvInt("WAVETILE_PROPERTY_CASES", 300);
    const unsigned first = static_cast<unsigned>(EnvInt("WAVETILE_PROPERTY_SEED", 1));
    for (int k = 0; k < cases; ++k) {
        // Case k has seed first + k, so a failure reported with seed s can be run alone with
        // WAVETILE_PROPERTY_SEED=s and WAVETILE_PROPERTY_CASES=1.
        CheckCase(Draw(first + static_cast<unsigned>(k)));
        if (HasFatalFailure()) return;
    }
}

// Sides at the edges of what the coders handle, every layer type and mode.
TEST(Properties, EdgeSides) {
    // Pairs of rows and columns. With the 30 added below there are 34 shapes, or 272 cases over
    // four layers and two modes.
    std::vector<std::pair<int, int>> shapes = {{600, 1}, {1, 600}, {600, 65}, {600, 600}};
    for (int rows : {1, 2, 7, 8, 9, 31, 32, 33, 63, 65}) {
        for (int cols : {1, 8, 33}) shapes.emplace_back(rows, cols);
    }
    unsigned seed = 7000;
    for (const auto& [rows, cols] : shapes) {
        {
            // Only the marker and rel_err of this draw are kept; everything else is replaced
            // below.
            Drawn d = Draw(seed++);
            for (const auto& layer : AllLayers()) {
                for (std::uint8_t mode : {0, 1}) {
                    d.type = layer.type;
                    d.bytesPerNode = layer.bytesPerNode;
                    d.mode = mode;
                    d.rows = rows;
                    d.cols = cols;
                    d.tile.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) *
                                      static_cast<std::size_t>(layer.bytesPerNode),
                                  0);
                    // Seeded afresh for each layer and mode, so both modes of a layer pack the
                    // same bytes.
                    std::mt19937 g(seed);
                    for (std::size_t i = 0; i < d.tile.size(); ++i) {
                        // On a little-endian machine 0x42 is the top byte of each float, which
                        // keeps heights from 32 to just under 128: no NaN, and none of the markers
                        // Draw can pick. In rgba tiles it fixes the fourth channel at 66.
                        d.tile[i] = static_cast<std::uint8_t>(layer.bytesPerNode == 4 && i % 4 == 3 ? 0x42 : g());
                    }
                    d.what = std::string(layer.name) + " " + std::to_string(rows) + "x" + std::to_string(cols) +
                             " mode " + std::to_string(mode);
                    CheckCase(d);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

}  // namespace
