// Lossy records never larger than loss-less ones: for every layer type a
// compressed record is kept only when it is smaller than the loss-less record
// of the same tile, and gray tiles whose whole stream misses the target get
// the loss-less record; the estimate that spares coding the loss-less record
// where the lossy one is clearly smaller; the image compression that stops
// once the loss-less record is sure to be kept.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/TestHooks.hpp"
#include "pipelines/ImageTiles.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
namespace core = Velmora::Pontix::WaveletCompressorCore;

struct Layer {
    std::string name;
    ObjectsEnum type;
    int bytesPerNode;
    int width, height;
    std::vector<std::uint8_t> bytes;  // row-major, bytesPerNode per node
    float noValue = -10000.0f;
};

std::vector<Layer> Layers() {
    std::vector<Layer> layers;
    for (const std::string& name : data::ElevationRasters()) {
        auto r = data::ReadFloatBand(data::SharedRaster(name));
        if (!r) continue;
        std::vector<std::uint8_t> b(r->values.size() * 4);
        std::memcpy(b.data(), r->values.data(), b.size());
        layers.push_back({name, ObjectsEnum::Attribute, 4, r->width, r->height, b,
                          r->hasNoData ? static_cast<float>(r->noData) : -10000.0f});
    }
    for (const char* name : {"hillshade_gray_byte.tif", "camera_gray.png", "landcover_classes_byte.tif"}) {
        auto r = data::ReadByteRaster(data::SharedRaster(name));
        if (!r) continue;
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(r->width) * r->height);
        for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = r->pixels[i * static_cast<std::size_t>(r->bands)];
        const bool classes = std::string(name).find("landcover") != std::string::npos;
        layers.push_back(
            {name, classes ? ObjectsEnum::SemanticByte : ObjectsEnum::GrayScale, 1, r->width, r->height, plane});
    }
    for (const char* name : {"landsat_rgb_byte.tif", "aerial_rgba_byte.tif"}) {
        auto r = data::ReadRGBA(data::SharedRaster(name));
        if (!r) continue;
        layers.push_back({name, ObjectsEnum::ImageRGBA, 4, r->width, r->height, r->pixels});
    }
    // Synthetic stand-ins: smooth, flat and noisy planes.
    layers.push_back({"smooth gray", ObjectsEnum::GrayScale, 1, 300, 260, wavetile::testing::Plane(260, 300, 4)});
    layers.push_back({"flat rgba", ObjectsEnum::ImageRGBA, 4, 96, 64, std::vector<std::uint8_t>(96 * 64 * 4, 77)});
    return layers;
}

std::vector<std::uint8_t> Cut(const Layer& l, int x, int y, int w, int h) {
    std::vector<std::uint8_t> t(static_cast<std::size_t>(w) * h * l.bytesPerNode);
    const std::size_t row = static_cast<std::size_t>(w) * l.bytesPerNode;
    for (int r = 0; r < h; ++r) {
        std::memcpy(&t[r * row], &l.bytes[(static_cast<std::size_t>(y + r) * l.width + x) * l.bytesPerNode], row);
    }
    return t;
}

// Calls f(tile, w, h) for every window of at most 256 x 256 nodes of the
// layer, traced with its place and the target.
template <class F>
void ForEachTile(const Layer& l, double target, F&& f) {
    for (int y = 0; y < l.height; y += 256) {
        for (int x = 0; x < l.width; x += 256) {
            const int w = std::min(256, l.width - x), h = std::min(256, l.height - y);
            SCOPED_TRACE(l.name + " at " + std::to_string(x) + "," + std::to_string(y) + " target " +
                         std::to_string(target));
            f(Cut(l, x, y, w, h), w, h);
        }
    }
}

