// The accuracy searches with trials rebuilt from recorded events, against the
// same searches decoding every trial from scratch (and, for attribute tiles,
// coding the kept prefix again): identical records, and identical trial
// lengths and errors to the last bit, on synthetic tiles of many sizes and
// corner cases and on real tiles of all four layer types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "pipelines/ImageTiles.hpp"
#include "support/RecordingMessages.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
namespace wc = Velmora::Pontix::WaveletCompressorCore;

struct Case {
    std::string name;
    ObjectsEnum layer;
    int rows, cols;
    std::vector<std::uint8_t> bytes;  // the raw tile
    float noValue = -10000.0f;
};

struct Outcome {
    std::vector<std::uint8_t> record;
    wc::SearchProbe probe;
};

Outcome PackWith(const Case& c, double relErr, bool fromScratch) {
    Outcome o;
    o.probe.fromScratch = fromScratch;
    Codec codec = MakeCodec(MakeParams(c.layer, 1, static_cast<std::uint32_t>(c.rows),
                                       static_cast<std::uint32_t>(c.cols), c.noValue, relErr));
    std::vector<std::uint8_t> tile = c.bytes;  // RGBA tiles are converted in place
    wc::SearchProbe* const before = wc::InstallSearchProbe(&o.probe);
    o.record = Pack(codec, tile.data(), tile.size(), c.rows, c.cols);
    wc::InstallSearchProbe(before);
    return o;
}

// Returns the number of trials compared.
std::size_t ExpectSameSearch(const Case& c, double relErr) {
    const Outcome reference = PackWith(c, relErr, true);
    const Outcome fast = PackWith(c, relErr, false);
    EXPECT_FALSE(reference.record.empty()) << c.name;
    EXPECT_EQ(fast.record, reference.record) << c.name << " at " << relErr;
    EXPECT_EQ(fast.probe.trials.size(), reference.probe.trials.size()) << c.name << " at " << relErr;
    const std::size_t n = std::min(fast.probe.trials.size(), reference.probe.trials.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [lengthA, errorA] = reference.probe.trials[i];
        const auto& [lengthB, errorB] = fast.probe.trials[i];
        EXPECT_EQ(lengthB, lengthA) << c.name << " trial " << i;
        EXPECT_EQ(std::memcmp(&errorA, &errorB, sizeof(double)), 0)
            << c.name << " trial " << i << ": " << errorA << " vs " << errorB;
    }
    return n;
}

std::vector<std::uint8_t> FloatBytes(const std::vector<float>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Smooth heights with fractions; `markers` puts no-value nodes in a corner.
std::vector<float> Heights(int rows, int cols, float scale, bool markers) {
    std::vector<float> v(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            float h = scale * (3.0f + std::sin(0.09f * r) * std::cos(0.05f * c) +
                               0.01f * static_cast<float>((r * 7 + c * 13) % 17));
            if (markers && r < 5 && c < 9) h = -10000.0f;
            v[static_cast<std::size_t>(r) * cols + c] = h;
        }
    }
    return v;
}

std::vector<Case> SyntheticCases() {
    std::vector<Case> cases;
    const int sizes[][2] = {{32, 32}, {40, 50}, {64, 48}, {96, 64}, {100, 100}, {33, 97}, {130, 255}, {256, 256}};
    for (const auto& s : sizes) {
        const int rows = s[0], cols = s[1];
        const std::string size = std::to_string(rows) + "x" + std::to_string(cols);
        cases.push_back({"attribute " + size, ObjectsEnum::Attribute, rows, cols,
                         FloatBytes(Heights(rows, cols, 100.0f, rows % 2 == 0))});
        cases.push_back({"gray " + size, ObjectsEnum::GrayScale, rows, cols,
                         wavetile::testing::Plane(rows, cols, static_cast<unsigned>(rows))});
        auto classes = wavetile::testing::Plane(rows, cols, 3);
        for (auto& v : classes) v = static_cast<std::uint8_t>(1 + v / 40);
        cases.push_back({"semantic " + size, ObjectsEnum::SemanticByte, rows, cols, classes});
        cases.push_back({"rgba " + size, ObjectsEnum::ImageRGBA, rows, cols,
                         wavetile::testing::RGBA(rows, cols, static_cast<unsigned>(cols))});
    }
    // Streams shorter than the search's floor, and image trials below the
    // decoder's 2 bytes behind the record header.
    cases.push_back(
        {"attribute of tiny values", ObjectsEnum::Attribute, 64, 64, FloatBytes(std::vector<float>(64 * 64, 0.001f))});
    cases.push_back(
        {"attribute constant", ObjectsEnum::Attribute, 64, 64, FloatBytes(std::vector<float>(64 * 64, 7.25f))});
    cases.push_back({"gray constant", ObjectsEnum::GrayScale, 64, 64, std::vector<std::uint8_t>(64 * 64, 100)});
    cases.push_back({"gray zeros", ObjectsEnum::GrayScale, 48, 40, std::vector<std::uint8_t>(48 * 40, 0)});
    cases.push_back({"rgba constant", ObjectsEnum::ImageRGBA, 64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 90)});
    return cases;
}

