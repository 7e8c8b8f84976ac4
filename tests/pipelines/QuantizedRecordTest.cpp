// The per-tile choice between the wavelet, quantized and loss-less records
// of lossy attribute tiles, through the codec: it never keeps a larger record
// than the wavelet and loss-less records alone, what it keeps meets the
// request by this test's own measure, data on a grid comes back exactly
// when the step is its spacing, and records do not depend on the transform
// kernels in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pipelines/WaveletCompressor2D.hpp"
#include "store/RecordHeader.hpp"
#include "support/NodeErrors.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"
#include "transforms/KernelVariants.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
namespace record = Velmora::Pontix::WaveletCompressorCore::record;

constexpr float kNoValue = -9999.0f;

struct Request {
    double relErr;
    double bound;
};
const Request kRequests[] = {{1e-2, 0.0}, {1e-4, 0.0}, {0.0, 0.5}, {0.0, 0.01}, {1e-3, 0.1}};

struct Source {
    std::string name;
    std::vector<float> tile;
    int rows, cols;
    float noValue;
};

// A smooth surface with texture at `unit` steps, the lowest part no-data.
std::vector<float> Surface(int rows, int cols, double unit, double offset, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double h = 60.0 * std::sin(0.03 * r) * std::cos(0.02 * c) + 0.3 * c + 0.01 * (rng() % 200);
            v[static_cast<std::size_t>(r) * cols + c] =
                h < -40.0 ? kNoValue : static_cast<float>(std::nearbyint(h / unit) * unit + offset);
        }
    }
    return v;
}

std::vector<Source> Sources() {
    std::vector<Source> s = {
        {"surface 256", Surface(256, 256, 0.001, 100.0, 1), 256, 256, kNoValue},
        {"surface 20x24", Surface(20, 24, 0.001, 100.0, 2), 20, 24, kNoValue},
        {"surface 40x31", Surface(40, 31, 0.001, 100.0, 3), 40, 31, kNoValue},
    };
    for (const std::string& name : data::ElevationRasters()) {
        const std::string path = data::SharedRaster(name);
        if (path.empty()) continue;
        const auto raster = data::ReadFloatBand(path);
        if (!raster) continue;
        const float noValue = raster->hasNoData ? static_cast<float>(raster->noData) : kNoValue;
        const int rows = std::min(256, raster->height), cols = std::min(256, raster->width);
        s.push_back({name, data::CutTile(*raster, 0, 0, cols, rows), rows, cols, noValue});
    }
    return s;
}

std::vector<std::uint8_t> PackWith(const Source& s, std::uint8_t mode, const Request& q, bool quantized) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, mode, 256, 256, s.noValue, q.relErr));
    EXPECT_EQ(codec.SetMaxAbsError(q.bound), 0);
    codec.Engine()->QuantizedRecords = quantized;
    return Pack(codec, s.tile.data(), s.tile.size() * 4, s.rows, s.cols);
}