TEST(LossLessComparison, CompressedRecordsAreSmallerThanLossLessOnes) {
    int compressed = 0, replaced = 0;
    for (const Layer& l : Layers()) {
        for (double target : {1e-2, 1e-3, 1e-4}) {
            ForEachTile(l, target, [&](const std::vector<std::uint8_t>& tile, int w, int h) {
                Codec lossy = MakeCodec(MakeParams(l.type, 1, 256, 256, l.noValue, target));
                Codec exact = MakeCodec(MakeParams(l.type, 0, 256, 256, l.noValue, target));
                auto a = tile, b = tile;
                const auto rec = Pack(lossy, a.data(), a.size(), h, w);
                const auto lossLess = Pack(exact, b.data(), b.size(), h, w);
                ASSERT_FALSE(rec.empty());
                ASSERT_FALSE(lossLess.empty());
                if (rec[13] == 2 || (core::record::IsQuantizedRecord(rec.data(), rec.size()) && rec != lossLess)) {
                    ++compressed;
                    EXPECT_LT(rec.size(), lossLess.size());
                } else {
                    EXPECT_LE(rec.size(), lossLess.size());
                    // A lossy request may end in a tile on a grid that comes
                    // back exactly, its record no larger than the loss-less one.
                    const bool onGrid =
                        core::record::LossLessPayloadMethod(rec.data(), rec.size()) == core::record::kPayloadQuantized;
                    if (rec[13] == 3 && lossLess[13] == 3 && !onGrid) {
                        EXPECT_EQ(rec, lossLess);
                        ++replaced;
                    }
                }
            });
        }
    }
    EXPECT_GT(compressed, 0);
    EXPECT_GT(replaced, 0);
}

// A gray tile of noise has a floor far above 1e-6: its whole stream misses
// that target, and the tile is stored loss-less, exactly.
TEST(LossLessComparison, GrayTilesWhoseWholeStreamMissesTheTargetAreLossLess) {
    std::mt19937 rng(12);
    std::vector<std::uint8_t> tile(64 * 64);
    for (auto& v : tile) v = static_cast<std::uint8_t>(1 + rng() % 255);
    for (ObjectsEnum type : {ObjectsEnum::GrayScale, ObjectsEnum::SemanticByte}) {
        Codec codec = MakeCodec(MakeParams(type, 1, 64, 64, 0.0f, 1e-6));
        const auto rec = Pack(codec, tile.data(), tile.size(), 64, 64);
        ASSERT_EQ(rec[13], 3);
        std::vector<std::uint8_t> back(tile.size());
        ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
        EXPECT_EQ(back, tile);
    }
}