TEST(SearchEquivalence, SyntheticTilesOfManySizesAndCorners) {
    std::size_t trials = 0;
    for (const Case& c : SyntheticCases()) {
        for (double relErr : {0.0, 0.001, 0.01, 0.05}) trials += ExpectSameSearch(c, relErr);
    }
    EXPECT_GT(trials, 500u);
}

// Every 256 x 256 window of the rasters (edge windows smaller), as tiles of
// the layer type the raster stands for.
std::vector<Case> RealCases() {
    std::vector<Case> cases;
    auto windows = [](int width, int height, auto&& visit) {
        for (int y = 0; y < height; y += 256) {
            for (int x = 0; x < width; x += 256) visit(x, y, std::min(256, width - x), std::min(256, height - y));
        }
    };
    for (const std::string& name : data::ElevationRasters()) {
        const auto raster = data::ReadFloatBand(data::SharedRaster(name));
        if (!raster) continue;
        const float noValue = raster->hasNoData ? static_cast<float>(raster->noData) : -10000.0f;
        windows(raster->width, raster->height, [&](int x, int y, int w, int h) {
            cases.push_back(
                {name, ObjectsEnum::Attribute, h, w, FloatBytes(data::CutTile(*raster, x, y, w, h)), noValue});
        });
    }
    for (const char* name : {"hillshade_gray_byte.tif", "camera_gray.png", "landcover_classes_byte.tif"}) {
        const auto raster = data::ReadFloatBand(data::SharedRaster(name));
        if (!raster) continue;
        const bool classes = std::string(name).find("landcover") != std::string::npos;
        windows(raster->width, raster->height, [&](int x, int y, int w, int h) {
            const auto values = data::CutTile(*raster, x, y, w, h);
            std::vector<std::uint8_t> plane(values.begin(), values.end());
            cases.push_back({name, classes ? ObjectsEnum::SemanticByte : ObjectsEnum::GrayScale, h, w, plane});
        });
    }
    for (const char* name : {"landsat_rgb_byte.tif", "aerial_rgba_byte.tif"}) {
        const auto raster = data::ReadRGBA(data::SharedRaster(name));
        if (!raster) continue;
        windows(raster->width, raster->height, [&](int x, int y, int w, int h) {
            cases.push_back({name, ObjectsEnum::ImageRGBA, h, w, data::CutTile(*raster, x, y, w, h)});
        });
    }
    return cases;
}

TEST(SearchEquivalence, RealTilesOfAllLayerTypes) {
    const auto cases = RealCases();
    if (cases.empty()) GTEST_SKIP() << "shared rasters not available";
    std::size_t trials = 0;
    for (const Case& c : cases) {
        for (double relErr : {0.002, 0.02}) trials += ExpectSameSearch(c, relErr);
    }
    EXPECT_GT(trials, 100u);
}

}  // namespace

namespace {

// Image searches stop at the first allocation that fails; whether it hits the
// event records (and the search falls back to decoding) or anything else,
// a record that Code returns is the reference's.
TEST(SearchEquivalence, ImageRecordsUnderFailingAllocations) {
    namespace alloc = Velmora::Pontix::WaveletCompressorCore::testing;
    const Case cases[] = {
        {"gray", ObjectsEnum::GrayScale, 64, 64, wavetile::testing::Plane(64, 64, 5)},
        {"rgba", ObjectsEnum::ImageRGBA, 64, 64, wavetile::testing::RGBA(64, 64, 5)},
    };
    for (const Case& c : cases) {
        const Outcome reference = PackWith(c, 0.01, true);
        ASSERT_FALSE(reference.record.empty());
        // Allocations of one Code: a record despite a failure among them is
        // a recovery (the search fell back to decoding its trials).
        const std::uint64_t before = alloc::AllocationCount();
        ASSERT_FALSE(PackWith(c, 0.01, false).record.empty());
        const std::uint64_t total = alloc::AllocationCount() - before;
        int failures = 0, recovered = 0;
        for (std::uint64_t n = 1; n <= total; ++n) {
            RecordingMessages messages;
            Codec codec = MakeCodec(MakeParams(c.layer, 1, 64, 64, c.noValue, 0.01));
            std::vector<std::uint8_t> tile = c.bytes;
            alloc::FailAllocationAfter(n);
            const auto record = Pack(codec, tile.data(), tile.size(), c.rows, c.cols);
            alloc::FailAllocationAfter(0);
            if (record.empty()) {
                ++failures;
                continue;
            }
            ++recovered;
            EXPECT_EQ(record, reference.record) << c.name << ", allocation " << n;
        }
        EXPECT_GT(failures, 0) << c.name;
        EXPECT_GT(recovered, 0) << c.name;
    }
}

}  // namespace
