// RGBA records keep their promise on what a host decodes: the Y plane of the
// decoded colours (rounded to bytes and clamped) within 1.05 x the request,
// or the tile comes back exact. Generated tiles and every 256 x 256 window
// of the shared RGB photos (skipped when the folder is absent).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/TileMeasure.hpp"
#include "pipelines/Compressor_2D.hpp"
#include "pipelines/ImageTiles.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
using Velmora::Pontix::Core::SpatialAPI::AcceptedRelErrFactor;
using Velmora::Pontix::Core::SpatialAPI::LumaMeanRelativeError;

struct Outcome {
    int lossy = 0, lossLess = 0;
};

// Codes the tile at `target` and checks the decoded colours against the promise.
void CheckTile(const std::vector<std::uint8_t>& tile, int rows, int cols, double target, const std::string& label,
               Outcome& outcome) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::ImageRGBA, 1, rows, cols, 0.0f, target));
    const auto rec = Pack(codec, tile.data(), tile.size(), rows, cols);
    ASSERT_TRUE(rec.size() > 13 && (rec[13] == 2 || rec[13] == 3)) << label;
    std::vector<std::uint8_t> back(tile.size());
    ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0) << label;
    if (rec[13] == 3) {
        EXPECT_EQ(back, tile) << label;
        ++outcome.lossLess;
        return;
    }
    EXPECT_LE(LumaMeanRelativeError(tile.data(), back.data(), tile.size() / 4), AcceptedRelErrFactor() * target)
        << label;
    ++outcome.lossy;
}

// Saturated colours: strong chroma near the ends of the byte range, where
// the decoded colours are clamped.
std::vector<std::uint8_t> Saturated(int rows, int cols) {
    std::vector<std::uint8_t> px = RGBA(rows, cols, 5);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<std::uint8_t>(px[i] > 128 ? 250 : 5 + px[i] / 8);
        px[i + 2] = static_cast<std::uint8_t>(255 - px[i + 2] / 4);
    }
    return px;
}

TEST(LumaPromise, GeneratedTilesKeepItOnTheDecodedColours) {
    struct Case {
        const char* name;
        int rows, cols;
        std::vector<std::uint8_t> tile;
    };
    const Case cases[] = {{"smooth 64x64", 64, 64, RGBA(64, 64, 1)},
                          {"smooth 100x72", 100, 72, RGBA(100, 72, 3)},
                          {"saturated 128x128", 128, 128, Saturated(128, 128)}};
    Outcome outcome;
    for (const Case& c : cases) {
        for (double target : {1e-3, 3e-3, 1e-2, 2e-2, 5e-2}) {
            CheckTile(c.tile, c.rows, c.cols, target, std::string(c.name) + " at " + std::to_string(target), outcome);
        }
    }
    EXPECT_GT(outcome.lossy, 0);
}

TEST(LumaPromise, PhotoTilesKeepItOnTheDecodedColours) {
    Outcome outcome;
    for (const char* name : {"landsat_rgb_byte.tif", "aerial_rgba_byte.tif"}) {
        const auto raster = data::ReadRGBA(data::SharedRaster(name));
        if (!raster) continue;
        for (int y = 0; y < raster->height; y += 256) {
            for (int x = 0; x < raster->width; x += 256) {
                const int w = std::min(256, raster->width - x), h = std::min(256, raster->height - y);
                if (w < 32 || h < 32) continue;  // loss-less by size
                const auto tile = data::CutTile(*raster, x, y, w, h);
                for (double target : {1e-3, 3e-3, 1e-2}) {
                    CheckTile(tile, h, w, target,
                              std::string(name) + " at " + std::to_string(x) + "," + std::to_string(y) + " target " +
                                  std::to_string(target),
                              outcome);
                }
            }
        }
    }
    if (outcome.lossy + outcome.lossLess == 0) GTEST_SKIP() << "no RGB sample photos";
    EXPECT_GT(outcome.lossy, 0);
}

// The chroma streams are cut to what their planes need: never longer than
// the budget of the fixed rule (the Y stream's final lower bound and up), and
// on photos clearly shorter than the Y stream, which that rule gave them.
TEST(ChromaBudget, PhotoChromaStreamsAreShorterThanTheFixedRuleGaveThem) {
    const auto raster = data::ReadRGBA(data::SharedRaster("landsat_rgb_byte.tif"));
    if (!raster) GTEST_SKIP() << "no landsat_rgb_byte.tif";
    int tiles = 0, shorter = 0;
    for (int y = 0; y + 256 <= raster->height; y += 256) {
        for (int x = 0; x + 256 <= raster->width; x += 256) {
            auto tile = data::CutTile(*raster, x, y, 256, 256);
            std::vector<std::uint8_t> rec(Compressor_2D::RecordBound(256, 256, 50, 4));
            std::uint32_t actual = 0;
            std::int32_t lum = 0, cb = 0, cr = 0, a = 0, scales = 0;
            ASSERT_EQ(Compressor_2D().CompressRGBA(tile.data(), rec.data(), 50, 256, 256, 1, 0.01, actual, 0.055, 0.055,
                                                   0.055, lum, cb, cr, a, scales, true),
                      0);
            ++tiles;
            // The fixed rule gave each at least the final lower bound, lum - 10 or more.
            EXPECT_LE(cb, lum) << x << "," << y;
            EXPECT_LE(cr, lum) << x << "," << y;
            shorter += cb < lum / 2 && cr < lum / 2;
        }
    }
    ASSERT_GT(tiles, 0);
    EXPECT_GT(shorter, 0);
}

}  // namespace
