// Loss-less records through Code and Decode are exact to the bit, for every
// layer type, on awkward synthetic sizes and on tiles of the real rasters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;

// Packs tiles in loss-less mode, decodes them with a separate codec and demands the identical
// bytes back. ExpectExactRoundTrip does this for one tile and also checks the record's size, its
// kind and that packing again gives the same record. The tests feed it synthetic tiles, random
// noise and tiles cut from the shared rasters; the all-marker test calls the codec itself because
// it expects exact record sizes.
struct Size {
    int rows, cols;
};
// Rows come first. The list covers a single node, a single long row, a very narrow tile, sides
// that are not powers of two, and a full 256 square.
const Size kAwkwardSizes[] = {{1, 1}, {1, 1024}, {33, 2}, {31, 40}, {256, 256}};

std::uint32_t BytesPerNode(ObjectsEnum layer) {
    return layer == ObjectsEnum::Attribute || layer == ObjectsEnum::ImageRGBA ? 4 : 1;
}

// Packs loss-less, checks the record's kind and size bound, decodes and
// compares byte for byte.
void ExpectExactRoundTrip(ObjectsEnum layer, const void* tile, int rows, int cols, float noValue,
                          const std::string& what) {
    SCOPED_TRACE(what);
    const std::size_t bytes = static_cast<std::size_t>(rows) * cols * BytesPerNode(layer);
    Codec codec =
        MakeCodec(MakeParams(layer, 0, static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols), noValue));
    Dimension2D dim{cols, rows};
    const auto rec = Pack(codec, tile, bytes, rows, cols);
    ASSERT_FALSE(rec.empty());
    ASSERT_LE(rec.size(), static_cast<std::size_t>(codec.GetBufferSize(&dim)));
    EXPECT_TRUE(rec[13] == 0 || rec[13] == 3 || rec[13] == 4) << int(rec[13]);

    Codec reader = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1));
    std::vector<std::uint8_t> out(bytes + 8, 0xA5);
    ASSERT_EQ(reader.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &dim, out.data()), 0);
    EXPECT_EQ(std::memcmp(out.data(), tile, bytes), 0);
    EXPECT_EQ(out[bytes], 0xA5);  // nothing past the tile
    // Same record on every run.
    EXPECT_EQ(Pack(codec, tile, bytes, rows, cols), rec);
}

TEST(LossLessRoundTrip, SyntheticTilesOfAwkwardSizes) {
    std::mt19937 rng(7);
    for (const Size s : kAwkwardSizes) {
        const std::size_t n = static_cast<std::size_t>(s.rows) * s.cols;
        std::vector<float> floats(n);
        for (std::size_t i = 0; i < n; ++i) {
            floats[i] =
                250.0f + 10.0f * std::sin(0.05f * static_cast<float>(i)) + static_cast<float>(rng() % 1000) * 1e-3f;
        }
        if (n > 4) {
            floats[1] = -10000.0f;  // markers travel as they are
            floats[2] = -0.0f;
            floats[3] = std::numeric_limits<float>::denorm_min();
            floats[4] = std::numeric_limits<float>::infinity();
        }
        std::vector<std::uint8_t> gray(n), rgba(4 * n);
        for (std::size_t i = 0; i < n; ++i) gray[i] = static_cast<std::uint8_t>((i * 7 + rng() % 5) & 0xFF);
        for (auto& b : rgba) b = static_cast<std::uint8_t>(rng() & 0xFF);
        const std::string size = std::to_string(s.rows) + "x" + std::to_string(s.cols);
        ExpectExactRoundTrip(ObjectsEnum::Attribute, floats.data(), s.rows, s.cols, -10000.0f, "attribute " + size);
        ExpectExactRoundTrip(ObjectsEnum::GrayScale, gray.data(), s.rows, s.cols, 0.0f, "gray " + size);
        ExpectExactRoundTrip(ObjectsEnum::SemanticByte, gray.data(), s.rows, s.cols, 0.0f, "semantic " + size);
        ExpectExactRoundTrip(ObjectsEnum::ImageRGBA, rgba.data(), s.rows, s.cols, 0.0f, "rgba " + size);
    }
}

TEST(LossLessRoundTrip, IncompressibleAttributeTileIsStoredRaw) {
    std::mt19937 rng(11);
    std::vector<float> noise(31 * 40);
    for (auto& v : noise) {
        do {
            // Any 32-bit pattern is taken as a float, and patterns that are NaN are drawn again,
            // which leaves data with almost no regularity to compress.
            v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        } while (std::isnan(v));
    }
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0, 31, 40));
    const auto rec = Pack(codec, noise.data(), noise.size() * 4, 31, 40);
    // Raw storage costs 22 bytes ahead of the unchanged data: 1240 nodes give 4960 + 22 = 4982
    // bytes.
    ASSERT_EQ(rec.size(), 22 + noise.size() * 4);
    EXPECT_EQ(rec[13], 0);
    ExpectExactRoundTrip(ObjectsEnum::Attribute, noise.data(), 31, 40, -10000.0f, "noise");
}

