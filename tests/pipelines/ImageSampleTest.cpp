// Real rasters from ../shared/data through the image records (skipped when
// the folder is absent).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipelines/Compressor_2D.hpp"
#include "pipelines/ImageTiles.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
using wavetile::testing::PSNR;

constexpr double kTargets[] = {0.01, 0.02, 0.05};

// Every 256 x 256 window of a raster (edge windows are smaller).
template <class Visit>
void ForEachTile(int width, int height, Visit&& visit) {
    // The last column and row are clipped instead of padded: a raster 600 wide gives x = 0, 256
    // and 512 with widths 256, 256 and 88.
    for (int y = 0; y < height; y += 256) {
        for (int x = 0; x < width; x += 256) visit(x, y, std::min(256, width - x), std::min(256, height - y));
    }
}

// The search keeps a length L it tried, or the whole stream. A trial for L
// decodes L - 34 stream bytes while the record keeps L; so whenever those
// L - 34 bytes met the target, the record meets it too.
TEST(ImageSamples, GrayTilesMeetTheTargetWheneverTheKeptTrialDid) {
    int checked = 0, rasters = 0;
    for (const char* name : {"hillshade_gray_byte.tif", "camera_gray.png", "gravel_gray.png"}) {
        const auto raster = data::ReadByteRaster(data::SharedRaster(name));
        if (!raster) continue;
        ++rasters;
        ForEachTile(raster->width, raster->height, [&](int x, int y, int w, int h) {
            const auto all = data::CutTile(*raster, x, y, w, h);
            std::vector<std::uint8_t> tile(static_cast<std::size_t>(w) * h);
            // Keeps the first band only. The cut tile is pixel-interleaved, so with 3 bands sample
            // i comes from all[3 * i].
            for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = all[i * static_cast<std::size_t>(raster->bands)];
            for (double target : kTargets) {
                Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, h, w, 0.0f, target));
                const auto rec = Pack(codec, tile.data(), tile.size(), h, w);
                // Byte 13 tells the record kinds apart: 2 is lossy, 3 loss-less. A failed ASSERT
                // returns from this lambda only, so the remaining tiles are still visited.
                ASSERT_TRUE(rec[13] == 2 || rec[13] == 3) << name;
                std::vector<std::uint8_t> back(tile.size());
                ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
                if (rec[13] == 3) {
                    // The loss-less record: smaller, or the only one that meets the target.
                    EXPECT_EQ(back, tile) << name;
                    continue;
                }
                const double achieved = PlaneError(tile.data(), back.data(), tile.size());

                std::vector<std::uint8_t> trial(tile.size());
                // Replays the search's trial from the finished record, shortened by 34 bytes: a
                // record of 1034 bytes is decoded with cut = 1000.
                const auto cut = static_cast<std::uint32_t>(rec.size() - 34);
                if (Compressor_2D().DecompressGrayScale(rec.data(), trial.data(), 34, static_cast<std::uint32_t>(w),
                                                        static_cast<std::uint32_t>(h), 1, cut, 0, true) != 0) {
                    // A prefix that does not decode says nothing about the target, so the tile is
                    // left out of the count.
                    continue;
                }
                // Tests one direction only. With target 0.02, a trial error of 0.018 obliges the
                // record to stay within 0.02, while 0.021 obliges it to nothing.
                if (PlaneError(tile.data(), trial.data(), tile.size()) <= target) {
                    EXPECT_LE(achieved, target) << name << " at " << x << "," << y << " target " << target;
                    ++checked;
                }
            }
        });
    }
    RecordProperty("checked", checked);
    if (rasters == 0) GTEST_SKIP() << "no gray sample rasters";
    // Without this the test could pass with every comparison skipped. The skip above returns
    // first, so absent rasters do not fail here.
    EXPECT_GT(checked, 0) << "no kept trial met its target";
}

TEST(ImageSamples, RGBATilesDecodeToTheirSize) {
    int tiles = 0;
    for (const char* name : {"landsat_rgb_byte.tif", "aerial_rgba_byte.tif"}) {
        const auto raster = data::ReadRGBA(data::SharedRaster(name));
        if (!raster) continue;
        ForEachTile(raster->width, raster->height, [&](int x, int y, int w, int h) {
            if (w < 32 || h < 32) return;  // loss-less by size
            const auto tile = data::CutTile(*raster, x, y, w, h);
            Codec codec = MakeCodec(MakeParams(ObjectsEnum::ImageRGBA, 1, h, w, 0.0f, 0.02));
            const auto rec = Pack(codec, tile.data(), tile.size(), h, w);
            ASSERT_TRUE(rec[13] == 2 || rec[13] == 3) << name;
            // Holds for both record kinds: a full tile has 256 * 256 * 4 = 262144 bytes, so its
            // record must stay below 131072.
            EXPECT_LT(rec.size(), tile.size() / 2) << name;
            // Four guard bytes follow the pixels; a decoder writing past the tile would change
            // them.
            std::vector<std::uint8_t> back(tile.size() + 4, 0xEE);
            ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
            EXPECT_EQ(std::vector<std::uint8_t>(back.end() - 4, back.end()), std::vector<std::uint8_t>(4, 0xEE));
            // Drop the guard bytes once checked, so that the comparisons below see buffers of
            // equal size.
            back.resize(tile.size());
            // 20 dB is a mean squared error of 255 * 255 / 100 = 650.25, about 25 levels per
            // channel. An exact tile scores 99 and passes too.
            EXPECT_GT(PSNR(tile, back), 20.0) << name << " at " << x << "," << y;
            if (rec[13] == 3) {
                EXPECT_EQ(back, tile) << name;
            }
            // Counts only tiles that got through the size filter and the assertions.
            ++tiles;
        });
    }
    if (tiles == 0) GTEST_SKIP() << "no RGBA sample rasters";
}

}  // namespace