// The estimate: nearly flat tiles are always compared; on a textured tile a
// lossy record up to three quarters of the estimate is clearly smaller, a
// larger one is not.
TEST(LossLessComparison, ClearlySmallerOnlyOnTexturedTilesAndWellBelowTheEstimate) {
    const std::vector<std::uint8_t> flat(64 * 64, 9);
    EXPECT_FALSE(core::LossyIsClearlySmaller(flat.data(), 64, 64, 1, 1));
    std::mt19937 rng(1);
    std::vector<std::uint8_t> noise(64 * 64);
    for (auto& v : noise) v = static_cast<std::uint8_t>(rng());
    // About 7 bits a sample: 64 x 64 x 7 / 8 bytes = 3584; three quarters
    // of it about 2700.
    EXPECT_TRUE(core::LossyIsClearlySmaller(noise.data(), 64, 64, 1, 2400));
    EXPECT_FALSE(core::LossyIsClearlySmaller(noise.data(), 64, 64, 1, 3000));
    // The four channels of RGBA tiles, and the 32-bit patterns of floats.
    std::vector<std::uint8_t> pixels(64 * 64 * 4);
    for (auto& v : pixels) v = static_cast<std::uint8_t>(rng());
    EXPECT_TRUE(core::LossyIsClearlySmaller(pixels.data(), 64, 64, 4, 9600));
    EXPECT_FALSE(core::LossyIsClearlySmaller(pixels.data(), 64, 64, 4, 12000));
    std::vector<float> floats(64 * 64);
    for (auto& v : floats) v = 100.0f + static_cast<float>(rng() % 1000) * 0.01f;
    EXPECT_TRUE(core::LossyIsClearlySmaller(floats.data(), 64, 64, 0, 2000));
    EXPECT_FALSE(core::LossyIsClearlySmaller(floats.data(), 64, 64, 0, 8000));
    const std::vector<float> level(64 * 64, 250.0f);
    EXPECT_FALSE(core::LossyIsClearlySmaller(level.data(), 64, 64, 0, 1));
    // The limit is where the estimate, which stops summing once it has
    // enough, turns: up to it a record is clearly smaller, one byte more not;
    // a nearly flat tile has none.
    EXPECT_FALSE(core::LossyClearanceLimit(flat.data(), 64, 64, 1).has_value());
    EXPECT_FALSE(core::LossyClearanceLimit(level.data(), 64, 64, 0).has_value());
    for (const auto& [tile, channels] :
         {std::pair{static_cast<const void*>(noise.data()), 1u}, std::pair{static_cast<const void*>(pixels.data()), 4u},
          std::pair{static_cast<const void*>(floats.data()), 0u}}) {
        const auto limit = core::LossyClearanceLimit(tile, 64, 64, channels);
        ASSERT_TRUE(limit.has_value());
        EXPECT_TRUE(core::LossyIsClearlySmaller(tile, 64, 64, channels, *limit));
        EXPECT_FALSE(core::LossyIsClearlySmaller(tile, 64, 64, channels, *limit + 1));
        EXPECT_TRUE(core::LossyIsClearlySmaller(tile, 64, 64, channels, *limit / 8));
    }
}

// An image compression stops once its record cannot be shorter than the
// loss-less one: the record is the one coding to the end keeps, on every
// image tile, and the stop spares trials on some.
TEST(LossLessComparison, AnImageCompressionStopsOnlyWhereTheLossLessRecordIsKept) {
    struct Outcome {
        std::vector<std::uint8_t> record;
        std::size_t trials;
    };
    const auto pack = [](const Layer& l, const std::vector<std::uint8_t>& tile, int w, int h, double target,
                         bool toTheEnd) {
        core::SearchProbe probe;
        probe.lossyToTheEnd = toTheEnd;
        Codec codec = MakeCodec(MakeParams(l.type, 1, 256, 256, l.noValue, target));
        auto copy = tile;  // RGBA tiles are converted in place
        core::SearchProbe* const before = core::InstallSearchProbe(&probe);
        Outcome o{Pack(codec, copy.data(), copy.size(), h, w), 0};
        core::InstallSearchProbe(before);
        o.trials = probe.trials.size();
        return o;
    };
    std::vector<Layer> layers = Layers();
    std::vector<std::uint8_t> classes(96 * 80);
    for (std::size_t i = 0; i < classes.size(); ++i) classes[i] = static_cast<std::uint8_t>(1 + (i / 7 + i / 960) % 3);
    layers.push_back({"class stripes", ObjectsEnum::SemanticByte, 1, 96, 80, classes});
    int stopped = 0;
    for (const Layer& l : layers) {
        if (l.type == ObjectsEnum::Attribute) continue;
        for (double target : {3e-2, 1e-2, 1e-3}) {
            ForEachTile(l, target, [&](const std::vector<std::uint8_t>& tile, int w, int h) {
                const Outcome full = pack(l, tile, w, h, target, true);
                const Outcome quick = pack(l, tile, w, h, target, false);
                ASSERT_FALSE(full.record.empty());
                EXPECT_EQ(quick.record, full.record);
                EXPECT_LE(quick.trials, full.trials);
                if (quick.trials < full.trials) {
                    ++stopped;
                    EXPECT_NE(quick.record[13], 2) << "a stopped compression keeps the loss-less record";
                }
            });
        }
    }
    EXPECT_GT(stopped, 0);
}

}  // namespace