TEST(LossLessRoundTrip, AllMarkerTiles) {
    // Attribute: a kind-4 record in loss-less mode, a kind-1 record in lossy mode.
    const std::vector<float> markers(64 * 64, -10000.0f);
    for (std::uint8_t mode : {0, 1}) {
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, mode, 64, 64));
        const auto rec = Pack(codec, markers.data(), markers.size() * 4, 64, 64);
        // 22 bytes as in front of raw data plus one four-byte float, however many nodes the tile
        // has.
        ASSERT_EQ(rec.size(), 26u);
        EXPECT_EQ(rec[13], mode == 0 ? 4 : 1);
        // Starts at zero so that the markers found afterwards must have been written by Decode. No
        // dimension is passed; the record alone gives the size.
        std::vector<float> out(64 * 64, 0.0f);
        ASSERT_EQ(codec.Decode(rec.data(), 26, nullptr, out.data()), 0);
        EXPECT_EQ(out, markers);
    }
    // Semantic: every pixel the marker byte.
    const std::vector<std::uint8_t> classes(40 * 40, 9);
    // The marker is handed over as a float even for a byte layer, so 9.0f has to match the byte 9.
    // The record is then 22 + 1 bytes long.
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::SemanticByte, 0, 40, 40, 9.0f));
    const auto rec = Pack(codec, classes.data(), classes.size(), 40, 40);
    ASSERT_EQ(rec.size(), 23u);
    std::vector<std::uint8_t> out(40 * 40, 0);
    ASSERT_EQ(codec.Decode(rec.data(), 23, nullptr, out.data()), 0);
    EXPECT_EQ(out, classes);
}

// Tiles of 256 x 256 (and the raster's own edge tiles) of every shared raster.
TEST(LossLessRoundTrip, TilesOfTheSharedRasters) {
    if (data::SharedDataDir().empty()) GTEST_SKIP() << "no shared rasters";
    int tiles = 0;
    for (const auto& name : data::ElevationRasters()) {
        const auto raster = data::ReadFloatBand(data::SharedRaster(name));
        // A raster that can't be read is passed over without a failure; the count at the end
        // catches the case where none could be read.
        if (!raster) continue;
        const float noValue = raster->hasNoData ? static_cast<float>(raster->noData) : -10000.0f;
        for (int y = 0; y < raster->height; y += 256) {
            for (int x = 0; x < raster->width; x += 256) {
                // The last column and row of tiles shrink to what is left: a width of 600 gives
                // tiles 256, 256 and 88 wide.
                const int w = std::min(256, raster->width - x), h = std::min(256, raster->height - y);
                const auto tile = data::CutTile(*raster, x, y, w, h);
                ExpectExactRoundTrip(ObjectsEnum::Attribute, tile.data(), h, w, noValue, name);
                ++tiles;
            }
        }
    }
    for (const auto& name : data::ImageRasters()) {
        const auto raster = data::ReadByteRaster(data::SharedRaster(name));
        if (!raster) continue;
        // Fewer than three bands leave this empty, and the color round trip is then skipped for
        // the raster.
        const auto rgba = raster->bands >= 3 ? data::ReadRGBA(data::SharedRaster(name)) : std::nullopt;
        for (int y = 0; y < raster->height; y += 256) {
            for (int x = 0; x < raster->width; x += 256) {
                const int w = std::min(256, raster->width - x), h = std::min(256, raster->height - y);
                const auto all = data::CutTile(*raster, x, y, w, h);
                std::vector<std::uint8_t> band(static_cast<std::size_t>(w) * h);
                // The bands of a pixel lie next to each other, so stepping by the band count picks
                // the first one: with 3 bands, pixel 2 is read from index 6.
                for (std::size_t i = 0; i < band.size(); ++i) band[i] = all[i * raster->bands];
                // The raster's name alone decides whether its band is packed as classes or as gray
                // values.
                const bool classes = name.find("classes") != std::string::npos;
                ExpectExactRoundTrip(classes ? ObjectsEnum::SemanticByte : ObjectsEnum::GrayScale, band.data(), h, w,
                                     0.0f, name);
                if (rgba) {
                    const auto px = data::CutTile(*rgba, x, y, w, h);
                    ExpectExactRoundTrip(ObjectsEnum::ImageRGBA, px.data(), h, w, 0.0f, name + " rgba");
                }
                ++tiles;
            }
        }
    }
    // Without this the test would pass even if every raster had been skipped.
    EXPECT_GT(tiles, 0);
}

}  // namespace