std::vector<float> Unpack(const std::vector<std::uint8_t>& rec, std::size_t nodes) {
    Codec reader = MakeCodec(MakeParams(ObjectsEnum::Attribute));
    std::vector<float> back(nodes, 12345.0f);
    EXPECT_EQ(reader.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
    return back;
}

TEST(QuantizedRecords, TheChoiceKeepsTheSmallestRecordThatMeetsTheRequest) {
    int quantized = 0;
    for (const Source& s : Sources()) {
        const std::vector<std::uint8_t> lossLess = PackWith(s, 0, {0.0, 0.0}, true);
        for (const Request& q : kRequests) {
            SCOPED_TRACE(s.name + " rel_err " + std::to_string(q.relErr) + " bound " + std::to_string(q.bound));
            const auto now = PackWith(s, 1, q, true);
            const auto without = PackWith(s, 1, q, false);
            ASSERT_FALSE(now.empty());
            EXPECT_LE(now.size(), without.size());
            EXPECT_LE(now.size(), lossLess.size());
            const NodeErrors e = ErrorsOverValidNodes(s.tile, Unpack(now, s.tile.size()), s.noValue);
            EXPECT_TRUE(e.markersExact);
            if (q.bound > 0.0) {
                EXPECT_LE(e.maxAbsolute, q.bound);
            }
            if (q.relErr > 0.0) {
                EXPECT_LE(e.meanRelative, 1.05 * q.relErr);
            }
            quantized += record::IsQuantizedRecord(now.data(), now.size()) ? 1 : 0;
        }
    }
    EXPECT_GT(quantized, 0);
}

// Whole numbers (negative ones, ones near float32's integer limit 2^24) and
// centimetres, with no-data: a target or bound finer than the spacing gives
// the tile back bit for bit, in a record no larger than the loss-less one.
TEST(QuantizedRecords, DataOnAGridComesBackExactlyWhenTheStepIsItsSpacing) {
    const struct {
        const char* name;
        double unit, offset;
    } grids[] = {{"metres", 1.0, 300.0},
                 {"negative metres", 1.0, -5000.0},
                 {"near 2^24", 1.0, 16777216.0 - 400.0},
                 {"centimetres", 0.01, 20.0}};
    for (const auto& g : grids) {
        const Source s{g.name, Surface(96, 80, g.unit, g.offset, 7), 96, 80, kNoValue};
        const std::vector<std::uint8_t> lossLess = PackWith(s, 0, {0.0, 0.0}, true);
        EXPECT_EQ(record::LossLessPayloadMethod(lossLess.data(), lossLess.size()), record::kPayloadQuantized) << g.name;
        for (const Request& q : {Request{1e-9, 0.0}, Request{0.0, g.unit / 4}}) {
            SCOPED_TRACE(std::string(g.name) + " rel_err " + std::to_string(q.relErr));
            const auto rec = PackWith(s, 1, q, true);
            EXPECT_LE(rec.size(), lossLess.size());
            EXPECT_FALSE(record::IsQuantizedRecord(rec.data(), rec.size()));
            const std::vector<float> back = Unpack(rec, s.tile.size());
            EXPECT_EQ(std::memcmp(back.data(), s.tile.data(), s.tile.size() * 4), 0);
        }
    }
}

TEST(QuantizedRecords, AreTheSameWithEveryKernelVariant) {
    const Source s{"surface", Surface(128, 128, 0.001, 100.0, 4), 128, 128, kNoValue};
    for (const Request& q : kRequests) {
        std::vector<std::uint8_t> first;
        const int ran = ForEachKernelIsa([&](kernels::KernelIsa) {
            const auto rec = PackWith(s, 1, q, true);
            if (first.empty()) {
                first = rec;
                return;
            }
            EXPECT_EQ(rec, first);
            const std::vector<float> a = Unpack(rec, s.tile.size());
            const std::vector<float> b = Unpack(first, s.tile.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0);
        });
        EXPECT_GE(ran, 1);
    }
}

// What hosts call to tell a quantized record from the other kinds.
TEST(QuantizedRecords, HostsTellThemFromTheRecordAlone) {
    const Source smooth{"surface", Surface(64, 64, 0.001, 100.0, 5), 64, 64, kNoValue};
    const Source whole{"whole", Surface(64, 64, 1.0, 100.0, 5), 64, 64, kNoValue};
    const auto quantized = PackWith(smooth, 1, {0.0, 0.01}, true);
    const auto onGrid = PackWith(whole, 0, {0.0, 0.0}, true);
    Source offGrid = smooth;
    for (float& v : offGrid.tile) v = v == kNoValue ? v : v * 1.37f;
    const auto planes = PackWith(offGrid, 0, {0.0, 0.0}, true);
    const auto wavelet = PackWith(smooth, 1, {0.05, 0.0}, false);
    ASSERT_EQ(wavelet[13], 2);
    const struct {
        const char* name;
        std::vector<std::uint8_t> record;
        int method;
        bool isQuantized;
    } cases[] = {
        {"quantized", quantized, record::kPayloadQuantized, true},
        {"loss-less on a grid", onGrid, record::kPayloadQuantized, false},
        {"float planes", planes, record::kPayloadFloatPlanes, false},
        {"wavelet", wavelet, -1, false},
        {"quantized, cut", std::vector<std::uint8_t>(quantized.begin(), quantized.end() - 1), -1, false},
        {"header only", std::vector<std::uint8_t>(quantized.begin(), quantized.begin() + 26), -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record::LossLessPayloadMethod(c.record.data(), c.record.size()), c.method) << c.name;
        EXPECT_EQ(record::IsQuantizedRecord(c.record.data(), c.record.size()), c.isQuantized) << c.name;
    }
    EXPECT_EQ(record::LossLessPayloadMethod(nullptr, 0), -1);
}

}  // namespace
